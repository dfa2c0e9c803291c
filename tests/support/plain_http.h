// A plain HTTP/1.1 and WebSocket client for tests that talk to a server on this machine.
// Each call opens its own connection, bounded by a time-out; nothing here is shared, so
// separate calls may run on separate threads.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace test_support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Answer {
  int status = 0;  // 0: no answer (connection failed); the error is in `body`
  std::string body;
  std::map<std::string, std::string> headers;
};

// "http://HOST:PORT" into host and port.
inline std::pair<std::string, std::string> host_port(const std::string& base) {
  std::string rest = base.substr(base.find("://") + 3);
  const auto colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

inline Answer request(const std::string& base, const std::string& method, const std::string& target,
                      const std::optional<std::string>& body = std::nullopt,
                      const std::map<std::string, std::string>& headers = {},
                      std::chrono::seconds timeout = std::chrono::seconds(30)) {
  Answer answer;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    auto [host, port] = host_port(base);
    tcp::resolver resolver(ioc);
    stream.expires_after(timeout);
    stream.connect(resolver.resolve(host, port));
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, host);
    for (const auto& [k, v] : headers) req.set(k, v);
    if (body) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = *body;
    }
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(256u << 20);
    bhttp::read(stream, buffer, parser);
    auto res = parser.release();
    answer.status = static_cast<int>(res.result_int());
    answer.body = res.body();
    for (const auto& field : res) answer.headers[std::string(field.name_string())] = std::string(field.value());
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception& e) {
    answer.status = 0;
    answer.body = e.what();
  }
  return answer;
}

// One kept-alive connection for many requests (reconnecting after a failure), for load tests.
// Socket time-outs bound every blocking read and write.
class Connection {
 public:
  explicit Connection(std::string base, std::chrono::seconds timeout = std::chrono::seconds(30))
      : base_(std::move(base)), timeout_(timeout) {}

  Answer request(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                 const std::map<std::string, std::string>& headers) {
    Answer answer;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!stream_) open();
        bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
        req.set(bhttp::field::host, host_);
        req.keep_alive(true);
        for (const auto& [k, v] : headers) req.set(k, v);
        if (body) {
          req.set(bhttp::field::content_type, "application/json");
          req.body() = *body;
        }
        req.prepare_payload();
        bhttp::write(*stream_, req);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(256u << 20);
        bhttp::read(*stream_, buffer_, parser);
        auto res = parser.release();
        answer.status = static_cast<int>(res.result_int());
        answer.body = res.body();
        if (!res.keep_alive()) stream_.reset();
        return answer;
      } catch (const std::exception& e) {
        stream_.reset();
        buffer_.clear();
        answer.status = 0;
        answer.body = e.what();
      }
    }
    return answer;
  }

 private:
  void open() {
    auto [host, port] = host_port(base_);
    host_ = host;
    tcp::resolver resolver(ioc_);
    stream_.emplace(ioc_);
    asio::connect(*stream_, resolver.resolve(host, port));
    timeval tv{static_cast<time_t>(timeout_.count()), 0};
    ::setsockopt(stream_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(stream_->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  std::string base_;
  std::chrono::seconds timeout_;
  std::string host_;
  asio::io_context ioc_;
  std::optional<tcp::socket> stream_;
  beast::flat_buffer buffer_;
};

// A request as it goes on the wire.
inline std::string wire(const std::string& base, const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt,
                        const std::map<std::string, std::string>& headers = {}) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, host_port(base).first);
  for (const auto& [k, v] : headers) req.set(k, v);
  if (body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *body;
  }
  req.prepare_payload();
  std::ostringstream out;
  out << req;
  return out.str();
}

// A connected socket, its local address bound to `source` when given (on Linux every
// 127.x.y.z address is this machine), with time-outs on every read and write.
inline std::unique_ptr<tcp::socket> open_socket(asio::io_context& ioc, const std::string& base,
                                                const std::string& source, std::chrono::seconds timeout) {
  auto [host, port] = host_port(base);
  auto socket = std::make_unique<tcp::socket>(ioc);
  const tcp::endpoint remote(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port)));
  socket->open(remote.protocol());
  if (!source.empty()) socket->bind(tcp::endpoint(asio::ip::make_address(source), 0));
  socket->connect(remote);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return socket;
}

// Writes `bytes` whole before reading anything, as simple clients do, then reads one answer.
inline Answer send_whole(const std::string& base, const std::string& bytes, const std::string& source = "",
                         std::chrono::seconds timeout = std::chrono::seconds(30)) {
  Answer answer;
  try {
    asio::io_context ioc;
    auto socket = open_socket(ioc, base, source, timeout);
    asio::write(*socket, asio::buffer(bytes));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    bhttp::read(*socket, buffer, parser);
    auto res = parser.release();
    answer.status = static_cast<int>(res.result_int());
    answer.body = res.body();
    for (const auto& field : res) answer.headers[std::string(field.name_string())] = std::string(field.value());
  } catch (const std::exception& e) {
    answer.status = 0;
    answer.body = e.what();
  }
  return answer;
}

inline std::map<std::string, std::string> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// One WebSocket connection. `connect` answers 101 on success, or the HTTP status of a refused
// upgrade (0 for a connection failure).
class LiveClient {
 public:
  int connect(const std::string& base, const std::string& token,
              std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto [host, port] = host_port(base);
    try {
      tcp::resolver resolver(ioc_);
      beast::get_lowest_layer(ws_).expires_after(timeout);
      beast::get_lowest_layer(ws_).connect(resolver.resolve(host, port));
      ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
      }));
      websocket::response_type res;
      beast::error_code ec;
      ws_.handshake(res, host + ":" + port, "/v1/sync/live", ec);
      if (ec) return static_cast<int>(res.result_int());
      // The limit was for connecting; reads have their own.
      beast::get_lowest_layer(ws_).expires_never();
      return 101;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // The next text message, or nullopt when the connection ended or `timeout` passed.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 1000; ++i) {
      beast::flat_buffer buffer;
      std::optional<beast::error_code> result;
      ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
      ioc_.restart();
      ioc_.run_until(deadline);
      if (!result) {
        // Timed out: abandon the connection (a pending read cannot be taken back).
        beast::get_lowest_layer(ws_).cancel();
        ioc_.restart();
        ioc_.run_for(std::chrono::seconds(1));
        last_error_ = "timed out";
        return std::nullopt;
      }
      if (*result) {
        closed_ = *result == websocket::error::closed;
        last_error_ = result->message();
        return std::nullopt;
      }
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
    return std::nullopt;
  }

  // Why the last read gave nothing.
  const std::string& last_error() const { return last_error_; }

  // True when the last failed read was the server's close.
  bool closed_by_server() const { return closed_; }

  // Sends a ping without reading anything.
  bool ping() {
    beast::error_code ec;
    ws_.ping({}, ec);
    return !ec;
  }

  void close() {
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(2));
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  bool closed_ = false;
  std::string last_error_;
};

}  // namespace test_support::http
