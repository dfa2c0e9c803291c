/*
 * Guards both directions of locked content with the vault's unlock state before any cryptography
 * runs. Storing gets the key from the vault itself, while opening uses the one the caller hands
 * in.
 */
#include "vault/sealing.h"

#include <vault.h>  // qor_shared::vault (the sibling vault/vault.h is app_lib::vault)

#include "base/log.h"
#include "vault/vault.h"

namespace app_lib {
namespace {
constexpr const char* kTarget = "app_lib::vault";
}  // namespace

std::expected<std::string, std::string> seal_if_locked(const shell::AppHandle& app, bool locked, const std::string& id,
                                                       const std::string& content) {
  if (!locked) return content;
  // This also restarts the idle period, and it comes before the key is fetched, so a locked vault
  // neither loads nor creates one.
  if (auto open = vault::require_unlocked(); !open) return std::unexpected(open.error());
  auto key = vault::key(app);
  if (!key) return std::unexpected(key.error().message());
  auto sealed = qor_shared::vault::seal_content(*key, id, content);
  if (!sealed) return std::unexpected(sealed.error().message());
  return std::move(*sealed);
}

std::optional<std::string> unseal(const qor_shared::crypto::SecretKey& key, const std::string& id,
                                  const std::string& sealed) {
  if (!vault::is_unlocked()) return std::nullopt;
  auto text = qor_shared::vault::open_content(key, id, sealed);
  // The caller sees the same empty result as for a locked vault; only the log tells them apart.
  if (!text) {
    base::log::error(kTarget, "[VAULT] Can't decrypt " + id + ": " + text.error().message());
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace app_lib
