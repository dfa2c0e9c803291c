// Sealing of locked blocks on the desktop side: what a command stores for a (possibly
// locked) value, and the opened text of a sealed one. Stateless apart from the vault's own
// unlock state; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "secret_key.h"
#include "shell/app.h"

namespace app_lib {

// The content to store: unchanged when not locked; else requires the vault unlocked
// ("VAULT_LOCKED") and seals it under `id`.
std::expected<std::string, std::string> seal_if_locked(const shell::AppHandle& app, bool locked, const std::string& id,
                                                       const std::string& content);

// The opened text, or none when the vault is locked or the text does not open.
std::optional<std::string> unseal(const qor_shared::crypto::SecretKey& key, const std::string& id,
                                  const std::string& sealed);

}  // namespace app_lib
