/*
 * Turns each sync, pairing and account operation into one HTTPS request, and its outcome into a
 * SyncResult, so a bad URL, a refused request and a malformed reply come back as values. Each
 * method fills a Call; send_call adds the token and body, sends it and judges the status; a reader
 * then decodes the text. Methods on a created SyncClient share its base URL, token and HTTP
 * client, so create must have succeeded first. The calls that make a device use none of that state
 * and build a client for a single request.
 */
#include "sync_client.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_read.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "text.h"

namespace qor_shared::sync_client {
namespace asio = boost::asio;
using base::json::Json;

namespace {

// Counts characters before control characters are escaped, so the stored message can come out
// longer.
constexpr std::size_t kErrorMessageChars = 300;

// Compact JSON, in either key order; text that is not valid UTF-8 is replaced rather than thrown on.
template <class J>
std::string dump(const J& value) {
  // The default strict handler would throw on bad text, out of a coroutine whose callers expect a
  // SyncResult.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Refuses line breaks above all, since one inside a token would end the header and start another.
// Tabs, bytes from 0x80 up and an empty value pass.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20 without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

template <class T>
SyncResult<T> decode_response(base::Result<T> read) {
  // The reader names keys it read: outside text, escaped like every other.
  if (!read) return fail(SyncError::network("invalid response body: " + text::escape_controls(read.error().message())));
  // The result was passed by value, so its content can be moved out instead of copied.
  return std::move(*read);
}

// The defaults describe a GET without token or body, whose answer is read and which may not be
// sent twice. Designated initializers must follow the order of these fields.
struct Call {
  std::string method = "GET";
  std::string path;
  // Borrowed, so its owner must outlive the call; null means that no Authorization header is sent.
  const SecretText* token = nullptr;
  std::optional<std::string> body = std::nullopt;
  // When false, a 2xx answer counts as success with an empty string. Error bodies are still read
  // for their message.
  bool read_answer = true;
  bool repeatable = false;                    // safe to send twice
  std::optional<std::uint64_t> answer_limit = std::nullopt;  // the client's own limit when unset
};

// Callers pass a named Call: a braced temporary inside co_await is destroyed twice by GCC 12.
asio::awaitable<SyncResult<std::string>> send_call(https::Client& http, const std::string& base, Call call) {
  // The client and the base URL are held by reference across the suspension below, so the caller
  // must keep both alive until this finishes. The Call is a by-value parameter and lives in the
  // coroutine itself.
  https::Request request;
  request.method = call.method;
  request.url = base + call.path;
  if (call.token) {
    // A token that cannot go in a header ends the call here, before anything is sent.
    auto authorization = bearer(*call.token);
    if (!authorization) co_return fail(authorization.error());
    request.headers.emplace_back("Authorization", std::move(*authorization));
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
    // With read_answer false, a 204 body is skipped while a 500 body is still read, because
    // check_status builds its error message from it.
    if (status >= 200 && status <= 299) return read_answer;
    return true;
  };
  auto sent = co_await http.send(std::move(request), policy);
  if (!sent) co_return fail(SyncError::network(sent.error().message()));
  // Must come before the body is looked at, since the policy above told the client not to read it.
  if (sent->status >= 200 && sent->status <= 299 && !read_answer) co_return std::string();
  if (sent->status >= 200 && sent->status <= 299 && sent->body) co_return std::move(*sent->body);  // no copy
  // What is left is a status outside 2xx or a 2xx whose body could not be read, and check_status
  // turns both into an error.
  co_return check_status(*sent);
}

// A call without a token: the base URL rule, then one fresh HTTPS client for the one request.
asio::awaitable<SyncResult<std::string>> send_tokenless(const std::string& server_url, const ClientOptions& options,
                                                        Call call) {
  // The URL is checked before a client is built, so a refused address costs no setup. Both
  // references must stay valid until the request ends; callers keep them as by-value parameters of
  // their own coroutines.
  auto base = normalise_base(server_url);
  if (!base) co_return fail(base.error());
  auto http = http_client(options);
  if (!http) co_return fail(http.error());
  // Awaiting here, rather than handing the awaitable back, keeps the local client and base URL
  // alive until the answer arrives.
  co_return co_await send_call(**http, *base, std::move(call));
}

// The answer of a call that makes a device, its Base64 field (`field`) decoded.
struct NewDevice {
  DeviceWire wire;
  crypto::Bytes bytes;
};
// The field name goes to both the reader and the decoder, so bad Base64 in a recovery answer reads
// "invalid wrappedKey: ...".
SyncResult<NewDevice> read_new_device(std::string_view answer, std::string_view what, std::string_view field) {
  auto wire = decode_response(read_device_wire(answer, what, field));
  if (!wire) return fail(wire.error());
  auto bytes = decode_b64(field, wire->encoded);
  if (!bytes) return fail(bytes.error());
  return NewDevice{std::move(*wire), std::move(*bytes)};
}

}  // namespace

// Includes the server's own message in full; summary() is the variant that leaves it out.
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

// Keeps the status but swaps the server's text for a fixed sentence: 503 gives "server error 503:
// the server is having trouble, try again later". Other kinds read as in display().
std::string SyncError::summary() const {
  if (kind_ != Kind::Http) return display();
  // Stays in place for statuses not listed below, such as 403.
  const char* sentence = "the server refused the request";
  if (status_ == 400) sentence = "the server could not accept the request";
  if (status_ == 404) sentence = "the server does not offer this service";
  if (status_ == 409) sentence = "the server reported a conflict";
  if (status_ == 413) sentence = "the request is too large for the server";
  if (status_ == 429) sentence = "the server is busy, try again later";
  if (status_ >= 500) sentence = "the server is having trouble, try again later";
  return "server error " + std::to_string(status_) + ": " + sentence;
}

// Messages are written as JSON strings, so quotes and line breaks inside them are escaped and
// cannot be taken for the surrounding syntax.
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

// Gives a base that a path can be appended to directly: trailing slashes go, because each path
// begins with one. A path inside the URL is kept.
SyncResult<std::string> normalise_base(std::string_view server_url) {
  std::string_view text = base::utf8::trim(server_url);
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
    // A plain URL that cannot be parsed is refused as well, since its host cannot be shown to be
    // local.
    if (!url || !https::is_loopback_host(url->host)) {
      return fail(SyncError::local(base::Error("server URL must use https:// unless the server is on this machine")));
    }
  }
  return std::string(text);
}

SyncResult<std::shared_ptr<https::Client>> http_client(const ClientOptions& options) {
  // TLS settings supplied by the caller take precedence over the default setup.
  if (options.tls) return https::Client::create_with(options.tls, options.http);
  auto client = https::Client::create(options.http);
  if (!client) return fail(SyncError::network("failed to build HTTP client: " + client.error().message()));
  return std::move(*client);
}

// Needs the whole response and copies the body out, which is why send_call moves a good body
// itself and comes here for the rest.
SyncResult<std::string> check_status(const https::Response& response) {
  if (response.status == 401) return fail(SyncError::unauthorized());
  if (response.status >= 200 && response.status <= 299) {
    if (!response.body) {
      // The status was fine but the body was not; an answer over the size limit stays distinct
      // from a transport failure.
      const std::string& why = response.body.error().message();
      return fail(response.body_too_large ? SyncError::answer_too_large(why) : SyncError::network(why));
    }
    return *response.body;
  }
  // An unreadable error body leaves the message empty, and the status is still reported.
  std::string text = response.body ? base::utf8::lossy(*response.body) : std::string();
  // Without a recognisable error message the whole text is used. Cutting before escaping keeps an
  // escape sequence from being split, and the clamp stops a status of 65536 from wrapping to 0.
  std::string message = read_error_message(text).value_or(text);
  // The server's words reach logs and the status: no control character may forge a line.
  return fail(SyncError::http(static_cast<std::uint16_t>(std::min(response.status, 65535u)),
                              text::escape_controls(base::utf8::first_chars(message, kErrorMessageChars))));
}

// The error carries a fixed text, so a rejected token does not end up in a message.
SyncResult<std::string> bearer(const SecretText& token) {
  if (!valid_header_value(token.view())) return fail(SyncError::local(base::Error(kBadToken)));
  return "Bearer " + std::string(token.view());
}

// The text comes from a server answer, so a decoding failure counts as a network error; the field
// only names it in the message.
SyncResult<crypto::Bytes> decode_b64(std::string_view field, std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return fail(SyncError::network("invalid " + std::string(field) + ": " + bytes.error().message()));
  return std::move(*bytes);
}

SyncResult<SyncClient> SyncClient::create(std::string_view server_url, std::string_view device_token,
                                          ClientOptions options) {
  auto base = normalise_base(server_url);
  if (!base) return fail(base.error());
  SyncClient client;
  client.base_url_ = std::move(*base);
  // Owned by the client for its whole life, because each call borrows a raw pointer to it.
  client.token_ = std::make_shared<const SecretText>(std::string(device_token));
  auto http = http_client(options);
  if (!http) return fail(http.error());
  client.http_ = std::move(*http);
  // Has to follow http_client, which reads the options that are moved away here.
  client.options_ = std::make_shared<const ClientOptions>(std::move(options));
  return client;
}

// The only call marked repeatable. An asio awaitable does not run until awaited, so the records
// must still exist then, and the client until it finishes.
asio::awaitable<SyncResult<PushResponse>> SyncClient::push(const std::vector<SyncRecord>& records) const {
  // A push sent twice is harmless: the server answers the second as stale.
  Call call{.method = "POST",
            .path = "/v1/sync/push",
            .token = token_.get(),
            .body = push_body(records),
            .read_answer = true,
            .repeatable = true};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_push_response(*answer));
}

