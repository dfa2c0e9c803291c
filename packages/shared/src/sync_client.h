// The device's client of the sync server: JSON over HTTP(S) under /v1/ and the WebSocket live
// channel /v1/sync/live.
//
// Every failure reaches the caller as one `SyncError`. The client gives a meaning to two
// statuses only: 401 (`Unauthorized`) and the 2xx class; it never retries and never sleeps.
// Answers are read strictly (sync_wire.h). The calls are sync_client.cpp, the pass
// sync_pass.cpp, the live channel sync_live.cpp.
//
// Plain http and ws are used only for servers on this machine (localhost, 127.0.0.0/8, ::1);
// any other server must be https/wss, verified against the compiled-in public web roots. The
// device token is never logged or put into an error text.
//
// A `SyncClient` is immutable; copies share one HTTPS client and its connection pool and may be
// used from several coroutines and threads at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "crypto.h"
#include "https.h"
#include "secret_key.h"
#include "sync_record.h"
#include "sync_store.h"
#include "sync_wire.h"

namespace qor_shared::sync_client {

using sync_store::SyncStore;

inline constexpr const char* kLogTarget = "qor_shared::sync_client";

// The failure of every call to the sync server.
class SyncError {
 public:
  enum class Kind { Unauthorized, Http, Network, Local };

