/*
 * Decides how a locked block's stored text reaches the interface, and changes the lock itself.
 * Both functions ask vault::key first, but reveal answers a missing key with a sealed record,
 * while set_locked returns it as an error. After a change, set_locked goes through fetch_block,
 * which reads the row again and passes it to reveal.
 */
#include "lib/block_locking.h"

#include <vault.h>  // qor_shared::vault (the vault/vault.h beside it is app_lib::vault)

#include "base/log.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace app_lib {
namespace {
constexpr const char* kTarget = "app_lib::vault";
}  // namespace

BlockRecord reveal(const shell::AppHandle& app, BlockRecord record) {
  if (!record.is_locked) return record;
  // The stored title is taken out before anything can fail, so a missing key or an unreadable
  // title leaves the field empty instead of passing on the stored text. A title failure alone does
  // not set is_sealed.
  std::optional<std::string> stored_title = std::move(record.title);
  record.title.reset();
  auto key = vault::key(app);
  if (!key) base::log::error(kTarget, "[VAULT] Vault key unavailable: " + key.error().full());
  std::optional<std::string> content;
  if (key) {
    if (stored_title) {
      auto title = qor_shared::vault::open_title(*key, record.block_id, *stored_title);
      if (title) {
        record.title = std::move(*title);
      } else {
        base::log::warn(kTarget, "[VAULT] Unreadable title for " + record.block_id + ": " + title.error().message());
      }
    }
    content = unseal(*key, record.block_id, record.content);
  }
  if (content) {
    record.content = std::move(*content);
  } else {
    // Reached both without a key and when unseal gives nothing; the flag tells this empty content
    // from a block that is really empty.
    record.content.clear();
    record.is_sealed = true;
  }
  return record;
}

std::expected<BlockRecord, std::string> set_locked(const shell::AppHandle& app, const AppState& state,
                                                   const std::string& block_id, bool lock) {
  auto pool = state.pool();
  if (!pool) return std::unexpected(pool.error());
  auto key = vault::key(app);
  if (!key) return std::unexpected(key.error().message());
  auto changed = qor_shared::vault::set_block_locked(*pool, *key, block_id, lock);
  if (!changed) {
    return std::unexpected(std::string("Failed to ") + (lock ? "lock" : "unlock") +
                           " block: " + changed.error().message());
  }
  return fetch_block(app, *pool, block_id);
}

}  // namespace app_lib