asio::awaitable<SyncResult<PullResponse>> SyncClient::pull(std::int64_t since, std::uint32_t limit) const {
  // The limit is used three times: asked for here, turned into a cap on the answer's bytes, and
  // checked against the records received.
  const std::string path = "/v1/sync/pull?since=" + std::to_string(since) + "&limit=" + std::to_string(limit);
  Call call{.method = "GET",
            .path = path,
            .token = token_.get(),
            .read_answer = true,
            .repeatable = false,
            .answer_limit = pull_answer_bytes(limit)};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  // The text goes as soon as it is parsed, each record's JSON as soon as it is read.
  auto parsed = base::json::parse_strict(*answer);
  // Swapping with a temporary frees the buffer at once, whereas clear() would normally keep its
  // capacity, and a page can be large.
  std::string().swap(*answer);
  // Wrapping the parse error as a failed page sends it through decode_response, so it gets the
  // same prefix and escaping as a reader error.
  if (!parsed) co_return decode_response(base::Result<PullResponse>(base::fail(parsed.error())));
  auto page = decode_response(read_pull_response(*parsed));
  // A server that sends more than asked would have the device apply and keep without end.
  if (page && page->records.size() > limit) {
    // The whole page is dropped, not trimmed: with a limit of 100, 100 records pass and 101 fail.
    co_return fail(SyncError::network("invalid response body: the page holds " + std::to_string(page->records.size()) +
                                      " records, more than the " + std::to_string(limit) + " asked for"));
  }
  co_return page;
}

