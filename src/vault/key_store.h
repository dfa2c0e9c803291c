// The device vault key in the keyring (service: application identifier + ".vault", account
// "vault-key", the 32 raw key bytes), its one-time creation, and the move of a development
// key file ("vault-key.dev", earlier "vault.vault.dev.key", in the data directory) into the
// keyring. `app_lib::vault::key` (vault.h) is the entry point; these are its steps.
// Thread-safe; all of them block on the keyring or the file system.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "secret_key.h"
#include "shell/app.h"

namespace app_lib::vault {

inline constexpr const char* kKeyAccount = "vault-key";
inline constexpr const char* kDevKeyFile = "vault-key.dev";
inline constexpr const char* kOldDevKeyFile = "vault.vault.dev.key";
inline constexpr const char* kKeyLockFile = "vault-key.lock";

namespace store {
// The key from the keyring (or moved there from a development key file); none when neither
// exists; "Keychain read failed: ..." or the length error otherwise.
base::Result<std::optional<qor_shared::crypto::SecretKey>> load(const shell::AppHandle& app);
// Adds the item; never overwrites one: false when an item exists already (nothing written).
base::Result<bool> save(const shell::AppHandle& app, const qor_shared::crypto::SecretKey& key);
}  // namespace store

namespace dev_file {
// The current name's path; an older-named file takes the current name first.
base::Result<std::filesystem::path> path(const shell::AppHandle& app);
base::Result<std::optional<qor_shared::crypto::SecretKey>> load(const shell::AppHandle& app);
base::Status remove(const shell::AppHandle& app);
}  // namespace dev_file

}  // namespace app_lib::vault
