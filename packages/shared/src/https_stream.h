// The connection layer under the HTTP client and the live channel: resolve, connect (plain only
// to loopback addresses), TLS handshake with peer and host name verification. Internal to
// qor_shared; callers see `https::Client` and `sync_client`.
//
// Thread safety: a connection belongs to a strand of its own, made where it is made
// (`make_connection_strand`), and is connected, used and closed only by a coroutine running
// there (`on_strand`). The caller's executor may then be a pool of many threads: the stream's
// expiry closing the socket never runs beside the coroutine reading from it or destroying it.
// An idle connection (no operation pending) may be moved between threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  // The strand the connection was made on.
  boost::asio::any_io_executor executor() { return lowest().get_executor(); }

 private:
  std::variant<PlainStream, TlsStream> stream_;
};

// Opens a connection to `url`'s host and port by `deadline`; TLS for https and wss. Called from a
// coroutine on the strand made for it: its sockets and timers take that coroutine's executor.
// The error text is one line ("connect to HOST:PORT: Connection refused", "connect timed out", ...).
boost::asio::awaitable<base::Result<Connection>> connect(const Url& url, boost::asio::ssl::context* tls,
                                                         std::chrono::steady_clock::time_point deadline);

// A new strand for one connection, over the caller's executor (so a caller on a strand keeps its
// own order too: what runs on the new one also runs inside the caller's).
inline boost::asio::any_io_executor make_connection_strand(const boost::asio::any_io_executor& caller) {
  return boost::asio::make_strand(caller);
}

// Runs `work` to its end on `strand` and gives its result; a cancellation of the caller reaches
// `work` on `strand`. T must be default-constructible. The work is an awaitable made beforehand,
// never a lambda holding the connection: GCC 12 destroys such a temporary inside co_await twice.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  // co_spawn alone would forward the caller's cancellation to `strand` through a pointer into
  // the caller's slot, which may be gone by the time it arrives: this signal lives as long as
  // anything that may still emit it.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) {
    state.slot().assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(strand, std::move(work), token);
  co_return co_await std::move(spawned);
}

}  // namespace qor_shared::https
