// The live channel: one WebSocket connection to /v1/sync/live, read to its end.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "https_stream.h"
#include "sync_client.h"
#include "text.h"

namespace qor_shared::sync_client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

std::string live_url(std::string_view base) {
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    // Text with neither prefix passes through; `live` then refuses it unless it parses as ws or
    // wss.
    url = std::string(base);
  }
  return url + "/v1/sync/live";
}

namespace {

// With this token an await yields the error code as a value instead of throwing, so `run_live` can
// tell a refusal, a time-out and a normal end apart.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// In bytes, 65,536 for one message; a longer one fails the read and so ends the connection with a
// Network error.
constexpr std::size_t kLiveMessageLimit = 64 * 1024;

template <class Stream>
asio::awaitable<SyncStatus> run_live(Stream stream, const https::Url& url, std::string authorization,
                                     Clock::time_point deadline, std::chrono::milliseconds idle,
                                     const SyncClient::FrameHandler& on_frame) {
  websocket::stream<Stream> ws(std::move(stream));
  // The deadline is a point in time shared with `https::connect`: if connecting took 7 of 10
  // seconds, the upgrade has 3 left.
  beast::get_lowest_layer(ws).expires_at(deadline);
  // Must be set before the handshake, which builds the request that this decorator changes.
  ws.set_option(websocket::stream_base::decorator([auth = std::move(authorization)](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::authorization, auth);
  }));
  ws.read_message_max(kLiveMessageLimit);
  // Keeps the server's answer to a declined upgrade, from which the status is read below.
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
  // Called from inside `async_read`, so a ping moves the limit even while no message completes:
  // with 75 s idle, a ping at 60 s moves the end to 135 s. The captured references hold because
  // `ws` and `heard` live in this coroutine's frame.
  ws.control_callback([&ws, &heard, idle](websocket::frame_type, beast::string_view) {
    heard = Clock::now();
    beast::get_lowest_layer(ws).expires_after(idle);
  });

  for (;;) {
    // Set again before each read, so time spent in `on_frame` does not count as silence.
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
    // A binary message is dropped, yet it has restarted the idle time.
    if (!ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    if (auto cursor = parse_live_frame(text)) {
      // Runs in place: the next read starts only after the handler returns.
      on_frame(LiveFrame{*cursor});
    } else {
      // An unreadable frame does not end the channel. At most 80 characters of it are logged, with
      // control characters escaped.
      base::log::debug(kLogTarget, "[SYNC] Ignoring live frame of " + std::to_string(text.size()) + " bytes: " +
                                       text::escape_controls(base::utf8::first_chars(base::utf8::lossy(text), 80)));
    }
  }
}

// Connects and reads the channel to its end, on the strand made for this one connection.
asio::awaitable<SyncStatus> live_connection(const https::Url& url, asio::ssl::context* tls, std::string authorization,
                                            Clock::time_point deadline, std::chrono::milliseconds idle,
                                            const SyncClient::FrameHandler& on_frame) {
  auto conn = co_await https::connect(url, tls, deadline);
  if (!conn) {
    // Past the deadline any connect failure is reported as the time-out, with the same text as a
    // slow upgrade.
    if (Clock::now() >= deadline) co_return fail(SyncError::network("live connect timed out"));
    co_return fail(SyncError::network(conn.error().message()));
  }
  // The lambda only creates the awaitable for the stream type at hand; the references it passes on
  // belong to this frame, which stays alive until the await ends.
  auto result = co_await std::visit(
      [&](auto& s) { return run_live(std::move(s), url, std::move(authorization), deadline, idle, on_frame); },
      conn->stream());
  co_return result;
}

}  // namespace

// `on_frame` is taken by value and so lives in this frame; the inner coroutines hold only
// references to it.
asio::awaitable<SyncStatus> SyncClient::live(FrameHandler on_frame) const {
  const std::string text = live_url(base_url_);
  auto url = https::parse_url(text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
    co_return fail(
        SyncError::network("invalid live URL: " + (url ? std::string("not a ws or wss URL") : url.error().message())));
  }
  auto bearer_text = bearer(*token_);
  if (!bearer_text) co_return fail(bearer_text.error());
  std::string authorization = std::move(*bearer_text);

  const auto deadline = Clock::now() + options_->live_connect_timeout;
  auto strand = https::make_connection_strand(co_await asio::this_coro::executor);
  auto work = live_connection(*url, http_->tls().get(), std::move(authorization), deadline, options_->live_idle_timeout,
                              on_frame);
  auto lived = https::on_strand(strand, std::move(work));
  auto result = co_await std::move(lived);
  sodium_memzero(authorization.data(), authorization.size());
  co_return result;
}

}  // namespace qor_shared::sync_client
