#include "sync_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json_read.h"
#include "base/log.h"
#include "blocking.h"
#include "https_stream.h"
#include "text.h"
#include "unicode.h"

namespace qor_shared::sync_client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using base::json::Json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kErrorMessageChars = 300;
constexpr std::size_t kLiveMessageLimit = 64 * 1024;
constexpr const char* kBadToken = "device token is not a valid header value";

// Compact JSON; text that is not valid UTF-8 is replaced rather than thrown on.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    char32_t c;
    if (unicode::next_scalar(bytes, i, c)) {
      out.append(bytes.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
      i = start + 1;
    }
  }
  return out;
}

// The first `limit` scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t i = 0, n = 0;
  char32_t c;
  while (n < limit && i < text.size() && unicode::next_scalar(text, i, c)) ++n;
  return text.substr(0, i);
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string hex_lower(std::string_view in) {
  std::string out(in);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Any usual UUID text (hyphenated, 32 hex digits, braced, urn:uuid:) in lower-case hyphenated form.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() == 45 && hex_lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) return std::nullopt;
  digits = hex_lower(digits);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

// An answer is an object, or an array holding its values in the order of `keys` (a shorter
// array leaves the last keys absent). The array form is turned into the object form in place.
base::Status as_object_form(Json& value, std::initializer_list<std::string_view> keys, std::string_view what) {
  if (!value.is_array()) return {};
  if (value.size() > keys.size()) {
    return base::fail(std::string(what) + ": invalid length " + std::to_string(value.size()) + ", expected at most " +
                      std::to_string(keys.size()) + " elements");
  }
  Json object = Json::object();
  auto key = keys.begin();
  for (auto& element : value) object[std::string(*key++)] = std::move(element);
  value = std::move(object);
  return {};
}

base::Result<const Json*> answer_object(const Json& value, std::string_view what) {
  return base::json::require_object(value, what);
}

template <class T>
SyncResult<T> decode_response(base::Result<T> read) {
  // The reader names keys it read: outside text, escaped like every other.
  if (!read) return fail(SyncError::network("invalid response body: " + text::escape_controls(read.error().message())));
  return std::move(*read);
}

struct Call {
  std::string method = "GET";
  std::string path;
  const SecretText* token = nullptr;
  std::optional<std::string> body;
  bool read_answer = true;
  bool repeatable = false;                    // safe to send twice
  std::optional<std::uint64_t> answer_limit;  // the client's own limit when unset
};

// Callers pass a named Call: a braced temporary inside co_await is destroyed twice by GCC 12.
asio::awaitable<SyncResult<std::string>> send_call(https::Client& http, const std::string& base, Call call) {
  https::Request request;
  request.method = call.method;
  request.url = base + call.path;
  if (call.token) {
    if (!valid_header_value(call.token->view())) co_return fail(SyncError::local(base::Error(kBadToken)));
    request.headers.emplace_back("Authorization", "Bearer " + std::string(call.token->view()));
  }
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(call.body);
  }
  request.repeatable = call.repeatable;
  request.body_limit = call.answer_limit;
  const bool read_answer = call.read_answer;
  // A 401's body is never read; nor a 2xx body nobody reads.
  auto policy = [read_answer](unsigned status) {
    if (status == 401) return false;
    if (status >= 200 && status <= 299) return read_answer;
    return true;
  };
  auto sent = co_await http.send(std::move(request), policy);
  if (!sent) co_return fail(SyncError::network(sent.error().message()));
  if (sent->status >= 200 && sent->status <= 299 && !read_answer) co_return std::string();
  if (sent->status >= 200 && sent->status <= 299 && sent->body) co_return std::move(*sent->body);  // no copy
  co_return check_status(*sent);
}

}  // namespace

std::string SyncError::display() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "unauthorized (signed out)";
    case Kind::Http:
      return "server error " + std::to_string(status_) + ": " + message_;
    case Kind::Network:
      return "network error: " + message_;
    case Kind::Local:
      return "local error: " + local_.full();
  }
  return {};
}

