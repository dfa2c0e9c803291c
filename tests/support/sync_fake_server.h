// A scripted HTTP and WebSocket server on 127.0.0.1 for the sync client and engine tests: each
// request goes to a handler that answers status and body; /v1/sync/live upgrades go to a live
// script. Runs on its own thread; every request is recorded. Also `run_co`, which runs one
// coroutine to its end on a private io_context within a time limit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sync_fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  bool has_user_agent = false;
  std::string body;
};

struct Answer {
  unsigned status = 200;
  std::string body;
  // Wait this long before answering (for time-outs).
  std::chrono::milliseconds delay{0};
};

// What a live connection does after the upgrade was accepted.
struct LiveSession {
  websocket::stream<beast::tcp_stream>* ws;
  asio::awaitable<void> send(std::string text) {
    ws->text(true);
    co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> close() {
    co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }
};

class FakeServer {
 public:
  using Handler = std::function<Answer(const Seen&)>;
  // Status for the upgrade: 101 accepts and runs `live`, anything else answers that status.
  using LiveStatus = std::function<unsigned()>;
  using LiveScript = std::function<asio::awaitable<void>(LiveSession)>;

  explicit FakeServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  void set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  void set_live(LiveStatus status, LiveScript script) {
    std::lock_guard lock(mutex_);
    live_status_ = std::move(status);
    live_script_ = std::move(script);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int live_attempts() const { return live_attempts_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (int n = 0; n < 1000; ++n) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);  // as large as a real server takes, and more
      auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      Seen seen{std::string(req.method_string()),
                std::string(req.target()),
                std::string(req[http::field::authorization]),
                std::string(req[http::field::content_type]),
                req.find(http::field::user_agent) != req.end(),
                req.body()};
      if (websocket::is_upgrade(req)) {
        ++live_attempts_;
        LiveStatus status;
        LiveScript script;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(seen);
          status = live_status_;
          script = live_script_;
        }
        const unsigned code = status ? status() : 404;
        if (code != 101) {
          http::response<http::string_body> res{static_cast<http::status>(code), 11};
          res.body() = "no";
          res.prepare_payload();
          res.keep_alive(false);
          co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        if (script) co_await script(LiveSession{&ws});
        co_return;
      }
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        handler = handler_;
      }
      Answer answer = handler ? handler(seen) : Answer{404, "{}"};
      if (answer.delay.count() > 0) {
        asio::steady_timer t(io_);
        t.expires_after(answer.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = answer.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::io_context io_;
  std::mutex mutex_;
  Handler handler_;
  LiveStatus live_status_;
  LiveScript live_script_;
  std::vector<Seen> seen_;
  std::atomic<int> live_attempts_{0};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The tests' one io_context: kept connections of a client stay bound to it between calls, so it
// lives as long as the process.
inline asio::io_context& test_io() {
  static auto* io = new asio::io_context();
  return *io;
}

// Runs `make()`'s coroutine on the tests' io_context until it ends, at most `limit`.
template <class T>
std::optional<T> run_co(std::function<asio::awaitable<T>()> make,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto& io = test_io();
  std::optional<T> out;
  bool done = false;
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T value) {
    done = true;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(out.has_value()) << "coroutine did not finish in time";
  return out;
}

}  // namespace sync_fake
