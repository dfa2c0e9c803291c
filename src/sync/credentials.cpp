/*
 * Keeps the sync account record as one JSON item in the keyring held by the application's
 * VaultServices, and overwrites working copies of its secrets along the way. Saving turns the
 * record into SecretBytes and adds or updates the item; loading copies the item out, parses it
 * into a record and wipes the raw bytes. The keyring calls share no state of their own: each one
 * looks the keyring up again and fails with a message if there is none.
 */
#include "sync/credentials.h"

#include <sodium.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "crypto.h"
#include "sync_record.h"
#include "vault/services.h"

namespace app_lib::sync {
namespace {

using qor_shared::crypto::SecretBytes;
using qor_shared::crypto::SecretKey;

constexpr const char* kWhat = "struct StoredCredentials";

// Secrets are written straight into the record's buffer: no JSON value holds a copy.

// Overwrites every text inside `value` before the tree is released: the parsed copies of the
// token and the account key must not outlive the read either.
void wipe_json(base::json::Json& value) {
  if (value.is_string()) {
    // get_ref reaches the string inside the tree; get would return a copy and leave the original
    // unwiped.
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_json(item);
  }
}

// The record's fields from an object or an array; the reader's description on failure.
base::Status read_fields(const base::json::Json& value, std::string* fields[6], std::optional<std::string>& recovery) {
  // The order must match the pointer array built in parse: index 4, for example, pairs
  // "deviceToken" with device_token_. Array input relies on the same positions.
  static constexpr const char* kKeys[6] = {"serverUrl",  "accountId",   "deviceId",
                                           "deviceName", "deviceToken", "accountKey"};
  if (value.is_array()) {
    // Six elements are enough because the recovery code may be left out. Five give "invalid length
    // 5, expected struct StoredCredentials with 7 elements".
    if (value.size() < 6) {
      return base::fail("invalid length " + std::to_string(value.size()) + ", expected " + kWhat + " with 7 elements");
    }
    for (int i = 0; i < 6; ++i) {
      if (!value[i].is_string()) {
        return base::fail(std::string(kWhat) + ": element " + std::to_string(i) + ": expected a string");
      }
      *fields[i] = value[i].get<std::string>();
    }
    // A missing or null seventh element leaves `recovery` as the caller passed it, which is empty
    // when called from parse.
    if (value.size() > 6 && !value[6].is_null()) {
      if (!value[6].is_string()) return base::fail(std::string(kWhat) + ": element 6: expected a string");
      recovery = value[6].get<std::string>();
    }
    return {};
  }
  if (!value.is_object()) return base::fail(std::string("invalid type, expected ") + kWhat);
  // A failure partway leaves the earlier fields filled; parse then drops the record, whose
  // destructor wipes them.
  for (int i = 0; i < 6; ++i) {
    auto got = base::json::required_string(value, kKeys[i], kWhat);
    if (!got) return base::fail(got.error());
    *fields[i] = std::move(*got);
  }
  auto code = base::json::optional_string(value, "recoveryCode", kWhat);
  if (!code) return base::fail(code.error());
  recovery = std::move(*code);
  return {};
}

std::shared_ptr<platform::Keychain> keychain_of(const shell::AppHandle& app) {
  // The device's one keyring, which also keeps the vault key.
  auto services = app ? app->state<vault::VaultServices>() : nullptr;
  return services ? services->keychain : nullptr;
}

}  // namespace

void wipe_string(std::string& text) {
  // Growing to the capacity never reallocates, so the whole buffer is overwritten in place.
  text.resize(text.capacity());
  // Unlike a plain memset, sodium_memzero is not optimized away when the buffer is about to be
  // freed.
  sodium_memzero(text.data(), text.size());
  text.clear();
}

// The account key is held as base64 text, so to_json can write it like the other fields;
// account_key() decodes it on request.
StoredCredentials::StoredCredentials(std::string_view server_url, std::string account_id, std::string device_id,
                                     std::string device_name, std::string device_token, const SecretKey& account_key)
    : server_url_(server_url),
      account_id_(std::move(account_id)),
      device_id_(std::move(device_id)),
      device_name_(std::move(device_name)),
      device_token_(std::move(device_token)),
      account_key_(qor_shared::crypto::base64_encode(account_key.bytes())) {}

// The members start out empty, so the assignment's swaps leave `other` empty.
StoredCredentials::StoredCredentials(StoredCredentials&& other) noexcept { *this = std::move(other); }

StoredCredentials& StoredCredentials::operator=(StoredCredentials&& other) noexcept {
  // Without this check a self-move would wipe the record.
  if (this == &other) return *this;
  // Wiping first means the swaps hand `other` empty strings, not this record's old secrets.
  wipe();
  // Swapping keeps every buffer owned by exactly one record, which wipes it in its turn.
  server_url_.swap(other.server_url_);
  account_id_.swap(other.account_id_);
  device_id_.swap(other.device_id_);
  device_name_.swap(other.device_name_);
  device_token_.swap(other.device_token_);
  account_key_.swap(other.account_key_);
  recovery_code_.swap(other.recovery_code_);
  return *this;
}

StoredCredentials::~StoredCredentials() { wipe(); }

void StoredCredentials::wipe() {
  for (auto* field : {&server_url_, &account_id_, &device_id_, &device_name_, &device_token_, &account_key_}) {
    wipe_string(*field);
  }
  // Overwrite before reset: reset alone would release the text with its contents intact.
  if (recovery_code_) wipe_string(*recovery_code_);
  recovery_code_.reset();
}

// Consumes the record: the result takes over its fields and leaves this one empty. `code` must not
// point into the current recovery code, which is wiped before `code` is copied.
StoredCredentials StoredCredentials::with_recovery_code(std::string_view code) && {
  if (recovery_code_) wipe_string(*recovery_code_);
  recovery_code_ = std::string(code);
  return std::move(*this);
}

base::Result<SecretKey> StoredCredentials::account_key() const {
  auto decoded = qor_shared::crypto::base64_decode(account_key_);
  if (!decoded) return base::fail(decoded.error());
  auto key = SecretKey::from_bytes(*decoded);
  // Runs after from_bytes has read the bytes and whether or not it accepted them, so a rejected
  // key is wiped too.
  sodium_memzero(decoded->data(), decoded->capacity());
  return key;
}

SecretBytes StoredCredentials::to_json() const {
  std::string out;
  out.reserve(128);
  auto field = [&](const char* key, const std::string& value, bool first = false) {
    // Reallocation would leave the old buffer unwiped: grow by hand, wiping what is left behind.
    std::size_t need = out.size() + std::string_view(key).size() + value.size() * 6 + 8;
    if (need > out.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(need, out.capacity() * 2));
      // This must be a copy, not a move: it fills the buffer just reserved and leaves the old one
      // with `out` to be wiped.
      bigger = out;
      wipe_string(out);
      out.swap(bigger);
    }
    out += first ? "{\"" : ",\"";
    out += key;
    out += "\":";
    base::json::append_string(out, value);
  };
  field("serverUrl", server_url_, true);
  field("accountId", account_id_);
  field("deviceId", device_id_);
  field("deviceName", device_name_);
  field("deviceToken", device_token_);
  field("accountKey", account_key_);
  if (recovery_code_) field("recoveryCode", *recovery_code_);
  // Fits without reallocating, since a field uses only six of its eight spare characters for
  // quotes, colon and comma or brace.
  out.push_back('}');
  // The bytes have to be taken before `out` is wiped.
  SecretBytes bytes(qor_shared::crypto::as_bytes(out));
  wipe_string(out);
  return bytes;
}

