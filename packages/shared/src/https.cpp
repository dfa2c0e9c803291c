#include "https.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>

#include "https_stream.h"

namespace qor_shared::https {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Beast reads a body at most as much at a time as its buffer holds beyond what is kept, and the
// parser empties the buffer after every read: left at the size the head needed, a pull page of a
// few hundred KiB takes hundreds of reads.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// How long an answer may still take to arrive after the server stopped reading the request.
constexpr auto kAnswerAfterFailedWrite = std::chrono::seconds(2);

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> tls_context(std::string_view roots_pem) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
      return base::fail("TLS versions refused");
    }
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Only the given roots: the store starts empty and the system's default paths are never loaded.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return base::fail("out of memory");
    BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
    std::size_t added = 0;
    while (bio != nullptr) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    if (bio) BIO_free(bio);
    ERR_clear_error();  // the loop ends on the "no start line" of the end of input
    SSL_CTX_set_cert_store(native, store);
    if (added == 0) return base::fail("no root certificates");
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

base::Result<std::shared_ptr<asio::ssl::context>> tls_context() { return tls_context(builtin_roots_pem()); }

std::string Url::authority() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<Url> parse_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return base::fail("URL holds white space, a control or a non-ASCII character");
  }
  if (text.find('#') != std::string_view::npos) return base::fail("URL holds a fragment");
  Url url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return base::fail("URL has no scheme");
  url.scheme = std::string(text.substr(0, sep));
  std::string default_port;
  if (url.scheme == "http" || url.scheme == "ws") {
    default_port = "80";
  } else if (url.scheme == "https" || url.scheme == "wss") {
    default_port = "443";
  } else {
    return base::fail("unsupported URL scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  const auto end = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return base::fail("URL holds user information");
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("URL has an unclosed IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return base::fail("URL has text after its IPv6 address");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(url.host, ec);
    if (ec) return base::fail("URL has an invalid IPv6 address");
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return base::fail("URL has no host");
  if (port.empty()) {
    url.port = default_port;
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::fail("URL has an invalid port");
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return base::fail("URL has an invalid port");
    url.port = std::to_string(n);
  }
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  return url;
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  if (auto v4 = asio::ip::make_address_v4(lower, ec); !ec) return v4.is_loopback();
  if (auto v6 = asio::ip::make_address_v6(lower, ec); !ec) return v6 == asio::ip::address_v6::loopback();
  return false;
}

asio::awaitable<base::Result<Connection>> connect(const Url& url, asio::ssl::context* tls, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (!url.tls() && !is_loopback_host(url.host)) {
    co_return base::fail("refusing an unencrypted connection to " + url.host +
                         ": only this machine may be reached without TLS");
  }
  if (url.tls() && tls == nullptr) co_return base::fail("no TLS configuration");

  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto resolved = co_await (resolver.async_resolve(url.host, url.port, kTuple) || timer.async_wait(kTuple));
  if (resolved.index() == 1) co_return base::fail("connect to " + url.authority() + " timed out");
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) co_return base::fail("could not resolve " + url.host + ": " + rec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    // A name that resolves away from this machine never gets a plain connection.
    if (!url.tls() && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return base::fail("no usable address for " + url.host);

  PlainStream stream(ex);
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (cec == beast::error::timeout) co_return base::fail("connect to " + url.authority() + " timed out");
  if (cec) co_return base::fail("connect to " + url.authority() + ": " + cec.message());
  // Requests are small and answered at once: no waiting for more bytes to fill a segment.
  boost::system::error_code nodelay_ec;
  stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
  if (!url.tls()) {
    stream.expires_never();
    co_return Connection(std::move(stream));
  }

  TlsStream secure(std::move(stream), *tls);
  SSL* ssl = secure.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(url.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) co_return base::fail("TLS set-up failed");
  } else {
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) != 1) {
      co_return base::fail("TLS set-up failed");
    }
  }
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec == beast::error::timeout) co_return base::fail("TLS handshake with " + url.authority() + " timed out");
  if (hec) co_return base::fail("TLS handshake with " + url.authority() + ": " + hec.message());
  beast::get_lowest_layer(secure).expires_never();
  co_return Connection(std::move(secure));
}

