/*
 * Serves the embedded front end and a WebSocket bridge to a Host from one background thread. Each
 * accepted connection is a coroutine that checks its requests, answers plain ones from the
 * embedded files and turns an accepted upgrade into a bridge session. A page's messages go to the
 * Host with a sink for that page alone, while events are broadcast to the registered sockets. Both
 * ways back pass through the Hub, which the Host's callbacks share and which is closed before the
 * thread stops.
 */
#include "tests/host/serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "shell/assets.h"

namespace test_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// The value of `name` in the query of `target` ("/bridge?token=abc"), or empty.
std::string query_value(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // For "/bridge?a=1&token=abc" and "token", the first pass skips "a=1" and the second returns
  // "abc". The first match wins, and values are not percent-decoded.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// One connected page. Writes are queued on the server's thread, one frame at a time.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  explicit Socket(beast::tcp_stream stream) : ws_(std::move(stream)) {}
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // Any thread.
  void push(std::string message) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      self->queue_.push_back(std::move(message));
      // Only one write may be outstanding on a WebSocket stream; if one is, its completion handler
      // picks this message up. The queue and the flag are touched only on the io thread, so they
      // need no lock.
      if (!self->writing_) self->write_next();
    });
  }

 private:
  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // The message stays at the front of the queue until now because the write refers to its
      // memory.
      self->queue_.pop_front();
      if (ec) self->queue_.clear();
      if (self->queue_.empty()) {
        self->writing_ = false;
      } else {
        self->write_next();
      }
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

}  // namespace

// The connected pages. Pushing happens under the mutex and stops once the server closes, so a
// late answer or event from the host never touches a server that is going away.
struct Hub {
  std::mutex mutex;
  bool closed = false;
  std::set<std::shared_ptr<Socket>> sockets;

  void push(const std::weak_ptr<Socket>& weak, std::string line) {
    std::lock_guard lock(mutex);
    if (closed) return;
    if (auto s = weak.lock()) s->push(std::move(line));
  }
  void broadcast(const std::string& line) {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (auto& s : sockets) s->push(line);
  }
};

struct PageServer::Impl {
  Host& host;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string token = random_token();
  std::string policy;
  unsigned short port = 0;
  std::thread thread;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();

  explicit Impl(Host& h) : host(h) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, connection(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  http::response<http::string_body> file_response(const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Method Not Allowed";
    } else {
      std::string path(path_of(req.target()));
      if (path == "/") path = "/index.html";
      auto asset = shell::find_embedded_asset(path);
      res.result(asset ? http::status::ok : http::status::not_found);
      for (const auto& [name, value] : shell::response_headers(asset, policy)) res.set(name, value);
      if (req.method() == http::verb::get) res.body() = asset ? std::string(asset->data) : "Not Found";
    }
    res.prepare_payload();
    if (req.method() == http::verb::head && res.result() == http::status::ok) res.body().clear();
    return res;
  }

  // Only pages of this server may reach it: Host must name its own loopback address (a page
  // elsewhere that rebinds a name to 127.0.0.1 sends its own name), and an Origin, which the
  // bridge requires, must be this server's.
  std::string own_host() const { return "127.0.0.1:" + std::to_string(port); }
  bool host_ok(const http::request<http::string_body>& req, bool origin_required) const {
    if (req[http::field::host] != own_host()) return false;
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return !origin_required;
    return origin->value() == "http://" + own_host();
  }

  bool token_ok(std::string_view target) {
    std::string given = query_value(target, "token");
    // The length is checked first because `sodium_memcmp` reads `token.size()` bytes from both
    // sides; it compares in constant time, so timing does not tell how much of a guess matched.
    return given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
  }

  asio::awaitable<void> connection(beast::tcp_stream stream) {
    // Lives across requests, since a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      const bool upgrade = websocket::is_upgrade(req);
      // Plain requests need only the host check; an upgrade also needs this server's Origin, the
      // `/bridge` path and the token.
      const bool allowed =
          host_ok(req, upgrade) && (!upgrade || (path_of(req.target()) == "/bridge" && token_ok(req.target())));
      if (!allowed) {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Forbidden";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, kTuple);
        co_return;
      }
      if (upgrade) {
        co_await bridge(std::move(stream), std::move(req));
        co_return;
      }
      auto res = file_response(req);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> bridge(beast::tcp_stream stream, http::request<http::string_body> req) {
    // The WebSocket stream gets its own timeouts below, and the deadline set for the HTTP request
    // would otherwise still cut the session off.
    stream.expires_never();
    auto socket = std::make_shared<Socket>(std::move(stream));
    auto& ws = socket->ws();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A message one byte over the bridge's limit still reaches the bridge; a longer one fails the
    // read and ends the session.
    ws.read_message_max(shell::Bridge::kMaxMessageBytes + 1);
    auto [ec] = co_await ws.async_accept(req, kTuple);
    if (ec) co_return;
    {
      // Registered only after the handshake, so no event is written to a socket that is not yet a
      // WebSocket. The block releases the lock before the next `co_await`.
      std::lock_guard lock(hub->mutex);
      hub->sockets.insert(socket);
    }
    std::weak_ptr<Socket> weak = socket;
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, kTuple);
      if (rec) break;
      std::string message = beast::buffers_to_string(buffer.data());
      // Reads append to the buffer, so without this the next message would begin with this one.
      buffer.consume(buffer.size());
      // The sink holds the page weakly, so a pending answer does not keep a closed connection
      // alive.
      host.send(message, [hub = hub, weak](std::string line) { hub->push(weak, std::move(line)); });
    }
    std::lock_guard lock(hub->mutex);
    hub->sockets.erase(socket);
  }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() {
  {
    // Closing comes first: once this lock is released no callback posts to `io`, which can then be
    // stopped and destroyed.
    std::lock_guard lock(impl_->hub->mutex);
    impl_->hub->closed = true;
    impl_->hub->sockets.clear();
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::unique_ptr<PageServer>> PageServer::start(Host& host, unsigned short port) {
  // Must precede building `Impl`, whose token comes from libsodium; a result of 1 means it was
  // already initialised and is no failure.
  if (sodium_init() < 0) return base::fail("libsodium failed to start");
  auto impl = std::make_unique<Impl>(host);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // Port 0 lets the system choose, so the real number is read back before the policy, the Host
  // check and the URL use it.
  impl->port = impl->acceptor.local_endpoint().port();
  // The page's own policy, plus the loopback WebSocket that stands in for the window's bridge.
  impl->policy = shell::add_policy_source(host.app().context().content_security_policy, "connect-src",
                                          "ws://127.0.0.1:" + std::to_string(impl->port));
  // Takes the Host's single observer slot. Answers to the host's own calls are filtered out, and
  // events from before this point are not replayed to pages.
  host.set_line_observer([hub = impl->hub](const std::string& line) {
    auto parsed = shell::Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("event")) hub->broadcast(line);
  });
  Impl* raw = impl.get();
  // Spawned before the thread starts, as `run` returns at once when there is no work. The raw
  // pointer stays valid because the destructor joins the thread before `Impl` is freed.
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

unsigned short PageServer::port() const { return impl_->port; }
const std::string& PageServer::token() const { return impl_->token; }
std::string PageServer::url() const {
  // The token goes in the fragment, which browsers do not send with the page request.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/index.html#token=" + impl_->token;
}

}  // namespace test_host
