/*
 * Converts sync records between their JSON form, the sealed base64 envelope and the typed payload
 * structs. On the way out, `write_payload` makes the JSON text and `seal_record` encrypts it,
 * bound to the record's type, id and version; a deletion is built by `tombstone` and carries no
 * ciphertext. On the way in, `record_from_json` checks only the shape of the JSON, and
 * `decrypt_record` then checks id and version, opens the envelope and reads the payload that
 * belongs to the type. The functions share no mutable state and return failures as `base::Result`
 * values.
 */
#include "sync_record.h"

#include <sodium.h>

#include "base/uuid.h"
#include "crypto.h"
#include "sync_sql.h"

namespace qor_shared::sync_store {
namespace {

namespace json = base::json;

// These names lead the error texts, as in "struct InlinePayload: parentBlockId: expected a UUID".
constexpr std::string_view kRecordWhat = "struct SyncRecord";
constexpr std::string_view kRefWhat = "struct RecordRef";
constexpr std::string_view kBlockWhat = "struct BlockPayload";
constexpr std::string_view kInlineWhat = "struct InlinePayload";
constexpr std::string_view kCollectionWhat = "struct CollectionPayload";

// `out` must already hold the opening "{" and nothing before it: a size of 1 means no field yet,
// so no comma. From "{", the field name=a gives {"name":"a" and the next field starts with a
// comma. The caller adds the closing brace.
void append_field(std::string& out, std::string_view key, std::string_view value) {
  out += out.size() > 1 ? "," : "";
  base::json::append_string(out, key);
  out += ':';
  base::json::append_string(out, value);
}

// A JSON object from payload text; `what` names the document in errors.
base::Result<Json> payload_object(std::string_view text, std::string_view what) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return base::fail(std::string(what) + ": " + parsed.error().message());
  if (auto object = json::require_object(*parsed, what); !object) return base::fail(object.error());
  return parsed;
}

// Runs the field readers in order, stopping at the first error.
template <class T>
bool take(base::Result<T> read, T& into, base::Error& error) {
  // On failure `into` keeps its old value. The callers chain these calls with &&, so the first bad
  // field in the written order is the one reported and later fields are not read.
  if (!read) {
    error = read.error();
    return false;
  }
  into = std::move(*read);
  return true;
}

// A UUID text of 36 characters plus "~" makes 37. The size is tested first, which also keeps
// `back()` from being called on an empty view.
bool is_deletion_version(std::string_view version) {
  return version.size() == 37 && version.back() == '~' && base::uuid::is_uuid_text(version.substr(0, 36));
}

bool is_known_kind(std::string_view type) {
  return type == kBlock || type == kInline || type == kCollection || type == kMembership;
}

// Overwrites opened plaintext before its buffer is freed.
struct Wiped {
  // Holds the plaintext for the length of `decrypt_record`; the destructor wipes it on every way
  // out, a payload that fails to parse included.
  crypto::Bytes bytes;
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
  // A view into `bytes`, valid only while this object lives and `bytes` is unchanged.
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

}  // namespace

Json to_json(const SyncRecord& record) {
  Json out = Json::object();
  out["recordId"] = record.record_id;
  out["recordType"] = record.record_type;
  out["version"] = record.version;
  out["deleted"] = record.deleted;
  // Without a ciphertext the key is left out, not written as null.
  if (record.ciphertext) out["ciphertext"] = *record.ciphertext;
  return out;
}

Json to_json(const RecordRef& ref) { return Json{{"recordId", ref.record_id}, {"version", ref.version}}; }

// Tests presence and JSON types only. The forms of id and version are left to `check_record`, and
// an unknown record type is accepted here so that `decrypt_record` can report it as `UnknownKind`.
base::Result<SyncRecord> record_from_json(const Json& value) {
  if (auto object = json::require_object(value, kRecordWhat); !object) return base::fail(object.error());
  SyncRecord record;
  base::Error error;
  if (take(json::required_string(value, "recordId", kRecordWhat), record.record_id, error) &&
      take(json::required_string(value, "recordType", kRecordWhat), record.record_type, error) &&
      take(json::required_string(value, "version", kRecordWhat), record.version, error) &&
      take(json::required_bool(value, "deleted", kRecordWhat), record.deleted, error) &&
      take(json::optional_string(value, "ciphertext", kRecordWhat), record.ciphertext, error)) {
    return record;
  }
  return base::fail(error);
}

base::Result<RecordRef> ref_from_json(const Json& value) {
  if (auto object = json::require_object(value, kRefWhat); !object) return base::fail(object.error());
  RecordRef ref;
  base::Error error;
  if (take(json::required_string(value, "recordId", kRefWhat), ref.record_id, error) &&
      take(json::required_string(value, "version", kRefWhat), ref.version, error)) {
    return ref;
  }
  return base::fail(error);
}

namespace {
// One bad element fails the whole list, and no partial result is returned. The error names the
// index counted from 0, so the third record is "records 2".
template <class T, class Read>
base::Result<std::vector<T>> list_from_json(const Json& value, std::string_view what, Read read) {
  if (!value.is_array()) return base::fail(std::string(what) + ": expected an array");
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = read(value[i]);
    if (!item) return base::fail(item.error().context(std::string(what) + " " + std::to_string(i)));
    out.push_back(std::move(*item));
  }
  return out;
}
}  // namespace