asio::awaitable<SyncResult<PairingCreated>> SyncClient::create_pairing(std::string pairing_id,
                                                                       std::span<const std::uint8_t> verifier,
                                                                       std::span<const std::uint8_t> sealed_key) const {
  // The spans only view the caller's memory, which must stay valid until this body has been built.
  Json body = {{"pairingId", std::string(pairing_id)},
               {"payload", crypto::base64_encode(sealed_key)},
               {"verifier", crypto::base64_encode(verifier)}};
  Call call{.method = "POST", .path = "/v1/pairing", .token = token_.get(), .body = dump(body)};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_pairing_created(*answer));
}

asio::awaitable<SyncResult<PairingStatus>> SyncClient::pairing_status(std::string pairing_id) const {
  // The id becomes part of the URL path, where a slash or question mark would change the request,
  // so only its canonical form is used and a bad id fails without being sent.
  auto id = base::uuid::canonical(pairing_id);
  if (!id) co_return fail(SyncError::local(base::Error("invalid pairing id")));
  Call call{.method = "GET", .path = "/v1/pairing/" + *id, .token = token_.get()};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_pairing_status(*answer));
}

asio::awaitable<SyncStatus> SyncClient::revoke_self() const {
  // Success rests on the status alone. A 401 still comes back as unauthorized, so the caller
  // decides what an already refused token means.
  Call call{.method = "POST", .path = "/v1/devices/self/revoke", .token = token_.get(), .read_answer = false};
  auto answer = co_await send_call(*http_, base_url_, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return SyncStatus{};
}

asio::awaitable<SyncResult<AccountResponse>> SyncClient::create_account(std::string server_url, std::string device_name,
                                                                        std::span<const std::uint8_t> recovery_verifier,
                                                                        std::span<const std::uint8_t> wrapped_key,
                                                                        ClientOptions options) {
  // Written in the record's own key order.
  nlohmann::ordered_json body = {{"deviceName", std::string(device_name)},
                                 {"recoveryVerifier", crypto::base64_encode(recovery_verifier)},
                                 {"wrappedKey", crypto::base64_encode(wrapped_key)}};
  // No token is set, so the request goes out without an Authorization header.
  Call call{.method = "POST", .path = "/v1/accounts", .body = dump(body)};
  auto answer = co_await send_tokenless(server_url, options, std::move(call));
  if (!answer) co_return fail(answer.error());
  co_return decode_response(read_account_response(*answer));
}

asio::awaitable<SyncResult<PairingClaimed>> SyncClient::claim_pairing(std::string server_url, std::string pairing_id,
                                                                      std::span<const std::uint8_t> verifier,
                                                                      std::string device_name, ClientOptions options) {
  Json body = {{"deviceName", std::string(device_name)},
               {"pairingId", std::string(pairing_id)},
               {"verifier", crypto::base64_encode(verifier)}};
  // The verifier in the body stands in for a token, which this device does not have yet.
  Call call{.method = "POST", .path = "/v1/pairing/claim", .body = dump(body)};
  auto answer = co_await send_tokenless(server_url, options, std::move(call));
  if (!answer) co_return fail(answer.error());
  // Checks the JSON and the Base64 together, so no partly filled result can be returned.
  auto device = read_new_device(*answer, "struct PairingClaimedWire", "payload");
  if (!device) co_return fail(device.error());
  // The decoded payload is handed over as bytes, beside the account id, device id and token that
  // came with it.
  co_return PairingClaimed{std::move(device->wire.account_id), std::move(device->wire.device_id),
                           std::move(device->wire.token), std::move(device->bytes)};
}

asio::awaitable<SyncResult<Recovered>> SyncClient::recover(std::string server_url, std::string device_name,
                                                           std::span<const std::uint8_t> recovery_verifier,
                                                           ClientOptions options) {
  nlohmann::ordered_json body = {{"deviceName", std::string(device_name)},
                                 {"recoveryVerifier", crypto::base64_encode(recovery_verifier)}};
  Call call{.method = "POST", .path = "/v1/recover", .body = dump(body)};
  auto answer = co_await send_tokenless(server_url, options, std::move(call));
  if (!answer) co_return fail(answer.error());
  // Follows the same path as claim_pairing, with the key bytes taken from "wrappedKey" instead of
  // "payload".
  auto device = read_new_device(*answer, "struct RecoverResponseWire", "wrappedKey");
  if (!device) co_return fail(device.error());
  co_return Recovered{std::move(device->wire.account_id), std::move(device->wire.device_id),
                      std::move(device->wire.token), std::move(device->bytes)};
}

}  // namespace qor_shared::sync_client
