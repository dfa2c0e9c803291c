#include "http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "live_hub.h"
#include "rate_limit.h"
#include "routes.h"
#include "secrets.h"

namespace sync_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

constexpr auto kFirstRequestTimeout = 30s;
constexpr auto kKeepAliveTimeout = 120s;
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kPingInterval = 30s;
constexpr auto kLiveIdleTimeout = 90s;  // a peer that answers no ping for this long is dropped
constexpr int kMaxRequestsPerConnection = 100000;
constexpr std::size_t kHeaderLimit = 16 * 1024;

void log_request(std::string_view peer, std::string_view method, std::string_view target, int status,
                 std::chrono::steady_clock::duration took) {
  // The path only: no query, no header, no body ever reaches the log.
  const auto path = path_of(target);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::fprintf(stderr, "%.*s %.*s %.*s %d %lldms\n", static_cast<int>(peer.size()), peer.data(),
               static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()), path.data(), status,
               static_cast<long long>(ms));
}

http::response<http::string_body> make_response(int status, std::string body, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  if (!body.empty()) res.set(http::field::content_type, "application/json");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// One open live channel: pushes the account's newest cursor as a text frame whenever it grows,
// pings every 30 s, and re-checks the device's token before each ping.
template <class Stream>
class LiveChannel : public LiveListener, public std::enable_shared_from_this<LiveChannel<Stream>> {
 public:
  LiveChannel(Stream stream, Context& ctx, store::Device device, std::string token_hash)
      : ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        ctx_(ctx),
        device_(std::move(device)),
        token_hash_(std::move(token_hash)) {}

  awaitable<void> run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{kHandshakeTimeout, kLiveIdleTimeout, false};
    ws_.set_option(timeouts);
    ws_.read_message_max(64 * 1024);
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    auto newest = ctx_.store.newest_cursor(device_.account_id);
    pending_ = newest ? *newest : 0;
    ctx_.hub.add(device_.account_id, device_.device_id, this->weak_from_this());
    asio::co_spawn(ws_.get_executor(), reader(this->shared_from_this()), asio::detached);
    co_await writer();
    ctx_.hub.remove(device_.account_id, this);
  }

  void notify(std::int64_t cursor) override {
    std::int64_t seen = pending_.load();
    while (cursor > seen && !pending_.compare_exchange_weak(seen, cursor)) {
    }
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->timer_.cancel(); });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      self->timer_.cancel();
    });
  }

 private:
  // Reads (and drops) whatever the device sends, so that control frames are answered and a
  // close or a broken connection is noticed.
  static awaitable<void> reader(std::shared_ptr<LiveChannel> self) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, use_tuple);
      if (ec) break;
    }
    self->peer_gone_ = true;
    self->closing_ = true;
    self->timer_.cancel();
  }

  awaitable<void> writer() {
    auto next_ping = std::chrono::steady_clock::now() + kPingInterval;
    while (!closing_) {
      const std::int64_t cursor = pending_.load();
      if (cursor > sent_) {
        sent_ = cursor;
        const std::string frame = "{\"cursor\":" + std::to_string(cursor) + "}";
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), use_tuple);
        if (ec) break;
        continue;
      }
      timer_.expires_at(next_ping);
      co_await timer_.async_wait(use_tuple);
      if (closing_) break;
      if (std::chrono::steady_clock::now() >= next_ping) {
        auto still = ctx_.store.authenticate(token_hash_);
        if (!still || !*still) break;
        auto [ec] = co_await ws_.async_ping({}, use_tuple);
        if (ec) break;
        next_ping = std::chrono::steady_clock::now() + kPingInterval;
      }
    }
    closing_ = true;
    if (!peer_gone_) co_await ws_.async_close(websocket::close_code::normal, use_tuple);
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
  Context& ctx_;
  store::Device device_;
  std::string token_hash_;
  std::atomic<std::int64_t> pending_{0};
  std::int64_t sent_ = -1;
  bool closing_ = false;
  bool peer_gone_ = false;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(const ServerOptions& options, store::Store& store)
      : options_(options),
        attempts_(options.limits.attempt_limit, std::chrono::seconds(options.limits.attempt_window_seconds)),
        ctx_{store, hub_, attempts_, options.limits},
        acceptor_(ioc_),
        signals_(ioc_) {}

  ~ServerImpl() override { stop(); }

  base::Status begin() {
    if (options_.tls_cert.has_value() != options_.tls_key.has_value()) {
      return base::fail("--tls-cert and --tls-key go together");
    }
    boost::system::error_code ec;
    if (options_.tls_cert) {
      tls_.emplace(ssl::context::tls_server);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls_->use_certificate_chain_file(*options_.tls_cert, ec);
      if (ec) return base::fail("cannot read the TLS certificate " + *options_.tls_cert + ": " + ec.message());
      tls_->use_private_key_file(*options_.tls_key, ssl::context::pem, ec);
      if (ec) return base::fail("cannot read the TLS key " + *options_.tls_key + ": " + ec.message());
    }
    tcp::resolver resolver(ioc_);
    auto endpoints = resolver.resolve(options_.host, std::to_string(options_.port), ec);
    if (ec || endpoints.empty()) return base::fail("cannot resolve " + options_.host + ": " + ec.message());
    const tcp::endpoint endpoint = *endpoints.begin();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return base::fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                        ec.message());
    const auto bound = acceptor_.local_endpoint();
    std::string host = bound.address().to_string();
    if (bound.address().is_v6()) host = "[" + host + "]";
    url_ = std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(bound.port());

    ctx_.store.set_notice_handler(
        [this](const std::string& account, std::int64_t cursor) { hub_.publish(account, cursor); });
    if (options_.handle_signals) {
      signals_.add(SIGTERM);
      signals_.add(SIGINT);
      signals_.async_wait([this](const boost::system::error_code& e, int) {
        if (e) return;
        {
          std::lock_guard lock(state_mutex_);
          stop_requested_ = true;
        }
        stopped_cv_.notify_all();
      });
    }
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    const int threads = std::max(1, options_.threads);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return {};
  }

  std::string url() const override { return url_; }

  void wait() override {
    std::unique_lock lock(state_mutex_);
    stopped_cv_.wait(lock, [this] { return stop_requested_ || stopped_; });
  }

  void stop() override {
    if (stopping_.exchange(true)) {
      std::unique_lock lock(state_mutex_);
      stopped_cv_.wait(lock, [this] { return stopped_; });
      return;
    }
    asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      signals_.cancel(ignored);
    });
    hub_.close_all();
    // Give the live channels a moment to send their close frames.
    for (int i = 0; i < 50 && hub_.open_channels() > 0; ++i) std::this_thread::sleep_for(20ms);
    ctx_.store.set_notice_handler(nullptr);
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    {
      std::lock_guard lock(state_mutex_);
      stopped_ = true;
    }
    stopped_cv_.notify_all();
  }

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), use_tuple);
      if (!acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: back off briefly instead of spinning.
        asio::steady_timer pause(ioc_, 50ms);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      boost::system::error_code peer_ec;
      const auto remote = socket.remote_endpoint(peer_ec);
      std::string peer = peer_ec ? std::string("unknown") : remote.address().to_string();
      auto executor = socket.get_executor();
      asio::co_spawn(executor, connection(std::move(socket), std::move(peer)), asio::detached);
    }
  }

  awaitable<void> connection(tcp::socket socket, std::string peer) {
    if (tls_) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_);
      beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
      if (ec) co_return;
      co_await serve(std::move(stream), std::move(peer));
    } else {
      co_await serve(beast::tcp_stream(std::move(socket)), std::move(peer));
    }
  }

  template <class Stream>
  awaitable<void> serve(Stream stream, std::string peer) {
    beast::flat_buffer buffer;
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(ctx_.limits.max_request_bytes);
      beast::get_lowest_layer(stream).expires_after(served == 0 ? kFirstRequestTimeout : kKeepAliveTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      const auto started = std::chrono::steady_clock::now();
      if (ec == http::error::body_limit) {
        auto res = make_response(413, error_body("request too large"), 11, false);
        co_await http::async_write(stream, res, use_tuple);
        log_request(peer, "-", "-", 413, {});
        break;
      }
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::eof) {
        break;
      }
      if (ec) {
        auto res = make_response(400, error_body("malformed request"), 11, false);
        co_await http::async_write(stream, res, use_tuple);
        break;
      }
      auto req = parser.release();
      const std::string method(req.method_string());
      const std::string target(req.target());
      if (websocket::is_upgrade(req)) {
        if (path_of(target) == "/v1/sync/live") {
          co_await live(std::move(stream), std::move(req), peer, started);
          co_return;
        }
        auto res = make_response(404, error_body("not found"), req.version(), false);
        co_await http::async_write(stream, res, use_tuple);
        log_request(peer, method, target, 404, std::chrono::steady_clock::now() - started);
        break;
      }
      Request request{method, target, std::string(req[http::field::authorization]), std::move(req.body()), peer};
      Response answer = handle(ctx_, request);
      const bool keep = req.keep_alive() && !stopping();
      auto res = make_response(answer.status, std::move(answer.body), req.version(), keep);
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      log_request(peer, method, target, answer.status, std::chrono::steady_clock::now() - started);
      if (wec || !keep) break;
    }
    co_await close_stream(stream);
  }

  static awaitable<void> close_stream(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  static awaitable<void> close_stream(beast::ssl_stream<beast::tcp_stream>& stream) {
    beast::get_lowest_layer(stream).expires_after(2s);
    co_await stream.async_shutdown(use_tuple);
  }

  template <class Stream>
  awaitable<void> live(Stream stream, http::request<http::string_body> req, std::string peer,
                       std::chrono::steady_clock::time_point started) {
    const std::string target(req.target());
    auto device = authenticate(ctx_.store, req[http::field::authorization]);
    if (!device || !*device || stopping()) {
      const int status = !device ? 500 : (stopping() ? 503 : 401);
      auto res =
          make_response(status, error_body(status == 401 ? "unauthorized" : "unavailable"), req.version(), false);
      co_await http::async_write(stream, res, use_tuple);
      log_request(peer, "GET", target, status, std::chrono::steady_clock::now() - started);
      co_await close_stream(stream);
      co_return;
    }
    log_request(peer, "GET", target, 101, std::chrono::steady_clock::now() - started);
    const std::string token = std::string(req[http::field::authorization]).substr(7);
    auto channel = std::make_shared<LiveChannel<Stream>>(std::move(stream), ctx_, **device, secrets::digest_hex(token));
    co_await channel->run(std::move(req));
  }

  bool stopping() const { return stopping_.load(); }

  ServerOptions options_;
  LiveHub hub_;
  RateLimiter attempts_;
  Context ctx_;
  std::optional<ssl::context> tls_;
  std::string url_;
  std::mutex state_mutex_;
  std::condition_variable stopped_cv_;
  std::atomic<bool> stopping_{false};
  bool stop_requested_ = false;  // by a signal
  bool stopped_ = false;
  // Declared last: destroyed first, with every coroutine frame that refers to the members above.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  std::vector<std::thread> threads_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(const ServerOptions& options, store::Store& store) {
  auto server = std::make_unique<ServerImpl>(options, store);
  if (auto ready = server->begin(); !ready) return base::fail(ready.error());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace sync_server
