// Sync records: the unit that travels between devices through the sync server, and the sealed
// payload documents inside them.
//
// A live record carries its payload as a sealed envelope (crypto.h) under the account key, with
// the record's kind, id and version as associated data (`crypto::record_aad`), so an envelope
// moved to another record or version no longer opens. A deletion travels as a tombstone: no
// ciphertext, and the deleted row's version followed by "~".
//
// Records from outside are read strictly (a key given twice, a wrong type or a missing key is
// refused) and checked before they are opened: ids must be UUID text for their kind (a
// membership is "<block uuid>/<collection uuid>"), a live version UUID text, a tombstone's
// version UUID text followed by one "~". Every function here is pure: no database, no network,
// no state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/result.h"
#include "secret_key.h"

namespace qor_shared::sync_store {

using crypto::SecretKey;
using Json = base::json::Json;

inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kInline = "inline";
inline constexpr std::string_view kCollection = "collection";
inline constexpr std::string_view kMembership = "membership";

// The payload sealed for a live membership: all it says lies in its id, version and flag.
inline constexpr std::string_view kMembershipPayload = "{}";

struct SyncRecord {
  std::string record_id;                  // "recordId"
  std::string record_type;                // "recordType": block, inline, collection or membership
  std::string version;                    // "version"; a tombstone's ends in "~"
  bool deleted = false;                   // "deleted"
  std::optional<std::string> ciphertext;  // "ciphertext": Base64 envelope; none for a tombstone

  bool operator==(const SyncRecord&) const = default;
};

// Names one version of one record: what the server accepted or found stale.
struct RecordRef {
  std::string record_id;  // "recordId"
  std::string version;    // "version"

  bool operator==(const RecordRef&) const = default;
};

// The wire form. An absent ciphertext is left out, never written as null. nlohmann's object
// keeps its keys sorted, so the written text has them in byte order.
Json to_json(const SyncRecord& record);
Json to_json(const RecordRef& ref);

// Strict readers over a value from `base::json::parse_strict` (which already refuses duplicate
// keys). Unknown keys are ignored; `ciphertext` may be absent or null. A list fails as a whole
// when one element fails.
base::Result<SyncRecord> record_from_json(const Json& value);
base::Result<std::vector<SyncRecord>> records_from_json(const Json& value);
base::Result<RecordRef> ref_from_json(const Json& value);
base::Result<std::vector<RecordRef>> refs_from_json(const Json& value);
// The same from text: parse_strict first.
base::Result<SyncRecord> parse_record(std::string_view text);

struct BlockPayload {
  std::string content_type;
  std::string content;  // markdown in the clear
  std::string created_at;
  std::string updated_at;
  std::string assigned_date;  // "YYYY-MM-DD"
  std::string sort_key;
  bool locked = false;
  std::optional<std::string> vault_title;  // the title in the clear; none when the block has none

  bool operator==(const BlockPayload&) const = default;
};

struct InlinePayload {
  std::string parent_block_id;
  std::string content;  // in the clear
  std::string language;
  std::string created_at;
  std::string updated_at;

  bool operator==(const InlinePayload&) const = default;
};

struct CollectionPayload {
  std::string name;
  std::string color;  // empty when the sender gave none
  std::string created_at;

  bool operator==(const CollectionPayload&) const = default;
};

// Compact JSON, keys in the fixed order of each document; these bytes are what is sealed.
std::string write_payload(const BlockPayload& payload);
std::string write_payload(const InlinePayload& payload);
std::string write_payload(const CollectionPayload& payload);

// Readers accept keys in any order, ignore unknown keys and refuse a key given twice. An inline
// block's parent id must be UUID text.
base::Result<BlockPayload> read_block_payload(std::string_view json);
base::Result<InlinePayload> read_inline_payload(std::string_view json);
base::Result<CollectionPayload> read_collection_payload(std::string_view json);

// An opened record: the kind with its payload (none for a tombstone), a membership with its
// live flag, or a kind this version does not know.
struct DecryptedBlock {
  std::optional<BlockPayload> payload;
};
struct DecryptedInline {
  std::optional<InlinePayload> payload;
};
struct DecryptedCollection {
  std::optional<CollectionPayload> payload;
};
struct DecryptedMembership {
  bool live = false;
};
struct UnknownKind {};
using DecryptedRecord =
    std::variant<DecryptedBlock, DecryptedInline, DecryptedCollection, DecryptedMembership, UnknownKind>;

// Whether the id and version of a record of a known kind are well formed (see above); the error
// names what is wrong without quoting the hostile text at length.
base::Status check_record(const SyncRecord& record);

// Opens a received record. An unknown `recordType` (compared exactly) gives UnknownKind without
// looking further. Errors: the check above, "missing ciphertext", the Base64 decoder's text,
// the texts of `crypto::open`, the payload reader's text, "bad membership id {id}". A tombstone
// opens without decoding anything, whatever ciphertext it carries.
base::Result<DecryptedRecord> decrypt_record(const SecretKey& account_key, const SyncRecord& record);

// A live record of `payload` sealed under the account key for this kind, id and version.
base::Result<SyncRecord> seal_record(const SecretKey& account_key, std::string_view record_type,
                                     std::string_view record_id, std::string_view version, std::string_view payload);

// A tombstone: no ciphertext, `version` as given (the deletion version).
SyncRecord tombstone(std::string_view record_type, std::string_view record_id, std::string_view version);

// "b1/c1/x" gives ("b1", "c1/x"); an id without "/" fails with "bad membership id {id}".
base::Result<std::pair<std::string, std::string>> split_membership_id(std::string_view id);

}  // namespace qor_shared::sync_store