  static SyncError unauthorized() { return SyncError(Kind::Unauthorized, 0, {}, {}); }
  static SyncError http(std::uint16_t status, std::string message) {
    return SyncError(Kind::Http, status, std::move(message), {});
  }
  static SyncError network(std::string text) { return SyncError(Kind::Network, 0, std::move(text), {}); }
  // A Network failure because the answer was larger than the client reads.
  static SyncError answer_too_large(std::string text) {
    SyncError e(Kind::Network, 0, std::move(text), {});
    e.too_large_ = true;
    return e;
  }
  static SyncError local(base::Error error) { return SyncError(Kind::Local, 0, {}, std::move(error)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  std::uint16_t status() const { return status_; }           // Http only; 0 otherwise
  const std::string& message() const { return message_; }    // Http's message or Network's text
  const base::Error& local_error() const { return local_; }  // Local only
  bool answer_too_large() const { return too_large_; }

  // "unauthorized (signed out)", "server error {status}: {message}", "network error: {text}",
  // "local error: {error: causes}". For the log: an Http message is the server's own text.
  std::string display() const;
  // What the user is shown: `display`, except that an Http failure reads "server error
  // {status}: " and a sentence of ours for the status, never the server's text.
  std::string summary() const;
  // The kind and its data, e.g. `Http { status: 500, message: "boom" }`.
  std::string debug() const;
  // The display text as a `base::Error`, for callers that wrap it as a cause.
  base::Error as_error() const { return base::Error(display()); }

 private:
  SyncError(Kind kind, std::uint16_t status, std::string message, base::Error local)
      : kind_(kind), status_(status), message_(std::move(message)), local_(std::move(local)) {}
  Kind kind_;
  std::uint16_t status_;
  std::string message_;
  base::Error local_;
  bool too_large_ = false;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;
using SyncStatus = SyncResult<void>;

inline std::unexpected<SyncError> fail(SyncError error) { return std::unexpected<SyncError>(std::move(error)); }

// The counts of one successful engine pass.
struct SyncOutcome {
  std::uint32_t pushed = 0;
  std::uint32_t stale = 0;
  std::uint32_t pulled = 0;
  std::uint32_t applied = 0;
  std::uint32_t failed = 0;
  std::int64_t cursor = 0;
  std::vector<std::string> rejected;  // ids refused one by one (400 or 413), in order
  // Set when the pass stopped at one of its bounds with work left; says which.
  std::optional<std::string> cut_short;
};

// Records read from the outbox for one push: as many as our server takes in one request, so a
// large outbox needs few round trips (each also bounded by `kPushBytes`).
inline constexpr std::int64_t kPushBatch = 1000;
inline constexpr std::uint32_t kPullPage = 500;
// The answer bytes read for a pull page of `limit` records: room for one record of the largest
// size a server keeps and a few KiB per record, so a page is read within a bound proportional
// to what was asked for; a larger answer is asked for again with fewer records.
constexpr std::uint64_t pull_answer_bytes(std::uint32_t limit) { return (12ull << 20) + limit * (8ull << 10); }
// A push request holds records of at most this many bytes together (a larger record goes
// alone), well under what a server takes in one request.
inline constexpr std::size_t kPushBytes = 4u << 20;

// The bounds of one pass: whatever a server answers, a pass ends and the engine waits.
struct PassLimits {
  int push_batches = 100;
  int pull_pages = 100;
  std::chrono::milliseconds duration{120'000};
};

struct ClientOptions {
  https::Options http;  // 10 s connect, 30 s total per request
  std::chrono::milliseconds live_connect_timeout{10'000};
  std::chrono::milliseconds live_idle_timeout{75'000};
  // The trusted roots; null means the compiled-in public web roots (tests give their own).
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Where the store's blocking statements run during a pass; none runs them in place.
struct PassContext {
  std::optional<boost::asio::any_io_executor> blocking;
  PassLimits limits{};
};

class SyncClient {
 public:
  using FrameHandler = std::function<void(const LiveFrame&)>;

  // The base URL rule, then one HTTPS client. Sends nothing.
  static SyncResult<SyncClient> create(std::string_view server_url, std::string_view device_token,
                                       ClientOptions options = {});

  // Device calls (bearer token).
  boost::asio::awaitable<SyncResult<PushResponse>> push(const std::vector<SyncRecord>& records) const;
  boost::asio::awaitable<SyncResult<PullResponse>> pull(std::int64_t since, std::uint32_t limit) const;
  boost::asio::awaitable<SyncResult<PairingCreated>> create_pairing(std::string pairing_id,
                                                                    std::span<const std::uint8_t> verifier,
                                                                    std::span<const std::uint8_t> sealed_key) const;
  // Any usual UUID form is accepted and sent lower-case hyphenated; else Local "invalid pairing id".
  boost::asio::awaitable<SyncResult<PairingStatus>> pairing_status(std::string pairing_id) const;
  boost::asio::awaitable<SyncStatus> revoke_self() const;
  // One live-channel connection read to its end: success when the server closed it or the stream
  // ended; every valid frame goes to `on_frame`.
  boost::asio::awaitable<SyncStatus> live(FrameHandler on_frame) const;

  // One engine pass: push every queued change in batches, then pull and apply page by page.
  boost::asio::awaitable<SyncResult<SyncOutcome>> sync_once(const SyncStore& store,
                                                            const crypto::SecretKey& account_key,
                                                            PassContext context = {}) const;

  // Account calls: no token, one fresh HTTPS client for the one request. Texts are taken by
  // value; byte spans must stay valid until the call has ended.
  static boost::asio::awaitable<SyncResult<AccountResponse>> create_account(
      std::string server_url, std::string device_name, std::span<const std::uint8_t> recovery_verifier,
      std::span<const std::uint8_t> wrapped_key, ClientOptions options = {});
  static boost::asio::awaitable<SyncResult<PairingClaimed>> claim_pairing(std::string server_url,
                                                                          std::string pairing_id,
                                                                          std::span<const std::uint8_t> verifier,
                                                                          std::string device_name,
                                                                          ClientOptions options = {});
  static boost::asio::awaitable<SyncResult<Recovered>> recover(std::string server_url, std::string device_name,
                                                               std::span<const std::uint8_t> recovery_verifier,
                                                               ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }

 private:
  // One push of a pass; a part refused as a whole (400, 413) is sent again record by record.
  // What the server accepted goes into `accepted` as well (see `accepted_key`).
  boost::asio::awaitable<SyncResult<std::vector<RecordRef>>> push_part(const std::vector<SyncRecord>& part,
                                                                       SyncOutcome& outcome,
                                                                       std::unordered_set<std::string>& accepted) const;

  SyncClient() = default;
  std::string base_url_;
  std::shared_ptr<const SecretText> token_;
  std::shared_ptr<https::Client> http_;
  std::shared_ptr<const ClientOptions> options_;
};

// The module's inner steps, open for tests.

// Trims white space, removes trailing "/", requires "http://" or "https://" (case-sensitive);
// plain "http://" only for a server on this machine.
SyncResult<std::string> normalise_base(std::string_view server_url);
// The HTTPS client: Network "failed to build HTTP client: ..." when TLS cannot be set up.
SyncResult<std::shared_ptr<https::Client>> http_client(const ClientOptions& options);
// 401 -> Unauthorized; 2xx -> the body; other -> Http with the ErrorBody's `error` or the body
// text (invalid UTF-8 replaced), cut to 300 characters.
SyncResult<std::string> check_status(const https::Response& response);
// "Bearer {token}": Local "device token is not a valid header value" for a token with a control
// character.
inline constexpr const char* kBadToken = "device token is not a valid header value";
SyncResult<std::string> bearer(const SecretText& token);
// Base64 of one answer field: Network "invalid {field}: {error}".
SyncResult<crypto::Bytes> decode_b64(std::string_view field, std::string_view text);
// Adds the answer's counts to the outcome and gives accepted then stale references.
std::vector<RecordRef> count_push(SyncOutcome& outcome, const PushResponse& response);
// https:// -> wss://, http:// -> ws://, then "/v1/sync/live".
std::string live_url(std::string_view base);

}  // namespace qor_shared::sync_client