base::Result<StoredCredentials> StoredCredentials::parse(std::span<const std::uint8_t> text) {
  auto value = base::json::parse_strict(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!value) return base::fail(value.error());
  StoredCredentials record;
  std::string* fields[6] = {&record.server_url_,  &record.account_id_,   &record.device_id_,
                            &record.device_name_, &record.device_token_, &record.account_key_};
  auto read = read_fields(*value, fields, record.recovery_code_);
  // Wiped before the result is checked, so a failed read leaves no secrets in the tree either.
  wipe_json(*value);
  if (!read) return base::fail(read.error());
  return record;
}

namespace credentials {

// `app` must not be null. The functions below call this only after keychain_of has found a
// keyring, which rules that out.
std::string service_name(const shell::AppHandle& app) { return app->identifier() + ".sync"; }

base::Result<std::optional<StoredCredentials>> load(const shell::AppHandle& app) {
  auto keychain = keychain_of(app);
  if (!keychain) return base::fail("Keychain read failed: no keyring in this application");
  auto data = keychain->copy(service_name(app), kAccount);
  if (!data) {
    // A missing item is a success with an empty optional, so callers can tell "nothing stored"
    // from a keyring failure or a corrupt item.
    if (data.error().status == platform::kStatusItemNotFound) return std::optional<StoredCredentials>();
    return base::fail("Keychain read failed: " + data.error().text());
  }
  auto record = StoredCredentials::parse(data->span());
  // parse reads directly from this buffer, so the wipe comes after it, but ahead of the error
  // return.
  data->wipe();
  if (!record) return base::fail("Keychain item is corrupt: " + record.error().full());
  return std::optional<StoredCredentials>(std::move(*record));
}

base::Status save(const shell::AppHandle& app, const StoredCredentials& record) {
  auto keychain = keychain_of(app);
  if (!keychain) return base::fail("Keychain write failed: no keyring in this application");
  // Serialized only once a keyring is known to exist, so the early return above leaves no secret
  // text behind.
  SecretBytes json = record.to_json();
  const std::string service = service_name(app);
  auto added = keychain->add(service, kAccount, json.span());
  // An existing item makes add report a duplicate, and update then replaces its contents. Any
  // other error is kept for the check below.
  if (!added && added.error().status == platform::kStatusDuplicateItem) {
    added = keychain->update(service, kAccount, json.span());
  }
  json.wipe();
  if (!added) return base::fail("Keychain write failed: " + added.error().text());
  return {};
}

base::Status remove(const shell::AppHandle& app) {
  auto keychain = keychain_of(app);
  if (!keychain) return base::fail("Keychain delete failed: no keyring in this application");
  auto removed = keychain->remove(service_name(app), kAccount);
  // Removing an item that is not there counts as success, so the call can be repeated.
  if (!removed && removed.error().status != platform::kStatusItemNotFound) {
    return base::fail("Keychain delete failed: " + removed.error().text());
  }
  return {};
}

// Tests writing by the same add-then-update steps as save, using a one-byte item under the account
// "write-check". The result of removing it is ignored: the write has already succeeded, and a
// leftover is overwritten by the next check.
base::Status check_writable(const shell::AppHandle& app) {
  auto keychain = keychain_of(app);
  if (!keychain) return base::fail("Keychain write failed: no keyring in this application");
  const std::string service = service_name(app);
  constexpr const char* kProbeAccount = "write-check";
  const std::uint8_t probe[] = {'1'};
  auto written = keychain->add(service, kProbeAccount, probe);
  // One left by an earlier check that was cut short is written over.
  if (!written && written.error().status == platform::kStatusDuplicateItem) {
    written = keychain->update(service, kProbeAccount, probe);
  }
  if (!written) return base::fail("Keychain write failed: " + written.error().text());
  (void)keychain->remove(service, kProbeAccount);
  return {};
}

}  // namespace credentials
}  // namespace app_lib::sync