std::string SyncError::summary() const {
  if (kind_ != Kind::Http) return display();
  const char* sentence = "the server refused the request";
  if (status_ == 400) sentence = "the server could not accept the request";
  if (status_ == 404) sentence = "the server does not offer this service";
  if (status_ == 409) sentence = "the server reported a conflict";
  if (status_ == 413) sentence = "the request is too large for the server";
  if (status_ == 429) sentence = "the server is busy, try again later";
  if (status_ >= 500) sentence = "the server is having trouble, try again later";
  return "server error " + std::to_string(status_) + ": " + sentence;
}

std::string SyncError::debug() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Http:
      return "Http { status: " + std::to_string(status_) +
             ", message: " + Json(message_).dump(-1, ' ', false, Json::error_handler_t::replace) + " }";
    case Kind::Network:
      return "Network(" + Json(message_).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    case Kind::Local:
      return "Local(" + Json(local_.full()).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  }
  return {};
}

SyncResult<std::string> normalise_base(std::string_view server_url) {
  std::string_view text = unicode::trim_white_space(server_url);
  while (text.ends_with('/')) text.remove_suffix(1);
  const bool plain = text.starts_with("http://");
  if (!plain && !text.starts_with("https://")) {
    return fail(SyncError::local(base::Error("server URL must start with http:// or https://")));
  }
  if (plain && text.size() == 7)
    return fail(SyncError::local(base::Error("server URL must start with http:// or https://")));
  if (!plain && text.size() == 8)
    return fail(SyncError::local(base::Error("server URL must start with http:// or https://")));
  if (plain) {
    // Unencrypted traffic never leaves this machine.
    auto url = https::parse_url(text);
    if (!url || !https::is_loopback_host(url->host)) {
      return fail(SyncError::local(base::Error("server URL must use https:// unless the server is on this machine")));
    }
  }
  return std::string(text);
}

SyncResult<std::shared_ptr<https::Client>> http_client(const ClientOptions& options) {
  if (options.tls) return https::Client::create_with(options.tls, options.http);
  auto client = https::Client::create(options.http);
  if (!client) return fail(SyncError::network("failed to build HTTP client: " + client.error().message()));
  return std::move(*client);
}

SyncResult<std::shared_ptr<asio::ssl::context>> tls_connector() {
  auto ctx = https::tls_context();
  if (!ctx) return fail(SyncError::network("TLS config: " + ctx.error().message()));
  return std::move(*ctx);
}

SyncResult<std::string> check_status(const https::Response& response) {
  if (response.status == 401) return fail(SyncError::unauthorized());
  if (response.status >= 200 && response.status <= 299) {
    if (!response.body) {
      const std::string& why = response.body.error().message();
      return fail(response.body_too_large ? SyncError::answer_too_large(why) : SyncError::network(why));
    }
    return *response.body;
  }
  std::string text = response.body ? lossy_utf8(*response.body) : std::string();
  std::string message = text;
  if (auto parsed = base::json::parse_strict(text);
      parsed && as_object_form(*parsed, {"error"}, "struct ErrorBody") && parsed->is_object()) {
    if (auto error = base::json::required_string(*parsed, "error", "struct ErrorBody")) message = std::move(*error);
  }
  // The server's words reach logs and the status: no control character may forge a line.
  return fail(SyncError::http(static_cast<std::uint16_t>(std::min(response.status, 65535u)),
                              text::escape_controls(first_chars(message, kErrorMessageChars))));
}

SyncResult<crypto::Bytes> decode_b64(std::string_view field, std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return fail(SyncError::network("invalid " + std::string(field) + ": " + bytes.error().message()));
  return std::move(*bytes);
}