namespace {

// Idle keep-alive connections live in a service of the execution context they were made on:
// the context closes them when it shuts down, while its socket services still exist, so no
// connection outlives the loop that owns its socket. Keyed by client, so a client never takes a
// connection that another client (with other trusted roots) opened.
class IdleConnections : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit IdleConnections(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::optional<Connection> take(std::uint64_t client, const std::string& key, const asio::any_io_executor& executor,
                                 Clock::duration lifetime) {
    std::vector<Idle> expired;  // closed outside the lock
    std::optional<Connection> found;
    {
      std::lock_guard lock(mutex_);
      auto& list = idle_[{client, key}];
      const auto now = Clock::now();
      for (auto it = list.begin(); it != list.end();) {
        if (now - it->since >= lifetime) {
          expired.push_back(std::move(*it));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->executor == executor) {
          found.emplace(std::move(*it->connection));
          list.erase(std::next(it).base());
          break;
        }
      }
    }
    return found;
  }

  void put(std::uint64_t client, const std::string& key, Connection connection, const asio::any_io_executor& executor,
           std::size_t max_per_host) {
    std::lock_guard lock(mutex_);
    auto& list = idle_[{client, key}];
    if (list.size() < max_per_host) {
      list.push_back({std::make_unique<Connection>(std::move(connection)), executor, Clock::now()});
    }
  }

 private:
  void shutdown() override {
    std::map<std::pair<std::uint64_t, std::string>, std::vector<Idle>> doomed;
    {
      std::lock_guard lock(mutex_);
      doomed.swap(idle_);
    }
  }

  struct Idle {
    std::unique_ptr<Connection> connection;
    asio::any_io_executor executor;  // a connection is reused only on the executor it was made on
    Clock::time_point since;
  };
  std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::string>, std::vector<Idle>> idle_;
};

asio::execution_context::id IdleConnections::id;

IdleConnections& idle_connections(const asio::any_io_executor& executor) {
  return asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
}

std::atomic<std::uint64_t> next_client_id{1};

}  // namespace

struct Client::Pool {
  std::uint64_t id = next_client_id.fetch_add(1);
};

Client::Client(std::shared_ptr<asio::ssl::context> tls, Options options)
    : tls_(std::move(tls)), options_(options), pool_(std::make_unique<Pool>()) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::create(Options options) {
  auto tls = tls_context();
  if (!tls) return base::fail(tls.error());
  return create_with(std::move(*tls), options);
}

std::shared_ptr<Client> Client::create_with(std::shared_ptr<asio::ssl::context> tls, Options options) {
  return std::shared_ptr<Client>(new Client(std::move(tls), options));
}

