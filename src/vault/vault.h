// The vault of the desktop process: the device vault key (loaded from the keyring, or created
// and stored there, on first use) and the unlock state (`LAST_ACTIVITY`: the wall-clock time of
// the last unlock or refresh, absent while locked; the vault counts as unlocked while fewer than
// 300 whole seconds have passed since it). All functions are thread-safe; the unlock state's
// mutex is held only for one test-and-update.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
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

// A copy of the device vault key; the caller drops (and so wipes) it after use. Loads it from
// the keyring on first use, or creates and stores it there; never replaces a stored key.
base::Result<qor_shared::crypto::SecretKey> key(const shell::AppHandle& app);

// Ends the unlock now (nothing else changes: the key stays, sync goes on).
void lock();

// Makes sure the key exists, asks the operating system to authenticate the user (waiting on
// the application's blocking pool), and on success starts the unlock at now.
base::Status unlock(const shell::AppHandle& app, const std::string& reason);

namespace auth {
// The authentication of the application's vault services; blocks until answered.
base::Status authenticate(const shell::AppHandle& app, const std::string& reason);
}  // namespace auth

// The wall clock of the unlock state. Tests move time with it; empty restores the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void set_wall_clock(WallClock clock);

}  // namespace app_lib::vault
