// TLS of the HTTPS client against a local TLS server whose certificate the test makes: trusted
// only when its root is the one given, never through the system's trust settings, and only for
// the name it was made for.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "https.h"
#include "tests/support/sync_fake_server.h"
#include "tests/support/test_cert.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using qor_shared::https::Client;
using qor_shared::https::Response;

using test_support::make_cert;
using test_support::TestCert;

// Answers every request on 127.0.0.1 with 200 and a small JSON body, over TLS.
class TlsServer {
 public:
  // The order matters: the port is known only after the bind, and accept_loop must be queued
  // before the thread starts, because run() returns at once when the io_context has no work.
  explicit TlsServer(const TestCert& cert) : ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
    ssl_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ssl_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, so several servers can run side by side, as in the
    // root and name test.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although an accept is still pending. The join must follow, as
  // destroying a joinable std::thread ends the process.
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  // Only the name in the URL changes with host; the listener stays the same. That lets a test vary
  // the name the client checks against the certificate.
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/v1/ping";
  }

 private:
  asio::awaitable<void> accept_loop() {
    // Serves at most 100 connections. Each gets its own coroutine, so a slow or failed handshake
    // does not hold up the next accept.
    for (int n = 0; n < 100; ++n) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ssl_);
    // Set once, so the five seconds cover handshake, read and write together, and a silent client
    // cannot keep the coroutine waiting for ever.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that refuses the certificate breaks off here. That is an expected outcome in these
    // tests, so the connection is dropped without a report.
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = R"({"ok":true})";
    res.prepare_payload();
    // One request per connection: the coroutine ends after the write, and the stream closes with
    // it.
    res.keep_alive(false);
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }

  // Must stay declared before acceptor_, which is built from it; members are initialised in the
  // order of their declaration.
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Joins two kinds of failure into one result: the request's own error, and a run that yielded no
// result, reported as "did not finish".
base::Result<Response> get(Client& client, const std::string& url) {
  auto r = sync_fake::run_co<base::Result<Response>>([&] { return client.send({"GET", url, {}, std::nullopt}); });
  return r ? *r : base::fail("did not finish");
}

TEST(HttpsTls, CompiledInRootsOnly) {
  // Every root of the system's bundle at build time (142 on Debian 12, 148 on Debian 13).
  if (MORVIK_ROOT_FILE_COUNT > 0) EXPECT_EQ(qor_shared::https::builtin_roots_count(), std::size_t{MORVIK_ROOT_FILE_COUNT});
  // Also guards builds where MORVIK_ROOT_FILE_COUNT is 0 and the exact comparison above is
  // skipped.
  EXPECT_GT(qor_shared::https::builtin_roots_count(), 100u);
  auto builtin = qor_shared::https::tls_context();
  ASSERT_TRUE(builtin) << builtin.error().message();
  // Text without a certificate must give an error, not a context that holds no roots.
  EXPECT_FALSE(qor_shared::https::tls_context("not a certificate"));
}

TEST(HttpsTls, TrustsOnlyTheGivenRootAndName) {
  const auto cert = make_cert("IP:127.0.0.1,DNS:localhost");
  TlsServer server(cert);

  // The same PEM is handed to the server and to the client as root, so the certificate vouches for
  // itself and no separate authority is needed.
  auto roots = qor_shared::https::tls_context(cert.cert_pem);
  ASSERT_TRUE(roots) << roots.error().message();
  auto trusting = Client::create_with(*roots);
  // One name of each kind in the certificate: an IP entry and a DNS entry.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto ok = get(*trusting, server.url(host));
    ASSERT_TRUE(ok) << host << ": " << ok.error().message();
    EXPECT_EQ(ok->status, 200u);
    EXPECT_EQ(ok->body.value_or(""), R"({"ok":true})");
  }

  // The public roots do not vouch for it, whatever the machine's trust settings hold.
  auto public_only = Client::create();
  ASSERT_TRUE(public_only);
  auto refused = get(**public_only, server.url());
  ASSERT_FALSE(refused);
  // Looking for the handshake in the message keeps a refused connection or a timeout from passing
  // as a refused certificate.
  EXPECT_NE(refused.error().message().find("TLS handshake"), std::string::npos) << refused.error().message();

  // A certificate for another name is refused even under its own root.
  const auto other = make_cert("DNS:other.example");
  TlsServer wrong_name(other);
  auto other_roots = qor_shared::https::tls_context(other.cert_pem);
  ASSERT_TRUE(other_roots);
  auto mismatch = get(*Client::create_with(*other_roots), wrong_name.url());
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("TLS handshake"), std::string::npos) << mismatch.error().message();
}

TEST(HttpsUrl, ParseTable) {
  struct Case {
    const char* in;
    const char* authority;  // empty: refused
    const char* target;
  };
  const Case cases[] = {
      {"https://sync.example.org", "sync.example.org:443", "/"},
      {"http://127.0.0.1:8080/v1/x?since=1", "127.0.0.1:8080", "/v1/x?since=1"},
      {"wss://h/base?q", "h:443", "/base?q"},
      {"http://[::1]:9/p", "[::1]:9", "/p"},
      {"https://h?x=1", "h:443", "/?x=1"},
      {"https://user@h/", "", ""},
      {"https://h/#frag", "", ""},
      {"https://h:0/", "", ""},
      {"https://h:65536/", "", ""},
      {"https://h:12a/", "", ""},
      {"https:///p", "", ""},
      {"https://h /p", "", ""},
      {"https://h/\r\nX: y", "", ""},
      {"gopher://h/", "", ""},
      {"https://[::1/", "", ""},
  };
  for (const auto& c : cases) {
    auto url = qor_shared::https::parse_url(c.in);
    if (std::string(c.authority).empty()) {
      EXPECT_FALSE(url) << c.in;
    } else {
      ASSERT_TRUE(url) << c.in << ": " << url.error().message();
      EXPECT_EQ(url->authority(), c.authority) << c.in;
      EXPECT_EQ(url->target, c.target) << c.in;
    }
  }
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1"}) {
    EXPECT_TRUE(qor_shared::https::is_loopback_host(host)) << host;
  }
  for (const char* host : {"localhost.example", "128.0.0.1", "::2", "0.0.0.0", "127.0.0.1.example", ""}) {
    EXPECT_FALSE(qor_shared::https::is_loopback_host(host)) << host;
  }
}

}  // namespace
