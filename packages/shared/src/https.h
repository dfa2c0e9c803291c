// The HTTP/1.1 client of the sync and the self-update: plain TCP or TLS (1.2 and 1.3 by OpenSSL),
// on the Asio runtime with C++20 coroutines, no thread per request.
//
// TLS trusts exactly the public web roots compiled into the program (`builtin_roots_pem`), never
// the system's trust settings. Plain (unencrypted) connections are made only to this machine:
// a host named "localhost", an IPv4 address in 127.0.0.0/8 or ::1, and only to resolved addresses
// that are loopback addresses. Each request is bounded by a connect limit (TCP and TLS) and a
// total limit (from the start until the body has been read); answer heads and bodies are bounded
// in size. A `Client` keeps idle keep-alive connections for reuse; it is shared by reference
// counting and safe to use from several coroutines and threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qor_shared::https {

// The compiled-in root certificates (PEM), generated at build time from the Mozilla bundle.
std::string_view builtin_roots_pem();
std::size_t builtin_roots_count();

// A TLS client context allowing TLS 1.2 and 1.3 that trusts only the certificates in
// `roots_pem` (by default the compiled-in list). Fails when the TLS layer refuses the set-up or
// the list holds no certificate.
base::Result<std::shared_ptr<boost::asio::ssl::context>> tls_context(std::string_view roots_pem);
base::Result<std::shared_ptr<boost::asio::ssl::context>> tls_context();

// An absolute http(s) or ws(s) URL, split for connecting.
struct Url {
  std::string scheme;  // "http", "https", "ws" or "wss", lower case as written
  std::string host;    // without brackets for IPv6
  std::string port;    // decimal; the scheme's default when the URL names none
  std::string target;  // path and query, at least "/"
  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // "host:port", with brackets around an IPv6 host: the Host header and pool key.
  std::string authority() const;
};

// Parses scheme://host[:port][/path][?query]. Refuses user info, fragments, control characters,
// white space, an empty host and ports outside 1..65535.
base::Result<Url> parse_url(std::string_view text);

// True for "localhost" (any case), IPv4 literals in 127.0.0.0/8 and the IPv6 literal ::1.
bool is_loopback_host(std::string_view host);

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::uint64_t body_limit = 64ull << 20;
  // Idle keep-alive connections kept per host, and how long one may stay idle.
  std::size_t max_idle_per_host = 4;
  std::chrono::milliseconds idle_lifetime{30'000};
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in addition to Host and Accept
  std::optional<std::string> body;
  // Whether sending it twice does no harm. A kept connection that fails before any answer byte
  // arrived is retried on a fresh one only then; GET and HEAD always are.
  bool repeatable = false;
  // At most this many answer bytes are read for this request; never more than the client's own
  // limit.
  std::optional<std::uint64_t> body_limit;
};

struct Response {
  unsigned status = 0;
  // The body, or the reason it could not be read (also when the caller chose not to read it).
  base::Result<std::string> body = std::string();
  bool body_too_large = false;  // the body was over the client's limit and not read
};

// Decides from the status whether the body is read at all (an unread body closes the connection).
using ReadBodyPolicy = std::function<bool(unsigned status)>;

// The connected byte stream of one plain or TLS connection (see https.cpp). Move-only.
class Connection;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails only when the TLS context cannot be built.
  static base::Result<std::shared_ptr<Client>> create(Options options = {});
  static std::shared_ptr<Client> create_with(std::shared_ptr<boost::asio::ssl::context> tls, Options options = {});

  // One request. Fails (with a one-line description) when it cannot be sent or its head not
  // received: resolution, connection, TLS, a time-out, a reset, an answer too large. A failure
  // while reading the body is kept in `Response::body`.
  boost::asio::awaitable<base::Result<Response>> send(Request request, ReadBodyPolicy read_body = nullptr);

  const Options& options() const { return options_; }
  const std::shared_ptr<boost::asio::ssl::context>& tls() const { return tls_; }

  ~Client();

 private:
  Client(std::shared_ptr<boost::asio::ssl::context> tls, Options options);
  struct Pool;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace qor_shared::https
