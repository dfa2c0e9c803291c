/*
 * Answers the HTTP calls of the sync server. handle picks a route by path and method; the route
 * turns the request into checked values, makes one store call and builds the answer. Account
 * creation, recovery and pairing claims need no token and pass a rate limiter before their body is
 * parsed; the other routes need a device, taken from the request or found by its bearer token.
 * Checks return std::expected, so the first failure ends a route before its store call. Tokens and
 * verifiers reach the store only as digests, and the details of a store failure go to standard
 * error, not to the client.
 */
#include "routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "base/json_read.h"
#include "base/json_write.h"
#include "secrets.h"

namespace sync_server {
namespace {

using base::json::Json;

constexpr std::size_t kMaxNameBytes = 1024;
// A record's id is a UUID or two joined by "/", its version a UUID with a "~" for a deletion,
// its type a short word: these bounds leave room for all of them and no more.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxTypeBytes = 32;
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::size_t kMaxPairingIdBytes = 128;
constexpr std::size_t kMaxKeyBytes = 4096;  // wrapped or sealed account key, decoded
// Given to b64_field as both its least and its greatest size, so a verifier is exactly 32 bytes,
// which is 44 characters of Base64.
constexpr std::size_t kVerifierBytes = 32;

// Compact output, without line breaks. The replace handler turns invalid UTF-8 into the
// replacement character; the library's default would throw while an answer is being written.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Response error(int status, std::string_view text) { return {status, error_body(text)}; }
Response ok(const Json& body) { return {200, dump(body)}; }

// For failures of the store itself. The client gets a fixed text, since the full one may tell
// about the database.
Response internal(const base::Error& e) {
  std::fprintf(stderr, "store error: %s\n", e.full().c_str());
  return error(500, "internal server error");
}

// Wall-clock time, because pairing expiries are kept by the store and sent to clients as
// expiresAt; a steady clock has no meaning outside the running system.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A refusal that is the client's fault: status and text.
struct Refusal {
  int status;
  std::string text;
};

template <class T>
using Read = std::expected<T, Refusal>;

// Values a body of an account, recovery or pairing call needs, with room to spare.
constexpr std::size_t kMaxSmallBodyValues = 64;

// The tree is bounded by `max_values`, so a body packed with tiny values costs no more memory
// than one of the values a route reads.
Read<Json> read_object(std::string_view body, std::string_view what, std::size_t max_values = kMaxSmallBodyValues) {
  auto parsed = base::json::parse_strict_bounded(body, max_values);
  if (!parsed) return std::unexpected(Refusal{400, "invalid JSON: " + parsed.error().message()});
  if (!parsed->is_object()) return std::unexpected(Refusal{400, std::string(what) + ": expected an object"});
  return std::move(*parsed);
}

// A missing or mistyped member is refused first, then an empty text, then one longer than
// max_bytes, counted in bytes and not in characters. deviceName is the field that may be empty.
Read<std::string> text_field(const Json& object, std::string_view key, std::string_view what, std::size_t max_bytes,
                             bool allow_empty = false) {
  auto value = base::json::required_string(object, key, what);
  if (!value) return std::unexpected(Refusal{400, value.error().message()});
  if (!allow_empty && value->empty())
    return std::unexpected(Refusal{400, std::string(what) + ": " + std::string(key) + ": empty"});
  if (value->size() > max_bytes) {
    return std::unexpected(Refusal{400, std::string(what) + ": " + std::string(key) + ": too long"});
  }
  return std::move(*value);
}

// Printable ASCII only: no NUL (a PostgreSQL text parameter ends at one, so two ids would
// meet), no control character, nothing another store might read otherwise.
bool printable_ascii(std::string_view text) {
  // The space is excluded too. Bytes from 0x80 up fail whether char is signed (they are negative)
  // or not (they are above 0x7f). An empty text passes; record_field has already had it refused by
  // text_field.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

Read<std::string> record_field(const Json& object, std::string_view key, std::size_t max_bytes) {
  auto value = text_field(object, key, "record", max_bytes);
  if (value && !printable_ascii(*value)) {
    return std::unexpected(Refusal{400, "record: " + std::string(key) + ": not printable ASCII"});
  }
  return value;
}

// A Base64 field whose decoded size lies in [min, max].
Read<std::string> b64_field(const Json& object, std::string_view key, std::string_view what, std::size_t min,
                            std::size_t max) {
  // The length of padded Base64 for max bytes, so an oversized text is refused before it is
  // examined: 32 bytes give (32 + 2) / 3 * 4 = 44 characters, 4096 give 5464.
  auto value = text_field(object, key, what, (max + 2) / 3 * 4);
  if (!value) return value;
  auto size = secrets::base64_length(*value);
  const std::string where = std::string(what) + ": " + std::string(key);
  if (!size) return std::unexpected(Refusal{400, where + ": not padded standard Base64"});
  // The text length alone is not exact: 44 characters without padding hold 33 bytes, which only
  // this check refuses when 32 are wanted.
  if (*size < min || *size > max) {
    return std::unexpected(
        Refusal{400, where + (min == max ? ": expected " + std::to_string(min) + " bytes" : ": wrong length")});
  }
  // Still the Base64 text as it was sent. Payloads and wrapped keys are handed to the store in
  // this form; verifier_digest decodes for itself.
  return value;
}

Response refused(const Refusal& r) { return error(r.status, r.text); }

// An optional string member moved out of `object`: a large push is held twice at most (its body
// and its records), not three times, and its ciphertexts are not copied once more.
base::Result<std::optional<std::string>> take_optional_string(Json& object, std::string_view key,
                                                              std::string_view what) {
  auto field = object.find(key);
  // Only a string can be moved out. An absent member or one of another type is left to
  // optional_string, which decides between no value and an error.
  if (field == object.end() || !field->is_string()) return base::json::optional_string(object, key, what);
  std::optional<std::string> taken(std::move(field->get_ref<std::string&>()));
  // Removed because its string has been moved from; left in place, it could later be read as a
  // value.
  object.erase(field);
  return taken;
}

// The digest of the verifier's bytes (the field has been checked as Base64).
std::string verifier_digest(const std::string& b64) { return secrets::digest_hex(*secrets::base64_decode(b64)); }

// Shared by the three routes that create a device. The token is sent in clear here and the store
// is given only its digest, so it cannot be looked up and sent again later.
Json device_answer(const std::string& account_id, const std::string& device_id, const std::string& token) {
  return Json{{"accountId", account_id}, {"deviceId", device_id}, {"deviceToken", token}};
}

Response create_account(Context& ctx, const Request& req) {
  // The attempt is counted before the body is looked at, so malformed requests use up the
  // allowance too. Creations have a limiter apart from the one for recoveries and claims.
  if (!ctx.account_attempts.allow(req.peer))
    return error(429, "too many new accounts from this address, try again later");
  constexpr std::string_view what = "account request";
  auto body = read_object(req.body, what);
  if (!body) return refused(body.error());
  auto name = text_field(*body, "deviceName", what, kMaxNameBytes, true);
  if (!name) return refused(name.error());
  auto verifier = b64_field(*body, "recoveryVerifier", what, kVerifierBytes, kVerifierBytes);
  if (!verifier) return refused(verifier.error());
  auto wrapped = b64_field(*body, "wrappedKey", what, 1, kMaxKeyBytes);
  if (!wrapped) return refused(wrapped.error());
  // Made only after every field has passed, and again for each request; the store gets its digest
  // and the client the token itself.
  const std::string token = secrets::new_token();
  auto made = ctx.store.create_account(*name, verifier_digest(*verifier), *wrapped, secrets::digest_hex(token));
  // Two layers: the outer one fails when the store does, the inner one is empty when the verifier
  // is already taken. The other routes read their store results the same way.
  if (!made) return internal(made.error());
  if (!*made) return error(409, "this recovery verifier is already in use");
  return ok(device_answer((*made)->account_id, (*made)->device_id, token));
}

Response recover(Context& ctx, const Request& req) {
  // The same limiter as in claim_pairing, so an address that guesses at recovery codes and pairing
  // codes spends one common allowance.
  if (!ctx.attempts.allow(req.peer)) return error(429, "too many attempts, try again later");
  constexpr std::string_view what = "recovery request";
  auto body = read_object(req.body, what);
  if (!body) return refused(body.error());
  auto name = text_field(*body, "deviceName", what, kMaxNameBytes, true);
  if (!name) return refused(name.error());
  auto verifier = b64_field(*body, "recoveryVerifier", what, kVerifierBytes, kVerifierBytes);
  if (!verifier) return refused(verifier.error());
  const std::string token = secrets::new_token();
  auto found = ctx.store.recover(verifier_digest(*verifier), *name, secrets::digest_hex(token));
  if (!found) return internal(found.error());
  if (!*found) return error(401, "no account matches this recovery code");
  Json answer = device_answer((*found)->account_id, (*found)->device_id, token);
  // The client gets back the key as it was stored when the account was created.
  answer["wrappedKey"] = (*found)->wrapped_key;
  return ok(answer);
}

Response claim_pairing(Context& ctx, const Request& req) {
  if (!ctx.attempts.allow(req.peer)) return error(429, "too many attempts, try again later");
  constexpr std::string_view what = "pairing claim";
  auto body = read_object(req.body, what);
  if (!body) return refused(body.error());
  auto name = text_field(*body, "deviceName", what, kMaxNameBytes, true);
  if (!name) return refused(name.error());
  auto pairing_id = text_field(*body, "pairingId", what, kMaxPairingIdBytes);
  if (!pairing_id) return refused(pairing_id.error());
  auto verifier = b64_field(*body, "verifier", what, kVerifierBytes, kVerifierBytes);
  if (!verifier) return refused(verifier.error());
  const std::string token = secrets::new_token();
  // The time goes along so that the store can judge whether the pairing is still open.
  auto claimed = ctx.store.claim_pairing(*pairing_id, verifier_digest(*verifier), *name, secrets::digest_hex(token),
                                         now_seconds());
  if (!claimed) return internal(claimed.error());
  // One answer for every claim that finds nothing, so the client does not learn which part of it
  // was wrong.
  if (!*claimed) return error(401, "no open pairing matches this code");
  Json answer = device_answer((*claimed)->account_id, (*claimed)->device_id, token);
  answer["payload"] = (*claimed)->payload;
  return ok(answer);
}

Response create_pairing(Context& ctx, const Request& req, const store::Device& device) {
  constexpr std::string_view what = "pairing request";
  auto body = read_object(req.body, what);
  if (!body) return refused(body.error());
  auto pairing_id = text_field(*body, "pairingId", what, kMaxPairingIdBytes);
  if (!pairing_id) return refused(pairing_id.error());
  auto payload = b64_field(*body, "payload", what, 1, kMaxKeyBytes);
  if (!payload) return refused(payload.error());
  auto verifier = b64_field(*body, "verifier", what, kVerifierBytes, kVerifierBytes);
  if (!verifier) return refused(verifier.error());
  // Read once, so that the new expiry and the store's count of open pairings rest on the same
  // moment: at 1000 with 600 pairing seconds, expiresAt is 1600.
  const std::int64_t now = now_seconds();
  store::NewPairing pairing{device.account_id, *pairing_id, verifier_digest(*verifier), *payload,
                            now + ctx.limits.pairing_seconds};
  auto made = ctx.store.create_pairing(pairing, now, ctx.limits.max_open_pairings);
  if (!made) return internal(made.error());
  // An outcome without a case would fall out of the switch and be answered as a success, so a new
  // value of the enum needs its own case here.
  switch (*made) {
    case store::PairingCreate::too_many_open:
      return error(429, "too many open pairings");
    case store::PairingCreate::id_taken:
      return error(409, "this pairing id is already registered");
    case store::PairingCreate::created:
      break;
  }
  return ok(Json{{"pairingId", pairing.pairing_id}, {"expiresAt", pairing.expires_at}});
}

Response pairing_status(Context& ctx, std::string_view pairing_id, const store::Device& device) {
  // The account of the asking device goes into the lookup together with the pairing id, which by
  // itself comes from the URL and proves nothing.
  auto state = ctx.store.pairing_status(device.account_id, pairing_id, now_seconds());
  if (!state) return internal(state.error());
  if (!*state) return error(404, "no such pairing, or it has expired");
  Json answer{{"claimed", (*state)->claimed}, {"expiresAt", (*state)->expires_at}};
  // The member is present in every answer, as null when the store has no name. Both branches are
  // spelled as Json because the conditional needs one common type.
  answer["deviceName"] = (*state)->device_name ? Json((*(*state)->device_name)) : Json(nullptr);
  return ok(answer);
}

Response revoke(Context& ctx, const store::Device& device) {
  // The store comes first: were the channels closed before the token is revoked, the device could
  // open a new one in between. If the store fails, the channels stay open.
  if (auto done = ctx.store.revoke_device(device.device_id); !done) return internal(done.error());
  ctx.hub.close_device(device.device_id);
  return {204, ""};
}

// The value of `key` in the query of `target`, if present.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  // For "?since=5&limit=10" and the key limit, the first round looks at "since=5" and the second
  // at "limit=10", giving "10". The first match wins and percent escapes are not decoded. A name
  // without "=" gives an empty value, not an absent one, so "?since" is refused by decimal instead
  // of falling back to the default.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Without a further "&", amp is npos and substr takes all that is left; the test on amp below
    // then ends the loop.
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

// The whole text has to be a number that fits T. A minus sign passes for a signed T only, so since
// may be negative and limit may not; "+5", "5x" and an overflow give nothing.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Response pull(Context& ctx, const Request& req, const store::Device& device) {
  std::int64_t since = 0;
  if (auto text = query_value(req.target, "since")) {
    auto value = decimal<std::int64_t>(*text);
    if (!value) return error(400, "since: expected a decimal integer");
    since = *value;
  }
  std::uint64_t limit = 500;
  if (auto text = query_value(req.target, "limit")) {
    auto value = decimal<std::uint64_t>(*text);
    if (!value || *value == 0) return error(400, "limit: expected a positive decimal integer");
    limit = *value;
  }
  // Too large a limit is lowered without an error. This has to come before the cast to int below:
  // with a maximum of 1000, limit=5000000000 becomes 1000, while the cast alone would mangle it.
  limit = std::min<std::uint64_t>(limit, ctx.limits.max_pull_records);
  auto page = ctx.store.pull(device.account_id, since, static_cast<int>(limit), ctx.limits.max_pull_bytes);
  if (!page) return internal(page.error());
  // Written straight from the page, byte for byte as the value would be, without a tree of
  // every ciphertext beside it.
  std::size_t size = 64;
  // An estimate to spare reallocations; a wrong one costs time but not correctness. The 64 covers
  // the outer text: 10 characters up to the cursor, at most 20 for its digits and sign, 28 up to
  // the open bracket and 2 to close make 60.
  for (const auto& r : page->records) {
    size +=
        80 + r.record_id.size() + r.record_type.size() + r.version.size() + (r.ciphertext ? r.ciphertext->size() : 0);
  }
  std::string out;
  out.reserve(size);
  out += "{\"cursor\":";
  out += std::to_string(page->cursor);
  // The members stand in alphabetical order here and in the answer of push; keep to it when adding
  // one.
  out += page->has_more ? ",\"hasMore\":true,\"records\":[" : ",\"hasMore\":false,\"records\":[";
  bool first = true;
  for (const auto& r : page->records) {
    if (!first) out += ',';
    first = false;
    base::json::append_sync_record(out, r.record_id, r.record_type, r.version, r.deleted, r.ciphertext);
  }
  out += "]}";
  return {200, std::move(out)};
}

// All records are checked before the store sees the first, so one bad record refuses the whole
// push and nothing of it is kept. With 1000 records allowed, the body may hold 8 + 8 * 1000 = 8008
// values.
Response push(Context& ctx, const Request& req, const store::Device& device) {
  constexpr std::string_view what = "push request";
  // A record is an object of five members: room for those and a few more per record.
  auto body = read_object(req.body, what, 8 + 8 * ctx.limits.max_push_records);
  if (!body) return refused(body.error());
  auto list = body->find("records");
  if (list == body->end() || !list->is_array()) return error(400, "push request: records: expected an array");
  // Checked before the loop, so the work below and the space reserved for the records stay within
  // the limit.
  if (list->size() > ctx.limits.max_push_records) {
    return error(413, "too many records in one push (at most " + std::to_string(ctx.limits.max_push_records) + ")");
  }
  std::vector<store::Record> records;
  records.reserve(list->size());
  // Not const, because take_optional_string moves the ciphertext out of the item.
  for (auto& item : *list) {
    constexpr std::string_view rwhat = "record";
    if (!item.is_object()) return error(400, "record: expected an object");
    store::Record r;
    auto id = record_field(item, "recordId", kMaxIdBytes);
    if (!id) return refused(id.error());
    auto type = record_field(item, "recordType", kMaxTypeBytes);
    if (!type) return refused(type.error());
    auto version = record_field(item, "version", kMaxVersionBytes);
    if (!version) return refused(version.error());
    auto deleted = base::json::required_bool(item, "deleted", rwhat);
    if (!deleted) return error(400, deleted.error().message());
    auto ciphertext = take_optional_string(item, "ciphertext", rwhat);
    if (!ciphertext) return error(400, ciphertext.error().message());
    // A deletion may leave its ciphertext out; if it carries one, that is checked like any other.
    if (!*deleted && !*ciphertext) return error(400, "record " + *id + ": a live record needs a ciphertext");
    if (*ciphertext && !printable_ascii(**ciphertext)) {
      return error(400, "record " + *id + ": ciphertext: not printable ASCII");
    }
    // Counts the characters as sent, without decoding them. Size is answered with 413, errors of
    // form with 400.
    if (*ciphertext && (*ciphertext)->size() > ctx.limits.max_record_bytes) {
      return error(413, "record " + *id + " is too large (at most " + std::to_string(ctx.limits.max_record_bytes) +
                            " bytes of ciphertext)");
    }
    // Moved only now, since the refusals above still name the record by its id.
    r.record_id = std::move(*id);
    r.record_type = std::move(*type);
    r.version = std::move(*version);
    r.deleted = *deleted;
    r.ciphertext = std::move(*ciphertext);
    records.push_back(std::move(r));
  }
  auto result =
      ctx.store.push(device.account_id, records, ctx.limits.max_account_bytes, ctx.limits.max_account_records);
  if (!result) return internal(result.error());
  // A full account is an ordinary result of the store call, not an error, so it gets a 403 that
  // the user can act on and no line in the log.
  if (result->over_quota) {
    // Whole mebibytes are shown as such: 268435456 is divisible by 1048576 and gives "256 MiB",
    // while 1000000 is not and gives "1000000 bytes".
    const std::int64_t quota = ctx.limits.max_account_bytes;
    const std::string size =
        quota % (1 << 20) == 0 ? std::to_string(quota >> 20) + " MiB" : std::to_string(quota) + " bytes";
    return error(403, "this account's storage on the sync server is full (at most " + size + " in " +
                          std::to_string(ctx.limits.max_account_records) +
                          " records); delete notes or ask the server's operator for more room");
  }
  // Written straight from the result, byte for byte as the value would be.
  std::size_t size = 64;
  // Again only an estimate: a comma, the braces, the two names and the quotes of one entry take 29
  // characters, for which 32 are counted.
  for (const auto* list : {&result->accepted, &result->stale}) {
    for (const auto& ref : *list) size += 32 + ref.record_id.size() + ref.version.size();
  }
  std::string out;
  out.reserve(size);
  auto refs = [&out](const std::vector<store::RecordRef>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      out += i ? ",{\"recordId\":" : "{\"recordId\":";
      base::json::append_string(out, list[i].record_id);
      out += ",\"version\":";
      base::json::append_string(out, list[i].version);
      out += '}';
    }
    out += ']';
  };
  out += "{\"accepted\":";
  refs(result->accepted);
  out += ",\"cursor\":";
  out += std::to_string(result->cursor);
  out += ",\"stale\":";
  refs(result->stale);
  out += '}';
  return {200, std::move(out)};
}

}  // namespace