base::Result<std::vector<SyncRecord>> records_from_json(const Json& value) {
  return list_from_json<SyncRecord>(value, "records", record_from_json);
}

base::Result<std::vector<RecordRef>> refs_from_json(const Json& value) {
  return list_from_json<RecordRef>(value, "record refs", ref_from_json);
}

base::Result<SyncRecord> parse_record(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return base::fail(parsed.error());
  return record_from_json(*parsed);
}

// The fields are written in a fixed order, so equal payloads give equal text. The key names must
// match those in `read_block_payload`.
std::string write_payload(const BlockPayload& p) {
  std::string out = "{";
  append_field(out, "contentType", p.content_type);
  append_field(out, "content", p.content);
  append_field(out, "createdAt", p.created_at);
  append_field(out, "updatedAt", p.updated_at);
  append_field(out, "assignedDate", p.assigned_date);
  append_field(out, "sortKey", p.sort_key);
  // Written only when true; for a missing key the reader keeps the default of `BlockPayload`.
  if (p.locked) out += ",\"locked\":true";
  if (p.vault_title) append_field(out, "vaultTitle", *p.vault_title);
  out += '}';
  return out;
}

std::string write_payload(const InlinePayload& p) {
  std::string out = "{";
  append_field(out, "parentBlockId", p.parent_block_id);
  append_field(out, "content", p.content);
  append_field(out, "language", p.language);
  append_field(out, "createdAt", p.created_at);
  append_field(out, "updatedAt", p.updated_at);
  out += '}';
  return out;
}

std::string write_payload(const CollectionPayload& p) {
  std::string out = "{";
  append_field(out, "name", p.name);
  // Written even when empty, though the reader also accepts a payload without it.
  append_field(out, "color", p.color);
  append_field(out, "createdAt", p.created_at);
  out += '}';
  return out;
}

base::Result<BlockPayload> read_block_payload(std::string_view text) {
  auto object = payload_object(text, kBlockWhat);
  if (!object) return base::fail(object.error());
  const Json& o = *object;
  BlockPayload p;
  base::Error error;
  if (!(take(json::required_string(o, "contentType", kBlockWhat), p.content_type, error) &&
        take(json::required_string(o, "content", kBlockWhat), p.content, error) &&
        take(json::required_string(o, "createdAt", kBlockWhat), p.created_at, error) &&
        take(json::required_string(o, "updatedAt", kBlockWhat), p.updated_at, error) &&
        take(json::required_string(o, "assignedDate", kBlockWhat), p.assigned_date, error) &&
        take(json::required_string(o, "sortKey", kBlockWhat), p.sort_key, error) &&
        take(json::optional_string(o, "vaultTitle", kBlockWhat), p.vault_title, error))) {
    return base::fail(error);
  }
  // A missing key is fine, but a present one must be a boolean: a wrong type fails the payload
  // instead of passing as not locked.
  if (o.contains("locked")) {
    auto locked = json::required_bool(o, "locked", kBlockWhat);
    if (!locked) return base::fail(locked.error());
    p.locked = *locked;
  }
  return p;
}

base::Result<InlinePayload> read_inline_payload(std::string_view text) {
  auto object = payload_object(text, kInlineWhat);
  if (!object) return base::fail(object.error());
  const Json& o = *object;
  InlinePayload p;
  base::Error error;
  if (!(take(json::required_string(o, "parentBlockId", kInlineWhat), p.parent_block_id, error) &&
        take(json::required_string(o, "content", kInlineWhat), p.content, error) &&
        take(json::required_string(o, "language", kInlineWhat), p.language, error) &&
        take(json::required_string(o, "createdAt", kInlineWhat), p.created_at, error) &&
        take(json::required_string(o, "updatedAt", kInlineWhat), p.updated_at, error))) {
    return base::fail(error);
  }
  // The parent id names a row and enters the vault's associated data: it must be an id.
  if (!base::uuid::is_uuid_text(p.parent_block_id)) {
    return base::fail(std::string(kInlineWhat) + ": parentBlockId: expected a UUID");
  }
  return p;
}

base::Result<CollectionPayload> read_collection_payload(std::string_view text) {
  auto object = payload_object(text, kCollectionWhat);
  if (!object) return base::fail(object.error());
  const Json& o = *object;
  CollectionPayload p;
  std::optional<std::string> color;
  base::Error error;
  if (!(take(json::required_string(o, "name", kCollectionWhat), p.name, error) &&
        take(json::optional_string(o, "color", kCollectionWhat), color, error) &&
        take(json::required_string(o, "createdAt", kCollectionWhat), p.created_at, error))) {
    return base::fail(error);
  }
  // A missing color and an empty one are the same from here on.
  p.color = color.value_or("");
  return p;
}

