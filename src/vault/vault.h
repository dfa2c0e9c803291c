// The vault of the desktop process: the device vault key (loaded from the keyring, or created
// and stored there, on first use) and the unlock state (`LAST_ACTIVITY`, 300 s idle limit).
// All functions are thread-safe.
#pragma once

#include <expected>
#include <string>

#include "base/result.h"
#include "secret_key.h"
#include "shell/app.h"

namespace app_lib::vault {

inline constexpr const char* kVaultLocked = "VAULT_LOCKED";

// Whether the vault is unlocked now; never extends the unlock.
bool is_unlocked();

// Extends the unlock to now, or fails with "VAULT_LOCKED".
std::expected<void, std::string> require_unlocked();

// A copy of the device vault key; the caller drops (and so wipes) it after use.
base::Result<qor_shared::crypto::SecretKey> key(const shell::AppHandle& app);

}  // namespace app_lib::vault