// Built as a value and dumped, so quotes or control characters in the text, such as those in a
// parser's message, are escaped and the body stays valid JSON.
std::string error_body(std::string_view text) { return dump(Json{{"error", std::string(text)}}); }

// Without a "?", find gives npos and the whole target is the path.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Three outcomes: an error when the store fails, an empty optional when the header names no valid
// device, and the device. handle answers the first with 500 and the second with 401, so the two
// must stay distinct. A header of the wrong form is turned away without a store call.
base::Result<std::optional<store::Device>> authenticate(store::Store& store, std::string_view authorization) {
  // The scheme is case-insensitive (RFC 7235); the token is exactly what we handed out.
  constexpr std::string_view scheme = "bearer ";
  // Also keeps the loop below within the header, and refuses a scheme with no token after it.
  if (authorization.size() <= scheme.size()) return std::optional<store::Device>();
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative char, which bytes from 0x80 up
    // can be.
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return std::optional<store::Device>();
  }
  std::string_view token = authorization.substr(scheme.size());
  if (!secrets::looks_like_token(token)) return std::optional<store::Device>();
  return store.authenticate(secrets::digest_hex(token));
}

// Ends with the slash, so the pairing id is simply what follows it.
constexpr std::string_view kPairingPrefix = "/v1/pairing/";

