// The sync server's answers as records, read strictly (a key given twice, an integer with a
// fraction or an exponent or beyond 64 bits, a wrong type, null where not allowed, trailing
// text: all refused), and the push body as the device writes it. An answer is an object, or an
// array holding its values in the order of the record's keys.
//
// Pure functions over text; thread-safe. Errors name the record and the key
// ("struct PullResponse: cursor: missing").
#pragma once

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"
#include "crypto.h"
#include "sync_record.h"

namespace qor_shared::sync_client {

using sync_store::RecordRef;
using sync_store::SyncRecord;

// Text that is a secret (device tokens): move-only, overwritten with zero when dropped.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      text_ = std::move(o.text_);
      o.wipe();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  SecretText copy() const { return SecretText(text_); }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  void wipe() {
    if (text_.capacity()) sodium_memzero(text_.data(), text_.capacity());
    text_.clear();
  }

 private:
  std::string text_;
};

// Answers.
struct AccountResponse {
  std::string account_id;
  std::string device_id;
  SecretText device_token;
};
struct PairingCreated {
  std::string pairing_id;
  std::int64_t expires_at = 0;
};
struct PairingStatus {
  bool claimed = false;
  std::optional<std::string> device_name;
  std::int64_t expires_at = 0;
};
struct PairingClaimed {
  std::string account_id;
  std::string device_id;
  SecretText device_token;
  crypto::Bytes payload;  // the sealed account key, decoded from Base64
};
struct Recovered {
  std::string account_id;
  std::string device_id;
  SecretText device_token;
  crypto::Bytes wrapped_key;  // decoded from Base64
};
struct PullResponse {
  std::vector<SyncRecord> records;
  std::int64_t cursor = 0;
  bool has_more = false;
};
struct PushResponse {
  std::vector<RecordRef> accepted;
  std::vector<RecordRef> stale;
  std::int64_t cursor = 0;
};
struct LiveFrame {
  std::int64_t cursor = 0;
};

base::Result<AccountResponse> read_account_response(std::string_view body);
base::Result<PairingCreated> read_pairing_created(std::string_view body);
base::Result<PairingStatus> read_pairing_status(std::string_view body);
base::Result<PullResponse> read_pull_response(std::string_view body);
// The same from parsed JSON, which it empties as it reads (a large page is not held twice).
base::Result<PullResponse> read_pull_response(base::json::Json& value);
base::Result<PushResponse> read_push_response(std::string_view body);
base::Result<LiveFrame> read_live_frame(std::string_view body);
// The frame's cursor, or none when the text is not exactly a live frame.
std::optional<std::int64_t> parse_live_frame(std::string_view text);

// The answer of a tokenless call that makes a device: its ids, its token and one Base64 field
// (`field`), still encoded; `what` names the answer.
struct DeviceWire {
  std::string account_id, device_id;
  SecretText token;
  std::string encoded;
};
base::Result<DeviceWire> read_device_wire(std::string_view body, std::string_view what, std::string_view field);

// The `error` of an error answer ({"error": "..."} or ["..."]), if the body is one.
std::optional<std::string> read_error_message(std::string_view body);

// The bytes a record adds to a push body, roughly (its texts and the JSON around them).
std::size_t push_size(const SyncRecord& record);
// The push body: {"records":[...]} with each record's keys in byte order of their names.
std::string push_body(const std::vector<SyncRecord>& records);

}  // namespace qor_shared::sync_client