std::vector<RecordRef> count_push(SyncOutcome& outcome, const PushResponse& response) {
  outcome.pushed += static_cast<std::uint32_t>(response.accepted.size());
  outcome.stale += static_cast<std::uint32_t>(response.stale.size());
  std::vector<RecordRef> refs;
  refs.reserve(response.accepted.size() + response.stale.size());
  refs.insert(refs.end(), response.accepted.begin(), response.accepted.end());
  refs.insert(refs.end(), response.stale.begin(), response.stale.end());
  return refs;
}

std::string live_url(std::string_view base) {
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    url = std::string(base);
  }
  return url + "/v1/sync/live";
}

// --- answer readers ---------------------------------------------------------------------------

namespace {

template <class T, class F>
base::Result<T> read_value(Json& value, std::string_view what, std::initializer_list<std::string_view> keys,
                           F&& fields) {
  if (auto st = as_object_form(value, keys, what); !st) return base::fail(st.error());
  auto object = answer_object(value, what);
  if (!object) return base::fail(object.error());
  return fields(value);
}

template <class T, class F>
base::Result<T> read_object(std::string_view body, std::string_view what, std::initializer_list<std::string_view> keys,
                            F&& fields) {
  auto parsed = base::json::parse_strict(body);
  if (!parsed) return base::fail(parsed.error());
  return read_value<T>(*parsed, what, keys, std::forward<F>(fields));
}

#define TRY_FIELD(var, expr)                              \
  auto var##_read = (expr);                               \
  if (!var##_read) return base::fail(var##_read.error()); \
  auto var = std::move(*var##_read)

// Sync records and references, each element strictly; `what` names the answer. Each element is
// released once read, so a large page is not held twice.
base::Result<std::vector<SyncRecord>> optional_records(Json& object, std::string_view key, std::string_view what) {
  auto it = object.find(key);
  if (it == object.end()) return std::vector<SyncRecord>{};
  auto fail_in = [&](base::Error e) { return base::fail(e.context(std::string(what) + ": " + std::string(key))); };
  if (!it->is_array()) return fail_in(base::Error("records: expected an array"));
  std::vector<SyncRecord> out;
  out.reserve(it->size());
  std::size_t i = 0;
  for (auto& element : *it) {
    auto record = sync_store::record_from_json(element);
    if (!record) return fail_in(record.error().context("records " + std::to_string(i)));
    element = nullptr;
    out.push_back(std::move(*record));
    ++i;
  }
  return out;
}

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

base::Result<PullResponse> pull_from_value(Json& value) {
  constexpr std::string_view what = "struct PullResponse";
  return read_value<PullResponse>(value, what, {"records", "cursor", "hasMore"},
                                  [&](Json& o) -> base::Result<PullResponse> {
                                    TRY_FIELD(records, optional_records(o, "records", what));
                                    TRY_FIELD(cursor, base::json::required_i64(o, "cursor", what));
                                    TRY_FIELD(has_more, base::json::required_bool(o, "hasMore", what));
                                    return PullResponse{std::move(records), cursor, has_more};
                                  });
}

}  // namespace

base::Result<AccountResponse> read_account_response(std::string_view body) {
  constexpr std::string_view what = "struct AccountResponse";
  return read_object<AccountResponse>(
      body, what, {"accountId", "deviceId", "deviceToken"}, [&](Json& o) -> base::Result<AccountResponse> {
        TRY_FIELD(account_id, base::json::required_string(o, "accountId", what));
        TRY_FIELD(device_id, base::json::required_string(o, "deviceId", what));
        TRY_FIELD(token, base::json::required_string(o, "deviceToken", what));
        return AccountResponse{std::move(account_id), std::move(device_id), SecretText(std::move(token))};
      });
}

base::Result<PairingCreated> read_pairing_created(std::string_view body) {
  constexpr std::string_view what = "struct PairingCreated";
  return read_object<PairingCreated>(body, what, {"pairingId", "expiresAt"},
                                     [&](Json& o) -> base::Result<PairingCreated> {
                                       TRY_FIELD(id, base::json::required_string(o, "pairingId", what));
                                       TRY_FIELD(expires, base::json::required_i64(o, "expiresAt", what));
                                       return PairingCreated{std::move(id), expires};
                                     });
}

base::Result<PairingStatus> read_pairing_status(std::string_view body) {
  constexpr std::string_view what = "struct PairingStatus";
  return read_object<PairingStatus>(body, what, {"claimed", "deviceName", "expiresAt"},
                                    [&](Json& o) -> base::Result<PairingStatus> {
                                      TRY_FIELD(claimed, base::json::required_bool(o, "claimed", what));
                                      TRY_FIELD(name, base::json::optional_string(o, "deviceName", what));
                                      TRY_FIELD(expires, base::json::required_i64(o, "expiresAt", what));
                                      return PairingStatus{claimed, std::move(name), expires};
                                    });
}

base::Result<PullResponse> read_pull_response(std::string_view body) {
  auto parsed = base::json::parse_strict(body);
  if (!parsed) return base::fail(parsed.error());
  return pull_from_value(*parsed);
}

base::Result<PushResponse> read_push_response(std::string_view body) {
  constexpr std::string_view what = "struct PushResponse";
  return read_object<PushResponse>(body, what, {"accepted", "stale", "cursor"},
                                   [&](Json& o) -> base::Result<PushResponse> {
                                     TRY_FIELD(accepted, optional_refs(o, "accepted", what));
                                     TRY_FIELD(stale, optional_refs(o, "stale", what));
                                     TRY_FIELD(cursor, base::json::required_i64(o, "cursor", what));
                                     return PushResponse{std::move(accepted), std::move(stale), cursor};
                                   });
}

base::Result<LiveFrame> read_live_frame(std::string_view body) {
  constexpr std::string_view what = "struct LiveFrame";
  return read_object<LiveFrame>(body, what, {"cursor"}, [&](Json& o) -> base::Result<LiveFrame> {
    TRY_FIELD(cursor, base::json::required_i64(o, "cursor", what));
    return LiveFrame{cursor};
  });
}

namespace {

struct ClaimWire {
  std::string account_id, device_id;
  SecretText token;
  std::string encoded;
};

base::Result<ClaimWire> read_claim_wire(std::string_view body, std::string_view what, std::string_view field) {
  return read_object<ClaimWire>(
      body, what, {"accountId", "deviceId", "deviceToken", field}, [&](Json& o) -> base::Result<ClaimWire> {
        TRY_FIELD(account_id, base::json::required_string(o, "accountId", what));
        TRY_FIELD(device_id, base::json::required_string(o, "deviceId", what));
        TRY_FIELD(token, base::json::required_string(o, "deviceToken", what));
        TRY_FIELD(encoded, base::json::required_string(o, field, what));
        return ClaimWire{std::move(account_id), std::move(device_id), SecretText(std::move(token)), std::move(encoded)};
      });
}

#undef TRY_FIELD

}  // namespace

std::optional<std::int64_t> parse_live_frame(std::string_view text) {
  auto frame = read_live_frame(text);
  if (!frame) return std::nullopt;
  return frame->cursor;
}

// --- the client -------------------------------------------------------------------------------

SyncResult<SyncClient> SyncClient::create(std::string_view server_url, std::string_view device_token,
                                          ClientOptions options) {
  auto base = normalise_base(server_url);
  if (!base) return fail(base.error());
  SyncClient client;
  client.base_url_ = std::move(*base);
  client.token_ = std::make_shared<const SecretText>(std::string(device_token));
  auto http = http_client(options);
  if (!http) return fail(http.error());
  client.http_ = std::move(*http);
  client.options_ = std::make_shared<const ClientOptions>(std::move(options));
  return client;
}

namespace {

// The push body: {"records":[...]} with each record's keys in byte order of their names.
std::string push_body(const std::vector<SyncRecord>& records) {
  std::size_t size = 16;
  for (const auto& r : records) size += push_size(r);
  std::string out;
  out.reserve(size);
  out += "{\"records\":[";
  bool first = true;
  for (const auto& r : records) {
    out += first ? "{" : ",{";
    first = false;
    if (r.ciphertext) {
      out += "\"ciphertext\":";
      sync_store::append_json_string(out, *r.ciphertext);
      out += ',';
    }
    out += r.deleted ? "\"deleted\":true,\"recordId\":" : "\"deleted\":false,\"recordId\":";
    sync_store::append_json_string(out, r.record_id);
    out += ",\"recordType\":";
    sync_store::append_json_string(out, r.record_type);
    out += ",\"version\":";
    sync_store::append_json_string(out, r.version);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

std::size_t push_size(const SyncRecord& record) {
  return (record.ciphertext ? record.ciphertext->size() : 0) + record.record_id.size() + record.record_type.size() +
         record.version.size() + 96;
}

asio::awaitable<SyncResult<PushResponse>> SyncClient::push(const std::vector<SyncRecord>& records) const {
  // A push sent twice is harmless: the server answers the second as stale.
  Call call{"POST", "/v1/sync/push", token_.get(), push_body(records), true, true};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_push_response(*answer));
}

asio::awaitable<SyncResult<PullResponse>> SyncClient::pull(std::int64_t since, std::uint32_t limit) const {
  const std::string path = "/v1/sync/pull?since=" + std::to_string(since) + "&limit=" + std::to_string(limit);
  Call call{"GET", path, token_.get(), std::nullopt, true, false, pull_answer_bytes(limit)};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  // The text goes as soon as it is parsed, each record's JSON as soon as it is read.
  auto parsed = base::json::parse_strict(*answer);
  std::string().swap(*answer);
  if (!parsed) co_return decode_response(base::Result<PullResponse>(base::fail(parsed.error())));
  auto page = decode_response(pull_from_value(*parsed));
  // A server that sends more than asked would have the device apply and keep without end.
  if (page && page->records.size() > limit) {
    co_return fail(SyncError::network("invalid response body: the page holds " + std::to_string(page->records.size()) +
                                      " records, more than the " + std::to_string(limit) + " asked for"));
  }
  co_return page;
}

asio::awaitable<SyncResult<PairingCreated>> SyncClient::create_pairing(std::string pairing_id,
                                                                       std::span<const std::uint8_t> verifier,
                                                                       std::span<const std::uint8_t> sealed_key) const {
  Json body = {{"pairingId", std::string(pairing_id)},
               {"payload", crypto::base64_encode(sealed_key)},
               {"verifier", crypto::base64_encode(verifier)}};
  Call call{"POST", "/v1/pairing", token_.get(), dump(body)};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_pairing_created(*answer));
}

asio::awaitable<SyncResult<PairingStatus>> SyncClient::pairing_status(std::string pairing_id) const {
  auto id = canonical_uuid(pairing_id);
  if (!id) co_return fail(SyncError::local(base::Error("invalid pairing id")));
  Call call{"GET", "/v1/pairing/" + *id, token_.get(), std::nullopt};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_pairing_status(*answer));
}

asio::awaitable<SyncStatus> SyncClient::revoke_self() const {
  Call call{"POST", "/v1/devices/self/revoke", token_.get(), std::nullopt, false};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return SyncStatus{};
}

asio::awaitable<SyncResult<AccountResponse>> SyncClient::create_account(std::string server_url, std::string device_name,
                                                                        std::span<const std::uint8_t> recovery_verifier,
                                                                        std::span<const std::uint8_t> wrapped_key,
                                                                        ClientOptions options) {
  auto base = normalise_base(server_url);
  if (!base) co_return fail(base.error());
  auto http = http_client(options);
  if (!http) co_return fail(http.error());
  // Written in the record's own key order.
  nlohmann::ordered_json body = {{"deviceName", std::string(device_name)},
                                 {"recoveryVerifier", crypto::base64_encode(recovery_verifier)},
                                 {"wrappedKey", crypto::base64_encode(wrapped_key)}};
  Call call{"POST", "/v1/accounts", nullptr,
            body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  auto answer = co_await send_call(**http, *base, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_account_response(*answer));
}

asio::awaitable<SyncResult<PairingClaimed>> SyncClient::claim_pairing(std::string server_url, std::string pairing_id,
                                                                      std::span<const std::uint8_t> verifier,
                                                                      std::string device_name, ClientOptions options) {
  auto base = normalise_base(server_url);
  if (!base) co_return fail(base.error());
  auto http = http_client(options);
  if (!http) co_return fail(http.error());
  Json body = {{"deviceName", std::string(device_name)},
               {"pairingId", std::string(pairing_id)},
               {"verifier", crypto::base64_encode(verifier)}};
  Call call{"POST", "/v1/pairing/claim", nullptr, dump(body)};
  auto answer = co_await send_call(**http, *base, std::move(call));
  if (!answer) co_return fail(answer.error());
  auto wire = decode_response(read_claim_wire(*answer, "struct PairingClaimedWire", "payload"));
  if (!wire) co_return fail(wire.error());
  auto payload = decode_b64("payload", wire->encoded);
  if (!payload) co_return fail(payload.error());
  co_return PairingClaimed{std::move(wire->account_id), std::move(wire->device_id), std::move(wire->token),
                           std::move(*payload)};
}

asio::awaitable<SyncResult<Recovered>> SyncClient::recover(std::string server_url, std::string device_name,
                                                           std::span<const std::uint8_t> recovery_verifier,
                                                           ClientOptions options) {
  auto base = normalise_base(server_url);
  if (!base) co_return fail(base.error());
  auto http = http_client(options);
  if (!http) co_return fail(http.error());
  nlohmann::ordered_json body = {{"deviceName", std::string(device_name)},
                                 {"recoveryVerifier", crypto::base64_encode(recovery_verifier)}};
  Call call{"POST", "/v1/recover", nullptr,
            body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  auto answer = co_await send_call(**http, *base, std::move(call));
  if (!answer) co_return fail(answer.error());
  auto wire = decode_response(read_claim_wire(*answer, "struct RecoverResponseWire", "wrappedKey"));
  if (!wire) co_return fail(wire.error());
  auto wrapped = decode_b64("wrappedKey", wire->encoded);
  if (!wrapped) co_return fail(wrapped.error());
  co_return Recovered{std::move(wire->account_id), std::move(wire->device_id), std::move(wire->token),
                      std::move(*wrapped)};
}

// --- the pass ---------------------------------------------------------------------------------

namespace {

void log_rejected(const std::string& record_id, const SyncError& error) {
  base::log::warn(kLogTarget, "[SYNC] Server rejected record " + record_id + ": " + error.display());
}

void log_acknowledged_nothing(std::size_t n) {
  base::log::warn(kLogTarget, "[SYNC] Push of " + std::to_string(n) + " records acknowledged nothing");
}

}  // namespace

namespace {

bool refused_alone(const SyncError& e) {
  return e.is(SyncError::Kind::Http) && (e.status() == 400 || e.status() == 413);
}

// The batch cut into pushes of at most `kPushBytes` each (a larger record alone), in order.
std::vector<std::vector<SyncRecord>> by_bytes(std::vector<SyncRecord> batch) {
  std::vector<std::vector<SyncRecord>> parts;
  std::size_t bytes = 0;
  for (auto& record : batch) {
    const std::size_t size = push_size(record);
    if (parts.empty() || (bytes + size > kPushBytes && !parts.back().empty())) {
      parts.emplace_back();
      bytes = 0;
    }
    bytes += size;
    parts.back().push_back(std::move(record));
  }
  return parts;
}

}  // namespace

asio::awaitable<SyncResult<std::vector<RecordRef>>> SyncClient::push_part(const std::vector<SyncRecord>& part,
                                                                          SyncOutcome& outcome) const {
  auto pushed = co_await push(part);
  if (pushed) co_return count_push(outcome, *pushed);
  if (!refused_alone(pushed.error())) co_return fail(pushed.error());
  // Too large or refused as a whole: one record per request, so one bad record cannot hold back
  // the others.
  std::vector<RecordRef> refs;
  for (const auto& record : part) {
    std::vector<SyncRecord> alone;
    alone.push_back(record);
    auto one = co_await push(alone);
    if (one) {
      auto got = count_push(outcome, *one);
      refs.insert(refs.end(), got.begin(), got.end());
    } else if (refused_alone(one.error())) {
      log_rejected(record.record_id, one.error());
      outcome.rejected.push_back(record.record_id);
      refs.push_back(RecordRef{record.record_id, record.version});
    } else {
      co_return fail(one.error());
    }
  }
  co_return refs;
}

asio::awaitable<SyncResult<SyncOutcome>> SyncClient::sync_once(const SyncStore& store,
                                                               const crypto::SecretKey& account_key,
                                                               PassContext context) const {
  SyncOutcome outcome;
  const auto started = Clock::now();
  const auto out_of_time = [&] { return Clock::now() - started >= context.limits.duration; };

  // Push: batch after batch until nothing is left, an acknowledgement removes nothing from the
  // outbox (the server named other versions: the same rows would come back for ever), or a
  // bound of the pass is reached.
  for (int batches = 0;; ++batches) {
    if (batches >= context.limits.push_batches || out_of_time()) {
      outcome.cut_short = "more local changes wait for the next pass";
      break;
    }
    auto batch = co_await run_blocking(
        context.blocking, std::bind(&SyncStore::next_outgoing, &store, std::cref(account_key), kPushBatch));
    if (!batch) co_return fail(SyncError::local(batch.error()));
    if (batch->empty()) break;
    const std::size_t sent = batch->size();

    std::vector<RecordRef> refs;
    for (const auto& part : by_bytes(std::move(*batch))) {
      auto got = co_await push_part(part, outcome);
      if (!got) co_return fail(got.error());
      refs.insert(refs.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    }

    if (refs.empty()) {
      log_acknowledged_nothing(sent);
      break;
    }
    auto removed = co_await run_blocking(context.blocking, std::bind(&SyncStore::ack, &store, std::cref(refs)));
    if (!removed) co_return fail(SyncError::local(removed.error()));
    if (*removed == 0) {
      base::log::warn(kLogTarget, "[SYNC] Push of " + std::to_string(sent) +
                                      " records removed nothing from the outbox: the server named other versions");
      break;
    }
  }

  // Pull: page after page while the server has more and the cursor moves, within the bounds.
  // A page too large to read is asked for again with fewer records, down to one.
  auto since = co_await run_blocking(context.blocking, std::bind(&SyncStore::get_cursor, &store));
  if (!since) co_return fail(SyncError::local(since.error()));
  std::int64_t cursor = *since;
  std::uint32_t limit = kPullPage;
  for (int pages = 0;; ++pages) {
    if (pages >= context.limits.pull_pages || out_of_time()) {
      outcome.cut_short = "more changes from the server follow in the next pass";
      break;
    }
    auto page = co_await pull(cursor, limit);
    if (!page && page.error().answer_too_large() && limit > 1) {
      limit = std::max<std::uint32_t>(1, limit / 2);
      base::log::info(kLogTarget, "[SYNC] Pull answer too large; asking for " + std::to_string(limit) + " records");
      continue;
    }
    if (!page) co_return fail(page.error());
    if (!page->records.empty()) {
      auto counts = co_await run_blocking(
          context.blocking,
          std::bind(&SyncStore::apply_remote, &store, std::cref(account_key), std::cref(page->records)));
      if (!counts) co_return fail(SyncError::local(counts.error()));
      outcome.pulled += static_cast<std::uint32_t>(page->records.size());
      outcome.applied += counts->applied;
      outcome.failed += counts->failed;
    }
    bool advanced = false;
    if (page->cursor > cursor) {
      const std::int64_t next = page->cursor;
      auto stored = co_await run_blocking(context.blocking, std::bind(&SyncStore::set_cursor, &store, next));
      if (!stored) co_return fail(SyncError::local(stored.error()));
      cursor = next;
      advanced = true;
    }
    if (!(page->has_more && advanced)) break;
    limit = std::min(kPullPage, limit * 2);  // a smaller page was one large answer, not the rule
  }
  outcome.cursor = cursor;
  co_return outcome;
}

// --- the live channel -------------------------------------------------------------------------

namespace {

template <class Stream>
asio::awaitable<SyncStatus> run_live(Stream stream, const https::Url& url, std::string authorization,
                                     Clock::time_point deadline, std::chrono::milliseconds idle,
                                     const SyncClient::FrameHandler& on_frame) {
  websocket::stream<Stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_at(deadline);
  ws.set_option(websocket::stream_base::decorator([auth = std::move(authorization)](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::authorization, auth);
  }));
  ws.read_message_max(kLiveMessageLimit);
  websocket::response_type upgrade;
  auto [hec] = co_await ws.async_handshake(upgrade, url.authority(), url.target, kTuple);
  if (hec == beast::error::timeout) co_return fail(SyncError::network("live connect timed out"));
  if (hec == websocket::error::upgrade_declined) {
    if (upgrade.result_int() == 401) co_return fail(SyncError::unauthorized());
    co_return fail(SyncError::http(static_cast<std::uint16_t>(upgrade.result_int()), "live upgrade rejected"));
  }
  if (hec) co_return fail(SyncError::network(hec.message()));

  // Silence is measured on the connection itself: every frame, a ping or pong too, starts the
  // idle time again (the stream's own idle limit would count data frames only).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // the device sends nothing; the server's frames keep it alive
  ws.set_option(timeouts);
  auto heard = Clock::now();
  ws.control_callback([&ws, &heard, idle](websocket::frame_type, beast::string_view) {
    heard = Clock::now();
    beast::get_lowest_layer(ws).expires_after(idle);
  });

  for (;;) {
    heard = Clock::now();
    beast::get_lowest_layer(ws).expires_after(idle);
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec == websocket::error::closed || rec == asio::error::eof || rec == http::error::end_of_stream) {
      co_return SyncStatus{};
    }
    // The expiry closes the socket; the read may report that closing rather than the time-out.
    if (rec == beast::error::timeout || (rec && Clock::now() - heard >= idle)) {
      co_return fail(SyncError::network("live connection idle timeout"));
    }
    if (rec) co_return fail(SyncError::network(rec.message()));
    if (!ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    if (auto cursor = parse_live_frame(text)) {
      on_frame(LiveFrame{*cursor});
    } else {
      base::log::debug(kLogTarget, "[SYNC] Ignoring live frame of " + std::to_string(text.size()) +
                                       " bytes: " + text::escape_controls(first_chars(lossy_utf8(text), 80)));
    }
  }
}

}  // namespace

asio::awaitable<SyncStatus> SyncClient::live(FrameHandler on_frame) const {
  const std::string text = live_url(base_url_);
  auto url = https::parse_url(text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
    co_return fail(
        SyncError::network("invalid live URL: " + (url ? std::string("not a ws or wss URL") : url.error().message())));
  }
  if (!valid_header_value(token_->view())) co_return fail(SyncError::local(base::Error(kBadToken)));
  std::string authorization = "Bearer " + std::string(token_->view());

  const auto deadline = Clock::now() + options_->live_connect_timeout;
  auto conn = co_await https::connect(*url, http_->tls().get(), deadline);
  if (!conn) {
    if (Clock::now() >= deadline) co_return fail(SyncError::network("live connect timed out"));
    co_return fail(SyncError::network(conn.error().message()));
  }
  auto result = co_await std::visit(
      [&](auto& s) {
        return run_live(std::move(s), *url, std::move(authorization), deadline, options_->live_idle_timeout, on_frame);
      },
      conn->stream());
  sodium_memzero(authorization.data(), authorization.size());
  co_return result;
}

}  // namespace qor_shared::sync_client
