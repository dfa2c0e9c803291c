// Sealing of locked blocks on the desktop side: what a command stores for a (possibly
// locked) value, and what a locked block record shows to the interface.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/app_state.h"
#include "lib/block_record.h"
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

// The record to send: unlocked records unchanged; locked ones opened where allowed, else
// content "" and isSealed true.
BlockRecord reveal(const shell::AppHandle& app, BlockRecord record);

// Locks or unlocks a block with its inline blocks; answers the revealed record.
std::expected<BlockRecord, std::string> set_locked(const shell::AppHandle& app, const AppState& state,
                                                   const std::string& block_id, bool lock);

}  // namespace app_lib