namespace {

template <class F>
auto with_stream(Connection& c, F&& f) {
  return std::visit([&](auto& s) { return f(s); }, c.stream());
}

// What one exchange needs; it outlives the exchange (the caller awaits it).
struct Exchange {
  const Url& url;
  asio::ssl::context* tls;
  http::request<http::string_body>& req;
  const ReadBodyPolicy& read_body;
  std::uint64_t body_limit;
  Clock::time_point deadline;
  Clock::time_point connect_deadline;
  const std::string& key;
  std::uint64_t pool;
  asio::any_io_executor caller;  // kept connections are filed under the caller's executor
  const Options& options;
};

// One request and its answer, on the connection's own strand: the kept connection `kept`, or a
// new one when it is empty. Empty when a kept connection turns out closed before any answer
// byte: the caller then tries a fresh one.
asio::awaitable<std::optional<base::Result<Response>>> exchange(const Exchange& x, std::optional<Connection> kept) {
  const bool reused = kept.has_value();
  const std::string where = x.url.authority();
  std::optional<Connection> conn = std::move(kept);
  if (!conn) {
    auto opened = co_await connect(x.url, x.tls, x.connect_deadline);
    if (!opened) co_return base::fail(opened.error());
    conn.emplace(std::move(*opened));
  }
  conn->lowest().expires_at(x.deadline);

  auto [wec, written] = co_await with_stream(*conn, [&](auto& s) { return http::async_write(s, x.req, kTuple); });
  if (wec == beast::error::timeout) co_return base::fail("request to " + where + " timed out");
  // A server may answer (a 413, say) and close before it has read the whole body: the write
  // then fails, but the answer may already be here. Read it before giving up.
  const bool cut_short = static_cast<bool>(wec);
  if (cut_short) conn->lowest().expires_at(std::min(x.deadline, Clock::now() + kAnswerAfterFailedWrite));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(x.body_limit);
  auto [hec, head_bytes] =
      co_await with_stream(*conn, [&](auto& s) { return http::async_read_header(s, buffer, parser, kTuple); });
  if (hec == http::error::body_limit) {
    // The head announced more than we read: its status stands, the body stays unread.
    Response response;
    response.status = parser.get().result_int();
    response.body =
        base::fail("the answer from " + where + " is larger than " + std::to_string(x.body_limit >> 20) + " MiB");
    response.body_too_large = true;
    co_return response;
  }
  if (hec) {
    const bool closed = hec == http::error::end_of_stream || hec == asio::error::eof ||
                        hec == asio::error::connection_reset || hec == asio::error::broken_pipe ||
                        (cut_short && hec == beast::error::timeout);
    if (reused && closed && head_bytes == 0) co_return std::nullopt;
    if (cut_short) co_return base::fail("sending the request to " + where + " failed: " + wec.message());
    if (hec == beast::error::timeout) co_return base::fail("request to " + where + " timed out");
    co_return base::fail("reading the answer from " + where + " failed: " + hec.message());
  }
  Response response;
  response.status = parser.get().result_int();
  if (x.read_body && !x.read_body(response.status)) {
    response.body = base::fail("body not read");
    co_return response;  // the connection closes with `conn`
  }
  buffer.reserve(kBodyReadBytes);
  auto [bec, body_bytes] =
      co_await with_stream(*conn, [&](auto& s) { return http::async_read(s, buffer, parser, kTuple); });
  if (bec) {
    response.body_too_large = bec == http::error::body_limit;
    response.body =
        base::fail(bec == beast::error::timeout ? "request to " + where + " timed out"
                   : response.body_too_large
                       ? "the answer from " + where + " is larger than " + std::to_string(x.body_limit >> 20) + " MiB"
                       : "reading the answer body from " + where + " failed: " + bec.message());
    co_return response;
  }
  const bool keep = !cut_short && parser.get().keep_alive() && buffer.size() == 0;
  response.body = std::move(parser.get().body());
  if (keep) {
    conn->lowest().expires_never();
    idle_connections(x.caller).put(x.pool, x.key, std::move(*conn), x.caller, x.options.max_idle_per_host);
  }
  co_return response;
}

}  // namespace

asio::awaitable<base::Result<Response>> Client::send(Request request, ReadBodyPolicy read_body) {
  auto url = parse_url(request.url);
  if (!url) co_return base::fail(url.error().context("invalid URL"));
  if (url->scheme != "http" && url->scheme != "https") co_return base::fail("invalid URL: not an http or https URL");
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) co_return base::fail("unsupported method");

  http::request<http::string_body> req{verb, url->target, 11};
  req.set(http::field::host, url->authority());
  req.set(http::field::accept, "*/*");
  for (auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) {
    req.body() = std::move(*request.body);
    req.prepare_payload();
  } else if (verb == http::verb::post || verb == http::verb::put) {
    req.content_length(0);
  }
  req.keep_alive(true);
  const std::uint64_t body_limit =
      request.body_limit ? std::min(*request.body_limit, options_.body_limit) : options_.body_limit;

  const auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  const auto deadline = start + options_.total_timeout;
  const std::string key = url->scheme + "://" + url->authority();
  const Exchange x{
      *url, tls_.get(), req,      read_body, body_limit, deadline, std::min(deadline, start + options_.connect_timeout),
      key,  pool_->id,  executor, options_};

  // A kept connection may have been closed by the server meanwhile; such a failure before any
  // answer byte arrived is tried once more on a fresh connection, when the request may be repeated.
  const bool repeatable = request.repeatable || verb == http::verb::get || verb == http::verb::head;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A request that must not be sent twice never goes out on a connection that may be stale.
    std::optional<Connection> kept =
        attempt == 0 && repeatable ? idle_connections(executor).take(pool_->id, key, executor, options_.idle_lifetime)
                                   : std::nullopt;
    // A kept connection goes on with the strand it was made on; a new one gets its own.
    auto strand = kept ? kept->executor() : make_connection_strand(executor);
    auto work = exchange(x, std::move(kept));
    auto exchanged = on_strand(strand, std::move(work));
    auto answer = co_await std::move(exchanged);
    if (answer) co_return std::move(*answer);
  }
  co_return base::fail("the connection to " + url->authority() + " was closed before an answer");
}

}  // namespace qor_shared::https