// Splits at the first "/" and does not check the halves: "a/b/c" gives "a" and "b/c", and "a/"
// gives an empty second half. `check_record` is what requires two UUIDs.
base::Result<std::pair<std::string, std::string>> split_membership_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return base::fail("bad membership id " + std::string(id));
  return std::pair<std::string, std::string>(id.substr(0, slash), id.substr(slash + 1));
}

// Checks the text forms of id and version, not the record type: any type other than membership
// must have a single UUID as its id. It passes before `decrypt_record` puts these texts into the
// associated data.
base::Status check_record(const SyncRecord& record) {
  if (record.record_type == kMembership) {
    const auto slash = record.record_id.find('/');
    if (slash == std::string::npos) return base::fail("bad membership id " + detail::shown(record.record_id));
    const std::string_view id = record.record_id;
    // With a second "/" in the id, the right half still contains it and so is no UUID.
    if (!base::uuid::is_uuid_text(id.substr(0, slash)) || !base::uuid::is_uuid_text(id.substr(slash + 1))) {
      return base::fail("bad record id: expected a block UUID and a collection UUID joined by \"/\"");
    }
  } else if (!base::uuid::is_uuid_text(record.record_id)) {
    return base::fail("bad record id: expected a UUID");
  }
  // Flag and version must agree: a deletion needs the trailing "~" and a live record must not have
  // it, so changing only the flag makes the record invalid.
  if (record.deleted ? !is_deletion_version(record.version) : !base::uuid::is_uuid_text(record.version)) {
    return base::fail(record.deleted ? "bad version: expected a UUID followed by \"~\""
                                     : "bad version: expected a UUID");
  }
  return {};
}

base::Result<DecryptedRecord> decrypt_record(const SecretKey& account_key, const SyncRecord& record) {
  // Comes before `check_record`, so a kind this code does not know is a normal result, not an
  // error, whatever its id looks like.
  if (!is_known_kind(record.record_type)) return DecryptedRecord(UnknownKind{});
  if (auto checked = check_record(record); !checked) return base::fail(checked.error());

  // Stays empty for a deletion; each branch below returns before reading it in that case.
  Wiped plain;
  // Applies to a live membership too: its envelope must be present and must open, although the
  // text inside is ignored.
  if (!record.deleted) {
    if (!record.ciphertext) return base::fail("missing ciphertext");
    auto envelope = crypto::base64_decode_public(*record.ciphertext);
    if (!envelope) return base::fail(envelope.error());
    // Rebuilt from the record's own fields and must equal what `seal_record` used, byte for byte.
    // An envelope copied to another id, type or version therefore fails to open.
    const std::string aad = crypto::record_aad(record.record_type, record.record_id, record.version, false);
    auto opened = crypto::open(account_key, *envelope, crypto::as_bytes(aad));
    if (!opened) return base::fail(opened.error());
    plain.bytes = std::move(*opened);
  }

  const bool live = !record.deleted;
  if (record.record_type == kBlock) {
    // A deletion is passed on as the type's struct without a payload.
    if (!live) return DecryptedRecord(DecryptedBlock{});
    auto payload = read_block_payload(plain.text());
    if (!payload) return base::fail(payload.error());
    return DecryptedRecord(DecryptedBlock{std::move(*payload)});
  }
  if (record.record_type == kInline) {
    if (!live) return DecryptedRecord(DecryptedInline{});
    auto payload = read_inline_payload(plain.text());
    if (!payload) return base::fail(payload.error());
    return DecryptedRecord(DecryptedInline{std::move(*payload)});
  }
  if (record.record_type == kCollection) {
    if (!live) return DecryptedRecord(DecryptedCollection{});
    auto payload = read_collection_payload(plain.text());
    if (!payload) return base::fail(payload.error());
    return DecryptedRecord(DecryptedCollection{std::move(*payload)});
  }
  // A membership says everything in its id, version and flag; its plaintext is not read.
  return DecryptedRecord(DecryptedMembership{live});
}

// Does not call `check_record`: the caller gives id and version in the form required for a live
// record, or `decrypt_record` will refuse the result. The version is part of the associated data,
// so a new version needs a new seal; it cannot be changed afterwards in the finished record.
base::Result<SyncRecord> seal_record(const SecretKey& account_key, std::string_view record_type,
                                     std::string_view record_id, std::string_view version, std::string_view payload) {
  const std::string aad = crypto::record_aad(record_type, record_id, version, false);
  auto envelope = crypto::seal(account_key, crypto::as_bytes(payload), crypto::as_bytes(aad));
  if (!envelope) return base::fail(envelope.error());
  // The fields are filled by position, id before type, while the parameters have the type first.
  // Both are strings, so a swap would still compile.
  return SyncRecord{std::string(record_id), std::string(record_type), std::string(version), false,
                    crypto::base64_encode_public(*envelope)};
}

// The version is stored as given. The caller must pass it with the "~" already added, since
// `check_record` refuses a deletion without it.
SyncRecord tombstone(std::string_view record_type, std::string_view record_id, std::string_view version) {
  return SyncRecord{std::string(record_id), std::string(record_type), std::string(version), true, std::nullopt};
}

}  // namespace qor_shared::sync_store
