#include "http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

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

#include "body_budget.h"
#include "connection_gate.h"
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

constexpr auto kHandshakeTimeout = 10s;
constexpr auto kTokenRecheck = 30s;  // an open live channel re-checks its device's token this often
constexpr int kMaxRequestsPerConnection = 100000;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kLiveMessageLimit = 64 * 1024;
// Beast reads a body at most as much at a time as its buffer holds beyond what is kept, and the
// parser empties the buffer after every read: left at its first 512 bytes, a push of 4 MiB takes
// thousands of reads.
constexpr std::size_t kBodyReadBytes = 64 * 1024;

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

// Runs a blocking call on `pool`; the coroutine resumes on its own executor with the result.
// The call cannot be cancelled, so no cancellation is passed in.
template <class F>
awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// One open live channel: pushes the account's newest cursor as a text frame whenever it grows
// and re-checks the device's token every 30 s. The WebSocket layer pings a peer that has sent
// nothing for half the idle time and drops one that has sent nothing, not even a pong or a
// ping of its own, for the whole idle time; any frame it receives counts.
template <class Stream>
class LiveChannel : public LiveListener, public std::enable_shared_from_this<LiveChannel<Stream>> {
 public:
  LiveChannel(Stream stream, Context& ctx, asio::thread_pool& store_pool, store::Device device, std::string token_hash)
      : ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        ctx_(ctx),
        store_pool_(store_pool),
        device_(std::move(device)),
        token_hash_(std::move(token_hash)) {}

  awaitable<void> run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    const auto idle = std::chrono::seconds(std::max<std::int64_t>(2, ctx_.limits.live_idle_seconds));
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, idle, true});
    ws_.read_message_max(kLiveMessageLimit);
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    const std::string account = device_.account_id;
    // Listening before the newest cursor is read: a push committed in between is either in what
    // is read or notified here; read first, its notice would reach nobody and the device would
    // wait for its idle timer.
    ctx_.hub.add(device_.account_id, device_.device_id, this->weak_from_this(),
                 static_cast<std::size_t>(std::max(1, ctx_.limits.max_live_per_device)));
    auto newest = co_await on_pool(store_pool_, [&] { return ctx_.store.newest_cursor(account); });
    if (newest) raise_pending(*newest);
    asio::co_spawn(ws_.get_executor(), reader(this->shared_from_this()), asio::detached);
    co_await writer();
    ctx_.hub.remove(device_.account_id, this);
  }

  void notify(std::int64_t cursor) override {
    raise_pending(cursor);
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->timer_.cancel(); });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      self->timer_.cancel();
    });
  }

 private:
  void raise_pending(std::int64_t cursor) {
    std::int64_t seen = pending_.load();
    while (cursor > seen && !pending_.compare_exchange_weak(seen, cursor)) {
    }
  }

  // Reads (and drops) whatever the device sends, so that pings and pongs are seen and
  // answered, and a close, a broken connection or the idle time-out is noticed.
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
    auto next_check = std::chrono::steady_clock::now() + kTokenRecheck;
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
      timer_.expires_at(next_check);
      co_await timer_.async_wait(use_tuple);
      if (closing_) break;
      if (std::chrono::steady_clock::now() >= next_check) {
        auto still = co_await on_pool(store_pool_, [&] { return ctx_.store.authenticate(token_hash_); });
        if (closing_ || !still || !*still) break;
        next_check = std::chrono::steady_clock::now() + kTokenRecheck;
      }
    }
    closing_ = true;
    if (!peer_gone_) co_await ws_.async_close(websocket::close_code::normal, use_tuple);
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
  Context& ctx_;
  asio::thread_pool& store_pool_;
  store::Device device_;
  std::string token_hash_;
  std::atomic<std::int64_t> pending_{0};
  std::int64_t sent_ = -1;
  bool closing_ = false;
  bool peer_gone_ = false;
};

// Releases a connection's slot before its socket closes (declared after the stream).
struct SlotRelease {
  ConnectionSlot& slot;
  ~SlotRelease() { slot.release(); }
};

