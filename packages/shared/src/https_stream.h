// The connection layer under the HTTP client and the live channel: resolve, connect (plain only
// to loopback addresses), TLS handshake with peer and host name verification. Internal to
// qor_shared; callers see `https::Client` and `sync_client`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <variant>

#include "base/result.h"
#include "https.h"

namespace qor_shared::https {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class Connection {
 public:
  explicit Connection(PlainStream s) : stream_(std::move(s)) {}
  explicit Connection(TlsStream s) : stream_(std::move(s)) {}
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  std::variant<PlainStream, TlsStream>& stream() { return stream_; }
  PlainStream& lowest() {
    if (auto* p = std::get_if<PlainStream>(&stream_)) return *p;
    return boost::beast::get_lowest_layer(std::get<TlsStream>(stream_));
  }

 private:
  std::variant<PlainStream, TlsStream> stream_;
};

// Opens a connection to `url`'s host and port by `deadline`; TLS for https and wss. The error
// text is one line ("connect to HOST:PORT: Connection refused", "connect timed out", ...).
boost::asio::awaitable<base::Result<Connection>> connect(const Url& url, boost::asio::ssl::context* tls,
                                                         std::chrono::steady_clock::time_point deadline);

}  // namespace qor_shared::https
