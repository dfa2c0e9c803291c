// This device's sync credentials, kept as compact JSON in one keyring item (service: the
// application identifier followed by ".sync", account "credentials") and, while sync runs, in
// the running sync's `Active`.
//
// A `StoredCredentials` is move-only; each of its texts is overwritten with zero over its whole
// buffer when the value is destroyed. The account key exists in it only as padded standard
// Base64; `account_key()` makes a fresh wiping key on every call. The keyring functions block
// on the keyring and hold no lock of their own: their callers serialise writes with the sync
// manager's setup lock. Nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "secret_key.h"
#include "shell/app.h"

namespace app_lib::sync {

class StoredCredentials {
 public:
  // The record without a recovery code; the account key is kept as its Base64 text.
  StoredCredentials(std::string_view server_url, std::string account_id, std::string device_id, std::string device_name,
                    std::string device_token, const qor_shared::crypto::SecretKey& account_key);
  StoredCredentials(StoredCredentials&& other) noexcept;
  StoredCredentials& operator=(StoredCredentials&& other) noexcept;
  StoredCredentials(const StoredCredentials&) = delete;
  StoredCredentials& operator=(const StoredCredentials&) = delete;
  ~StoredCredentials();

  // The same record with `recoveryCode` set to a copy of `code`.
  StoredCredentials with_recovery_code(std::string_view code) &&;

  // A new key decoded from `accountKey`: the Base64 decoder's fault, or "key must be 32 bytes,
  // got N".
  base::Result<qor_shared::crypto::SecretKey> account_key() const;

  const std::string& server_url() const { return server_url_; }
  const std::string& account_id() const { return account_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  const std::string& device_token() const { return device_token_; }
  const std::string& account_key_text() const { return account_key_; }
  const std::optional<std::string>& recovery_code() const { return recovery_code_; }

  // Compact JSON in field order; `recoveryCode` only when present. The buffer wipes itself.
  qor_shared::crypto::SecretBytes to_json() const;

  // Reads the stored form: an object with the seven keys (others ignored, none twice), or the
  // values as an array in field order (the seventh optional). The error is the reader's
  // description of the fault.
  static base::Result<StoredCredentials> parse(std::span<const std::uint8_t> text);

 private:
  StoredCredentials() = default;
  void wipe();

  std::string server_url_;
  std::string account_id_;
  std::string device_id_;
  std::string device_name_;
  std::string device_token_;
  std::string account_key_;
  std::optional<std::string> recovery_code_;
};

// Overwrites the whole buffer of `text` with zero and leaves it empty.
void wipe_string(std::string& text);

namespace credentials {

inline constexpr const char* kAccount = "credentials";

// The keyring service of the sync credentials: identifier + ".sync".
std::string service_name(const shell::AppHandle& app);

// The stored record; none when there is no item; "Keychain read failed: {status}" or
// "Keychain item is corrupt: {reason}" (the item is left in place).
base::Result<std::optional<StoredCredentials>> load(const shell::AppHandle& app);
// Creates the item or replaces its data whole; "Keychain write failed: {status}".
base::Status save(const shell::AppHandle& app, const StoredCredentials& record);
// Removes the item (a missing item counts as success); "Keychain delete failed: {status}".
base::Status remove(const shell::AppHandle& app);
// Whether the keyring takes an item of this service now: a probe item ("write-check") is
// written and removed again. Asked before the server makes an account or a device, so that a
// keyring that cannot keep the credentials (none, locked, no default collection) stops the
// set-up before the server holds anything; "Keychain write failed: {status}".
base::Status check_writable(const shell::AppHandle& app);

}  // namespace credentials
}  // namespace app_lib::sync