std::size_t connections_that_fit(std::size_t wanted, int store_threads) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  // Raise the soft limit as far as allowed, as servers do; the hard limit is the operator's.
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY) return wanted;
  // Descriptors kept for the store (a database connection or three SQLite files per store
  // thread), the listener, logs and the like.
  const std::size_t reserve = 3 * static_cast<std::size_t>(std::max(1, store_threads)) + 64;
  const std::size_t room = files.rlim_cur > reserve + 16 ? files.rlim_cur - reserve : 16;
  if (room < wanted) {
    std::fprintf(stderr, "at most %zu connections at once, to fit the open-file limit of %llu\n", room,
                 static_cast<unsigned long long>(files.rlim_cur));
  }
  return std::min(wanted, room);
}

// A budget smaller than one body would refuse the largest pushes for ever: raised to one body.
std::size_t body_room(std::size_t budget, std::size_t max_request_bytes, const char* option) {
  if (budget >= max_request_bytes) return budget;
  std::fprintf(stderr, "%s raised to %zu, the largest request body\n", option, max_request_bytes);
  return max_request_bytes;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(const ServerOptions& options, store::Store& store)
      : options_(options),
        attempts_(options.limits.attempt_limit, std::chrono::seconds(options.limits.attempt_window_seconds),
                  options.limits.attempt_table_size),
        account_attempts_(options.limits.account_limit, std::chrono::seconds(options.limits.account_window_seconds),
                          options.limits.attempt_table_size),
        ctx_{store, hub_, attempts_, account_attempts_, options.limits},
        gate_(connections_that_fit(options.limits.max_connections, options.store_threads),
              options.limits.max_connections_per_address, options.limits.max_connections_per_account,
              std::chrono::seconds(std::max<std::int64_t>(0, options.limits.waiting_grace_seconds))),
        bodies_(body_room(options.limits.max_body_bytes, options.limits.max_request_bytes, "--max-body-bytes"),
                body_room(options.limits.max_account_body_bytes, options.limits.max_request_bytes,
                          "--max-account-body-bytes")),
        store_pool_(static_cast<std::size_t>(std::max({1, options.store_threads, store.useful_calls()}))),
        acceptor_(ioc_),
        signals_(ioc_),
        sweeper_(ioc_) {}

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
    asio::co_spawn(ioc_, sweep_loop(), asio::detached);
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
      sweeper_.cancel();
    });
    hub_.close_all();
    // Give the live channels a moment to send their close frames.
    for (int i = 0; i < 50 && hub_.open_channels() > 0; ++i) std::this_thread::sleep_for(20ms);
    ctx_.store.set_notice_handler(nullptr);
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    // Store calls under way finish; their answers go nowhere.
    store_pool_.join();
    {
      std::lock_guard lock(state_mutex_);
      stopped_ = true;
    }
    stopped_cv_.notify_all();
  }

 private:
  const Limits& limits() const { return options_.limits; }
  static std::chrono::seconds seconds(std::int64_t n) { return std::chrono::seconds(std::max<std::int64_t>(1, n)); }

  awaitable<void> sweep_loop() {
    const auto every = std::min<std::chrono::seconds>(
        10s, std::min(seconds(limits().attempt_window_seconds), seconds(limits().account_window_seconds)));
    for (;;) {
      sweeper_.expires_after(every);
      auto [ec] = co_await sweeper_.async_wait(use_tuple);
      if (ec || stopping()) co_return;
      attempts_.sweep();
      account_attempts_.sweep();
    }
  }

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
      if (peer_ec) continue;
      const auto address = remote.address();
      auto slot = gate_.admit(client_key(address), options_.trusted_proxies.contains(address),
                              static_cast<int>(socket.native_handle()));
      if (!slot) {
        refuse(socket);
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, connection(std::move(socket), address, std::move(slot)), asio::detached);
    }
  }

  // Over the caps: a short answer if the socket takes it at once, then close.
  template <class Socket>
  static void refuse(Socket& socket) {
    static const std::string answer = [] {
      const std::string body = error_body("too many connections, try again later");
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    ::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  awaitable<void> connection(tcp::socket socket, asio::ip::address peer, std::unique_ptr<ConnectionSlot> slot) {
    slot->set_state(SlotState::idle);
    if (tls_) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_);
      SlotRelease release{*slot};
      beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
      if (ec) co_return;
      co_await serve(std::move(stream), *slot, peer);
    } else {
      co_await serve(beast::tcp_stream(std::move(socket)), *slot, peer);
    }
  }

  template <class Stream>
  awaitable<bool> respond(Stream& stream, int status, std::string body, unsigned version, bool keep) {
    auto res = make_response(status, std::move(body), version, keep);
    beast::get_lowest_layer(stream).expires_after(seconds(limits().request_timeout_seconds));
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    co_return !ec;
  }

  // After refusing a request whose body has not been read: drop what the client still sends,
  // up to the byte and time bounds, so that a client that writes its whole body before reading
  // gets to read the answer instead of a reset.
  template <class Stream>
  awaitable<void> linger(Stream& stream, beast::flat_buffer& buffer) {
    std::size_t dropped = buffer.size();
    buffer.consume(buffer.size());
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    beast::get_lowest_layer(stream).expires_after(seconds(limits().linger_seconds));
    std::vector<char> scratch(64 * 1024);
    while (dropped < limits().linger_bytes) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) break;
      dropped += n;
    }
  }

  // What one stage of serving a request decides.
  enum class Verdict {
    proceed,       // on to the next stage
    next_request,  // this request is answered; the connection waits for another
    close,         // the connection ends
    handed_over,   // the live channel owns the stream now
  };

  // One request on a connection, as its stages learn it.
  struct Exchange {
    http::request_parser<http::string_body> parser;
    std::chrono::steady_clock::time_point started;
    unsigned version = 11;
    std::string method, target;
    std::string client;  // the rate limits' key
    std::string logged;  // the address the log names
    std::optional<store::Device> device;
    std::size_t body_limit = 0;
    BodyBudget::Hold body_hold;
    std::string_view path() const { return path_of(target); }
  };

  template <class Stream>
  awaitable<void> serve(Stream stream, ConnectionSlot& slot, asio::ip::address peer_address) {
    SlotRelease release{slot};
    beast::flat_buffer buffer;
    for (int served = 0; served < kMaxRequestsPerConnection && !stopping(); ++served) {
      slot.set_state(SlotState::idle);
      slot.drop_account();
      Exchange exchange;
      Verdict verdict = co_await wait_for_request(stream, buffer, served);
      if (verdict == Verdict::proceed) verdict = co_await read_head(stream, buffer, exchange, peer_address);
      if (verdict == Verdict::proceed) verdict = co_await upgrade(stream, buffer, exchange, slot);
      if (verdict == Verdict::proceed) verdict = co_await admit(stream, buffer, exchange, slot);
      if (verdict == Verdict::proceed) verdict = co_await read_body(stream, buffer, exchange, slot);
      if (verdict == Verdict::proceed) verdict = co_await answer(stream, exchange, slot);
      if (verdict == Verdict::handed_over) co_return;
      if (verdict != Verdict::next_request) break;
    }
    co_await close_stream(stream);
  }

  // Idle until the next request begins; from its first byte, the head must come quickly.
  template <class Stream>
  awaitable<Verdict> wait_for_request(Stream& stream, beast::flat_buffer& buffer, int served) {
    if (buffer.size() > 0) co_return Verdict::proceed;
    beast::get_lowest_layer(stream).expires_after(served == 0 ? seconds(limits().head_timeout_seconds)
                                                              : seconds(limits().keep_alive_seconds));
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return Verdict::close;
    buffer.commit(n);
    co_return Verdict::proceed;
  }

  template <class Stream>
  awaitable<Verdict> read_head(Stream& stream, beast::flat_buffer& buffer, Exchange& exchange,
                               const asio::ip::address& peer_address) {
    beast::get_lowest_layer(stream).expires_after(seconds(limits().head_timeout_seconds));
    auto& parser = exchange.parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked once the route is known
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    exchange.started = std::chrono::steady_clock::now();
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset && ec != asio::error::eof) {
        co_await respond(stream, 400, error_body("malformed request"), 11, false);
      }
      co_return Verdict::close;
    }
    const auto& head = parser.get();
    exchange.version = head.version();
    exchange.method = std::string(head.method_string());
    exchange.target = std::string(head.target());
    // Several header lines make one list, in order (a client may send its own line first).
    std::string forwarded;
    for (auto [it, end] = head.equal_range("X-Forwarded-For"); it != end; ++it) {
      forwarded += (forwarded.empty() ? "" : ",") + std::string(it->value());
    }
    const auto client_address = client_of(peer_address, forwarded, options_.trusted_proxies);
    exchange.client = client_key(client_address);
    exchange.logged = client_address.to_string();
    co_return Verdict::proceed;
  }

  // The live channel takes the stream; any other upgrade is refused and the connection ends.
  template <class Stream>
  awaitable<Verdict> upgrade(Stream& stream, beast::flat_buffer& buffer, Exchange& exchange, ConnectionSlot& slot) {
    if (!websocket::is_upgrade(exchange.parser.get())) co_return Verdict::proceed;
    if (exchange.path() == "/v1/sync/live" && exchange.parser.is_done()) {
      slot.set_state(SlotState::working);
      co_await live(std::move(stream), exchange.parser.release(), exchange.logged, exchange.started, slot);
      co_return Verdict::handed_over;
    }
    co_await refuse_request(stream, buffer, exchange, slot, 404, "not found");
    co_return Verdict::close;
  }

  // A known route, and for a device route a valid token: a body is read only for a device that
  // may send one.
  template <class Stream>
  awaitable<Verdict> admit(Stream& stream, beast::flat_buffer& buffer, Exchange& exchange, ConnectionSlot& slot) {
    const Access access = access_of(exchange.path());
    exchange.body_limit = limits().max_tokenless_request_bytes;
    if (access == Access::unknown) co_return co_await refuse_request(stream, buffer, exchange, slot, 404, "not found");
    if (access != Access::device) co_return Verdict::proceed;
    slot.set_state(SlotState::working);
    const std::string authorization(exchange.parser.get()[http::field::authorization]);
    auto checked = co_await on_pool(store_pool_, [&] { return authenticate(ctx_.store, authorization); });
    if (!checked || !*checked) {
      if (!checked) std::fprintf(stderr, "store error: %s\n", checked.error().full().c_str());
      co_return co_await refuse_request(stream, buffer, exchange, slot, checked ? 401 : 500,
                                        checked ? "unauthorized" : "internal server error");
    }
    // Counted from here to the answer: an account holds its share of connections, no more.
    if (!slot.hold_account((*checked)->account_id)) {
      co_return co_await refuse_request(stream, buffer, exchange, slot, 429,
                                        "too many connections for this account, try again later");
    }
    exchange.device = std::move(*checked);
    exchange.body_limit = limits().max_request_bytes;
    co_return Verdict::proceed;
  }

  // The body within the route's limit; a larger one ends the connection.
  template <class Stream>
  awaitable<Verdict> read_body(Stream& stream, beast::flat_buffer& buffer, Exchange& exchange, ConnectionSlot& slot) {
    auto& parser = exchange.parser;
    if (const auto length = parser.content_length(); length && *length > exchange.body_limit) {
      co_await refuse_request(stream, buffer, exchange, slot, 413, "request too large");
      co_return Verdict::close;
    }
    parser.body_limit(exchange.body_limit);
    if (parser.is_done()) co_return Verdict::proceed;
    // Room in memory for the whole body before any of it is read; a body of unknown length may
    // grow to the route's limit.
    const std::string account = exchange.device ? exchange.device->account_id : std::string();
    const std::size_t length =
        parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : exchange.body_limit;
    switch (bodies_.take(account, length, exchange.body_hold)) {
      case BodyBudget::Outcome::granted:
        break;
      case BodyBudget::Outcome::account_full:
        co_await refuse_request(stream, buffer, exchange, slot, 429,
                                "too many uploads at once for this account, try again later");
        co_return Verdict::close;
      case BodyBudget::Outcome::server_full:
        co_await refuse_request(stream, buffer, exchange, slot, 503, "the server is busy, try again later");
        co_return Verdict::close;
    }
    if (exchange.device) slot.set_state(SlotState::waiting);
    beast::get_lowest_layer(stream).expires_after(seconds(limits().request_timeout_seconds));
    buffer.reserve(std::min(length, kBodyReadBytes));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    buffer.shrink_to_fit();  // an idle connection keeps no more than its next request's bytes
    if (ec == http::error::body_limit) {
      co_await refuse_request(stream, buffer, exchange, slot, 413, "request too large");
      co_return Verdict::close;
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != http::error::partial_message) {
        co_await respond(stream, 400, error_body("malformed request"), exchange.version, false);
      }
      co_return Verdict::close;
    }
    co_return Verdict::proceed;
  }

  template <class Stream>
  awaitable<Verdict> answer(Stream& stream, Exchange& exchange, ConnectionSlot& slot) {
    slot.set_state(SlotState::working);
    auto req = exchange.parser.release();
    const bool device = exchange.device.has_value();
    Request request{exchange.method,       exchange.target, std::string(req[http::field::authorization]),
                    std::move(req.body()), exchange.client, std::move(exchange.device)};
    Response answer = co_await on_pool(store_pool_, [&] { return handle(ctx_, request); });
    // The body is done with: its memory goes back before the answer is written.
    request.body = std::string();
    exchange.body_hold.give_back();
    if (device) slot.set_state(SlotState::waiting);
    const bool keep = req.keep_alive() && !stopping();
    const bool written = co_await respond(stream, answer.status, std::move(answer.body), exchange.version, keep);
    log_request(exchange.logged, exchange.method, exchange.target, answer.status,
                std::chrono::steady_clock::now() - exchange.started);
    co_return written&& keep ? Verdict::next_request : Verdict::close;
  }

  // An error answer before the body is read: the connection stays only when nothing of the
  // request is left unread.
  template <class Stream>
  awaitable<Verdict> refuse_request(Stream& stream, beast::flat_buffer& buffer, Exchange& exchange,
                                    ConnectionSlot& slot, int status, std::string text) {
    const bool body_waits = !exchange.parser.is_done();
    const bool keep = !body_waits && exchange.parser.get().keep_alive() && !stopping();
    const bool written = co_await respond(stream, status, error_body(text), exchange.version, keep);
    log_request(exchange.logged, exchange.method, exchange.target, status,
                std::chrono::steady_clock::now() - exchange.started);
    if (written && !keep) {
      slot.set_state(SlotState::idle);  // what is left is of no use: the first to go
      slot.drop_account();
      co_await linger(stream, buffer);
    }
    co_return keep ? Verdict::next_request : Verdict::close;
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
                       std::chrono::steady_clock::time_point started, ConnectionSlot& slot) {
    const std::string target(req.target());
    const std::string authorization(req[http::field::authorization]);
    auto device = co_await on_pool(store_pool_, [&] { return authenticate(ctx_.store, authorization); });
    // The channel holds its place among the account's connections while it is open.
    const bool room = device && *device && slot.hold_account((**device).account_id);
    if (!device || !*device || stopping() || !room) {
      const int status = !device ? 500 : (!*device ? 401 : (stopping() ? 503 : 429));
      const char* text = status == 401   ? "unauthorized"
                         : status == 429 ? "too many connections for this account, try again later"
                                         : "unavailable";
      co_await respond(stream, status, error_body(text), req.version(), false);
      log_request(peer, "GET", target, status, std::chrono::steady_clock::now() - started);
      co_await close_stream(stream);
      co_return;
    }
    log_request(peer, "GET", target, 101, std::chrono::steady_clock::now() - started);
    const std::string token = authorization.substr(7);
    auto channel = std::make_shared<LiveChannel<Stream>>(std::move(stream), ctx_, store_pool_, std::move(**device),
                                                         secrets::digest_hex(token));
    co_await channel->run(std::move(req));
  }

  bool stopping() const { return stopping_.load(); }

  ServerOptions options_;
  LiveHub hub_;
  RateLimiter attempts_;
  RateLimiter account_attempts_;
  Context ctx_;
  ConnectionGate gate_;
  BodyBudget bodies_;
  std::optional<ssl::context> tls_;
  std::string url_;
  std::mutex state_mutex_;
  std::condition_variable stopped_cv_;
  std::atomic<bool> stopping_{false};
  bool stop_requested_ = false;  // by a signal
  bool stopped_ = false;
  asio::thread_pool store_pool_;
  // Declared last: destroyed first, with every coroutine frame that refers to the members above.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer sweeper_;
  std::vector<std::thread> threads_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(const ServerOptions& options, store::Store& store) {
  auto server = std::make_unique<ServerImpl>(options, store);
  if (auto ready = server->begin(); !ready) return base::fail(ready.error());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace sync_server