// Judges by path alone, not by method or token. "/v1/pairing/claim" also fits the pattern of a
// pairing id and so has to be tested first. "/v1/pairing/" has an empty id and "/v1/pairing/a/b" a
// second slash; both are unknown.
Access access_of(std::string_view path) {
  if (path == "/v1/accounts" || path == "/v1/recover" || path == "/v1/pairing/claim") return Access::tokenless;
  const bool device = path == "/v1/pairing" || path == "/v1/devices/self/revoke" || path == "/v1/sync/pull" ||
                      path == "/v1/sync/push" ||
                      (path.starts_with(kPairingPrefix) && path.size() > kPairingPrefix.size() &&
                       path.find('/', kPairingPrefix.size()) == std::string_view::npos);
  return device ? Access::device : Access::unknown;
}

Response handle(Context& ctx, const Request& req) {
  const std::string_view path = path_of(req.target);
  const bool post = req.method == "POST";
  const bool get = req.method == "GET";

  // Calls made before a device has a token.
  if (path == "/v1/accounts") return post ? create_account(ctx, req) : error(405, "method not allowed");
  if (path == "/v1/recover") return post ? recover(ctx, req) : error(405, "method not allowed");
  if (path == "/v1/pairing/claim") return post ? claim_pairing(ctx, req) : error(405, "method not allowed");
  // Unknown paths end here without a store call. From this point on the path is one that access_of
  // counts as a device path.
  if (access_of(path) == Access::unknown) return error(404, "not found");

  // A device already set on the request is used as it is, which saves a second look at the token.
  std::optional<store::Device> checked = req.device;
  if (!checked) {
    auto device = authenticate(ctx.store, req.authorization);
    if (!device) return internal(device.error());
    if (!*device) return error(401, "unauthorized");
    checked = std::move(*device);
  }
  // Refers into checked, which lives until handle returns.
  const store::Device& d = *checked;

  if (path == "/v1/pairing") return post ? create_pairing(ctx, req, d) : error(405, "method not allowed");
  if (path == "/v1/devices/self/revoke") return post ? revoke(ctx, d) : error(405, "method not allowed");
  if (path == "/v1/sync/pull") return get ? pull(ctx, req, d) : error(405, "method not allowed");
  if (path == "/v1/sync/push") return post ? push(ctx, req, d) : error(405, "method not allowed");
  // /v1/pairing/{id}
  if (!get) return error(405, "method not allowed");
  // Reached by whatever device path has no line of its own above, so a path added to access_of
  // needs a line there too, or it would be read as a pairing id. "/v1/pairing/abc" gives "abc".
  return pairing_status(ctx, path.substr(kPairingPrefix.size()), d);
}

}  // namespace sync_server
