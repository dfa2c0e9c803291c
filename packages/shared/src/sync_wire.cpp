/*
 * Turns the text of a server answer into a typed record and writes the body of a push. Each reader
 * parses its text, brings an array answer into object form, checks that the result is an object,
 * and reads its fields into results that are either all combined or reported by the first failure.
 * Reading works in place on the parsed JSON, so that JSON is used up afterwards. No state is kept
 * between calls.
 */
#include "sync_wire.h"

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "base/json_write.h"
#include "sync_store.h"

namespace qor_shared::sync_client {
using base::json::Json;

namespace {

// An answer is an object, or an array holding its values in the order of `keys` (a shorter
// array leaves the last keys absent). The array form is turned into the object form in place.
base::Status as_object_form(Json& value, std::initializer_list<std::string_view> keys, std::string_view what) {
  // Anything that is not an array passes through untouched, null and plain numbers included.
  // Success here therefore does not mean `value` is an object, and callers check that next.
  if (!value.is_array()) return {};
  // This bound also keeps `key` below from running past the end of `keys`.
  if (value.size() > keys.size()) {
    return base::fail(std::string(what) + ": invalid length " + std::to_string(value.size()) + ", expected at most " +
                      std::to_string(keys.size()) + " elements");
  }
  Json object = Json::object();
  auto key = keys.begin();
  // Position decides the key: with keys pairingId and expiresAt, ["p", 9] becomes {"pairingId":
  // "p", "expiresAt": 9}, and ["p"] leaves expiresAt out for the field reader to judge. Reordering
  // a key list changes what an array answer means.
  for (auto& element : value) object[std::string(*key++)] = std::move(element);
  // Replaced only after the loop, because `element` refers into the old array.
  value = std::move(object);
  return {};
}

// Calls `fields` only once `value` is known to be an object, so the field readers can look keys up
// directly. `value` is changed even when the read fails later.
template <class T, class F>
base::Result<T> read_value(Json& value, std::string_view what, std::initializer_list<std::string_view> keys,
                           F&& fields) {
  if (auto st = as_object_form(value, keys, what); !st) return base::fail(st.error());
  auto object = base::json::require_object(value, what);
  if (!object) return base::fail(object.error());
  return fields(value);
}

// The parsed JSON lives only for this call, so what `fields` returns must own its text and not
// point into it.
template <class T, class F>
base::Result<T> read_object(std::string_view body, std::string_view what, std::initializer_list<std::string_view> keys,
                            F&& fields) {
  auto parsed = base::json::parse_strict(body);
  if (!parsed) return base::fail(parsed.error());
  return read_value<T>(*parsed, what, keys, std::forward<F>(fields));
}

// The record made of fields read one by one: the first failure among them (in the order
// given), or `make` of all the values.
template <class Make, class... T>
auto from_fields(Make&& make, base::Result<T>... reads) -> base::Result<std::invoke_result_t<Make, T...>> {
  // The fold keeps the earliest failed result in parameter order. The reads are arguments and have
  // all run by now, in an order C++ leaves open, so no read may depend on another one having run.
  const base::Error* first = nullptr;
  ((first = first ? first : reads ? nullptr : &reads.error()), ...);
  if (first) return base::fail(*first);
  // Values are passed by position. Two neighbours of one type, such as the account id and device
  // id, could be swapped without a compile error, so the parameters of `make` must follow the
  // order of the reads.
  return make(std::move(*reads)...);
}

// Sync records and references, each element strictly; `what` names the answer. Each element is
// released once read, so a large page is not held twice.
base::Result<std::vector<SyncRecord>> optional_records(Json& object, std::string_view key, std::string_view what) {
  auto it = object.find(key);
  // An absent key means an empty list, but a key that is present must hold an array, so null is
  // refused.
  if (it == object.end()) return std::vector<SyncRecord>{};
  auto fail_in = [&](base::Error e) { return base::fail(e.context(std::string(what) + ": " + std::string(key))); };
  if (!it->is_array()) return fail_in(base::Error("records: expected an array"));
  std::vector<SyncRecord> out;
  out.reserve(it->size());
  std::size_t i = 0;
  for (auto& element : *it) {
    auto record = sync_store::record_from_json(element);
    // The index counts from zero, so a bad third element is reported as "records 2".
    if (!record) return fail_in(record.error().context("records " + std::to_string(i)));
    element = nullptr;
    out.push_back(std::move(*record));
    ++i;
  }
  return out;
}

// Unlike whole records, each reference may itself come in array form, [recordId, version], and is
// brought into object form before refs_from_json sees the list. A value that is not an array skips
// the loop and is left for that function to judge.
base::Result<std::vector<RecordRef>> optional_refs(Json& object, std::string_view key, std::string_view what) {
  auto it = object.find(key);
  if (it == object.end()) return std::vector<RecordRef>{};
  if (it->is_array()) {
    for (auto& element : *it) {
      if (auto st = as_object_form(element, {"recordId", "version"}, "struct RecordRef"); !st) {
        return base::fail(st.error().context(std::string(what) + ": " + std::string(key)));
      }
    }
  }
  auto list = sync_store::refs_from_json(*it);
  if (!list) return base::fail(list.error().context(std::string(what) + ": " + std::string(key)));
  return list;
}

}  // namespace

// Only `records` may be absent; `cursor` and `hasMore` are required. A failure in either can come
// after the records were already moved out, so `value` cannot be read a second time.
base::Result<PullResponse> read_pull_response(Json& value) {
  constexpr std::string_view what = "struct PullResponse";
  return read_value<PullResponse>(value, what, {"records", "cursor", "hasMore"}, [&](Json& o) {
    return from_fields(
        [](std::vector<SyncRecord> records, std::int64_t cursor, bool has_more) {
          return PullResponse{std::move(records), cursor, has_more};
        },
        optional_records(o, "records", what), base::json::required_i64(o, "cursor", what),
        base::json::required_bool(o, "hasMore", what));
  });
}

base::Result<PullResponse> read_pull_response(std::string_view body) {
  auto parsed = base::json::parse_strict(body);
  if (!parsed) return base::fail(parsed.error());
  return read_pull_response(*parsed);
}

base::Result<AccountResponse> read_account_response(std::string_view body) {
  constexpr std::string_view what = "struct AccountResponse";
  return read_object<AccountResponse>(body, what, {"accountId", "deviceId", "deviceToken"}, [&](Json& o) {
    return from_fields(
        [](std::string account_id, std::string device_id, std::string token) {
          // The token goes into SecretText, so the copy held by the answer is overwritten when it
          // is dropped.
          return AccountResponse{std::move(account_id), std::move(device_id), SecretText(std::move(token))};
        },
        base::json::required_string(o, "accountId", what), base::json::required_string(o, "deviceId", what),
        base::json::required_string(o, "deviceToken", what));
  });
}

base::Result<PairingCreated> read_pairing_created(std::string_view body) {
  constexpr std::string_view what = "struct PairingCreated";
  return read_object<PairingCreated>(body, what, {"pairingId", "expiresAt"}, [&](Json& o) {
    return from_fields(
        [](std::string id, std::int64_t expires) {
          return PairingCreated{std::move(id), expires};
        },
        base::json::required_string(o, "pairingId", what), base::json::required_i64(o, "expiresAt", what));
  });
}

// The device name may be absent, but in array form it sits between the two required values. An
// array of two elements therefore fails for want of `expiresAt`.
base::Result<PairingStatus> read_pairing_status(std::string_view body) {
  constexpr std::string_view what = "struct PairingStatus";
  return read_object<PairingStatus>(body, what, {"claimed", "deviceName", "expiresAt"}, [&](Json& o) {
    return from_fields(
        [](bool claimed, std::optional<std::string> name, std::int64_t expires) {
          return PairingStatus{claimed, std::move(name), expires};
        },
        base::json::required_bool(o, "claimed", what), base::json::optional_string(o, "deviceName", what),
        base::json::required_i64(o, "expiresAt", what));
  });
}

// Either list may be left out and then reads as empty; the cursor may not.
base::Result<PushResponse> read_push_response(std::string_view body) {
  constexpr std::string_view what = "struct PushResponse";
  return read_object<PushResponse>(body, what, {"accepted", "stale", "cursor"}, [&](Json& o) {
    return from_fields(
        [](std::vector<RecordRef> accepted, std::vector<RecordRef> stale, std::int64_t cursor) {
          return PushResponse{std::move(accepted), std::move(stale), cursor};
        },
        optional_refs(o, "accepted", what), optional_refs(o, "stale", what),
        base::json::required_i64(o, "cursor", what));
  });
}

base::Result<LiveFrame> read_live_frame(std::string_view body) {
  constexpr std::string_view what = "struct LiveFrame";
  return read_object<LiveFrame>(body, what, {"cursor"}, [&](Json& o) {
    return from_fields([](std::int64_t cursor) { return LiveFrame{cursor}; },
                       base::json::required_i64(o, "cursor", what));
  });
}

// Drops the reason for a failure: {"cursor": 12} and [12] both give 12, and text that
// read_live_frame refuses gives none.
std::optional<std::int64_t> parse_live_frame(std::string_view text) {
  auto frame = read_live_frame(text);
  if (!frame) return std::nullopt;
  return frame->cursor;
}

// `field` is chosen by the caller and serves twice: as the key of the last string, and as the
// fourth position of the array form.
base::Result<DeviceWire> read_device_wire(std::string_view body, std::string_view what, std::string_view field) {
  return read_object<DeviceWire>(body, what, {"accountId", "deviceId", "deviceToken", field}, [&](Json& o) {
    return from_fields(
        [](std::string account_id, std::string device_id, std::string token, std::string encoded) {
          return DeviceWire{std::move(account_id), std::move(device_id), SecretText(std::move(token)),
                            std::move(encoded)};
        },
        base::json::required_string(o, "accountId", what), base::json::required_string(o, "deviceId", what),
        base::json::required_string(o, "deviceToken", what), base::json::required_string(o, field, what));
  });
}

std::optional<std::string> read_error_message(std::string_view body) {
  constexpr std::string_view what = "struct ErrorBody";
  auto parsed = base::json::parse_strict(body);
  // The order of the tests matters: the parsed value is touched only if parsing worked, and the
  // object check comes last because as_object_form lets a bare string or number through.
  if (!parsed || !as_object_form(*parsed, {"error"}, what) || !parsed->is_object()) return std::nullopt;
  auto error = base::json::required_string(*parsed, "error", what);
  if (!error) return std::nullopt;
  return std::move(*error);
}

// An estimate, as escaping is not counted. A record without ciphertext, with a 36-byte id, a
// 5-byte type and a 36-byte version, counts as 36 + 5 + 36 + 96 = 173.
std::size_t push_size(const SyncRecord& record) {
  return (record.ciphertext ? record.ciphertext->size() : 0) + record.record_id.size() + record.record_type.size() +
         record.version.size() + 96;
}

std::string push_body(const std::vector<SyncRecord>& records) {
  // The fixed text around the records takes 14 bytes, which fits in 16. The sum only sizes the
  // buffer; too low an estimate costs a reallocation, not a wrong body.
  std::size_t size = 16;
  for (const auto& r : records) size += push_size(r);
  std::string out;
  out.reserve(size);
  out += "{\"records\":[";
  bool first = true;
  for (const auto& r : records) {
    if (!first) out += ',';
    first = false;
    base::json::append_sync_record(out, r.record_id, r.record_type, r.version, r.deleted, r.ciphertext);
  }
  out += "]}";
  return out;
}

}  // namespace qor_shared::sync_client
