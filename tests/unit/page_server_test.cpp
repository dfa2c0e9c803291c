// The embedded front end and the test host's page server: files, headers, the WebSocket
// bridge and its token.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <regex>

#include "shell/assets.h"
#include "tests/host/serve.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(EmbeddedAssets, PageAndEveryFileItNamesAreServedWithTheirTypes) {
  auto paths = shell::embedded_asset_paths();
  // The order is part of what the path list promises, so a new asset has to keep it sorted.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  auto index = shell::find_embedded_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  std::string page(index->data);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Quenlow Notes</title>"), std::string::npos);
  EXPECT_NE(page.find("class=\"bg-gray-100 dark:bg-gray-900\""), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\">"), std::string::npos);

  // The delimiter "re" is needed because the pattern itself holds a parenthesis followed by a
  // quote, which would end a plain raw string. The group captures references that start with a
  // slash and leaves the rest alone.
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it) {
    std::string path = (*it)[1];
    auto asset = shell::find_embedded_asset(path);
    // A page that names a file missing from the embedded set stops the test here, before the asset
    // is read.
    ASSERT_TRUE(asset) << path;
    EXPECT_FALSE(asset->data.empty()) << path;
    if (path.ends_with(".js")) EXPECT_EQ(asset->mime_type, "text/javascript");
    if (path.ends_with(".css")) EXPECT_EQ(asset->mime_type, "text/css");
    if (path.ends_with(".svg")) EXPECT_EQ(asset->mime_type, "image/svg+xml");
  }
  // The lookup is by exact path: no default page, no trailing slash, no missing leading slash and
  // no resolving of "..". The root path is missing at this level, though the page server answers
  // it with the index page.
  for (auto missing : {"/", "", "/missing.js", "/index.html/", "index.html", "/../index.html"}) {
    EXPECT_FALSE(shell::find_embedded_asset(missing)) << missing;
  }
}

TEST(EmbeddedAssets, PolicySourcesAreAddedToTheirDirective) {
  struct Case {
    const char* policy;
    const char* expected;
  };
  // The four cases are a directive that exists and gains the source at its end, one that is absent
  // and is appended, untidy input whose stray spaces and empty parts are dropped while the order
  // stays, and an empty policy, which yields the new directive alone.
  for (const auto& c : {
           Case{"default-src 'self'; connect-src 'self' morvik:",
                "default-src 'self'; connect-src 'self' morvik: ws://h"},
           Case{"default-src 'self'", "default-src 'self'; connect-src ws://h"},
           Case{" connect-src 'self' ;; img-src data: ", "connect-src 'self' ws://h; img-src data:"},
           Case{"", "connect-src ws://h"},
       }) {
    EXPECT_EQ(shell::add_policy_source(c.policy, "connect-src", "ws://h"), c.expected) << c.policy;
  }
  auto headers = shell::response_headers(shell::find_embedded_asset("/index.html"), "default-src 'self'");
  // Name and value are compared together and exactly, so a header with another letter case or a
  // missing charset counts as absent. The asset's own type is plain "text/html"; the charset is
  // added in the headers.
  auto has = [&](const std::string& name, const std::string& value) {
    return std::find(headers.begin(), headers.end(), std::pair{name, value}) != headers.end();
  };
  EXPECT_TRUE(has("Content-Type", "text/html; charset=utf-8"));
  EXPECT_TRUE(has("Content-Security-Policy", "default-src 'self'"));
  EXPECT_TRUE(has("X-Content-Type-Options", "nosniff"));
}

// Runs a real host and a page server on a local port, and talks to them over blocking sockets.
// That is why io_ is never run: each connect, read and write finishes before it returns.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host::Options options;
    options.data_dir = dir_.path();
    auto host = test_host::Host::start(options);
    ASSERT_TRUE(host) << host.error().full();
    host_ = std::move(*host);
    // Port 0 lets the system pick a free port, so tests can run side by side. The number is read
    // back with port().
    auto server = test_host::PageServer::start(*host_, 0);
    ASSERT_TRUE(server) << server.error().full();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server was started on the host by reference, so it has to go first. If SetUp stopped
    // early these pointers are null and reset does nothing.
    server_.reset();
    host_.reset();
  }

  // The port belongs to the name: the server compares the whole Host value, and a Host without the
  // port is among the refused cases below.
  std::string own_host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Each call opens its own connection and sends one HTTP/1.1 request, which is what the 11 stands
  // for. The connection goes to the real server whatever Host is claimed, so a test can lie in the
  // headers alone.
  http::response<http::string_body> get(const std::string& target, std::optional<std::string> host = std::nullopt,
                                        std::optional<std::string> origin = std::nullopt) {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host.value_or(own_host()));
    if (origin) req.set(http::field::origin, *origin);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }

  // A WebSocket to /bridge with this token; throws when the handshake is refused.
  // A WebSocket to /bridge with this token, sent as from this Host and Origin (by default the
  // server's own; an empty Origin sends none); throws when the handshake is refused.
  std::unique_ptr<websocket::stream<tcp::socket>> connect(const std::string& token,
                                                          std::optional<std::string> host = std::nullopt,
                                                          std::optional<std::string> origin = std::nullopt) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    // Three inputs are told apart: no value means the server's own origin, an empty string means
    // no Origin header, and other text is sent as it is.
    const std::string sent_origin = origin.value_or("http://" + own_host());
    // The decorator is kept in the stream, which outlives this function, so it captures the origin
    // by value. A reference to the local would dangle.
    ws->set_option(websocket::stream_base::decorator([sent_origin](websocket::request_type& req) {
      if (!sent_origin.empty()) req.set(http::field::origin, sent_origin);
    }));
    // This overload reports failure by throwing boost::system::system_error, which the refusal
    // tests expect.
    ws->handshake(host.value_or(own_host()), "/bridge?token=" + token);
    return ws;
  }

  static shell::Json read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return shell::Json::parse(beast::buffers_to_string(buffer.data()));
  }

  // Sends one request and reads frames up to its answer (start-up events may come first).
  static shell::Json call(websocket::stream<tcp::socket>& ws, const std::string& request) {
    ws.text(true);
    ws.write(asio::buffer(request));
    // The bound ends the loop with null if the server sends nothing but events. Frames are told
    // apart by the "event" key and the id is not compared, so a socket should have one request
    // open at a time.
    for (int frames = 0; frames < 20; ++frames) {
      auto msg = read(ws);
      if (!msg.contains("event")) return msg;
    }
    return nullptr;
  }

  // Declared first and so destroyed last, when the host that has its files open in the folder is
  // gone.
  test_support::TempDir dir_;
  asio::io_context io_;
  std::unique_ptr<test_host::Host> host_;
  std::unique_ptr<test_host::PageServer> server_;
};

TEST_F(PageServerTest, ServesThePageWithItsPolicyAndAnswers404ForUnknownFiles) {
  // The token stands after the "#", a part browsers keep to themselves and do not send in the
  // request. Its 48 hex digits are 24 bytes.
  EXPECT_TRUE(
      std::regex_match(server_->url(), std::regex(R"(http://127\.0\.0\.1:\d+/index\.html#token=[0-9a-f]{48})")));
  // The root path and a query string must both lead to the same page with the same policy.
  for (const char* target : {"/", "/index.html", "/index.html?x=1"}) {
    auto res = get(target);
    EXPECT_EQ(res.result(), http::status::ok) << target;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(res.body().find("<div id=\"root\">"), std::string::npos);
    std::string policy(res["Content-Security-Policy"]);
    EXPECT_NE(policy.find("script-src 'self' morvik:"), std::string::npos) << policy;
    // The port is known only once the server runs, so this source has to be added to the policy at
    // run time.
    EXPECT_NE(policy.find("ws://127.0.0.1:" + std::to_string(server_->port())), std::string::npos) << policy;
    // No frames, plug-ins, base rewriting or form posts: nothing may embed or carry the page off.
    for (const char* directive :
         {"frame-src 'none'", "child-src 'none'", "object-src 'none'", "base-uri 'self'", "form-action 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    }
  }
  EXPECT_EQ(get("/nothing-here.js").result(), http::status::not_found);
}

TEST_F(PageServerTest, PagesAndBridgeAnswerOnlyTheirOwnHostAndOrigin) {
  // A page elsewhere that rebinds its name to 127.0.0.1 sends its own Host and Origin.
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    std::optional<std::string> origin;
  };
  // Each entry is wrong in one way. Adding "0" to the port, 8123 becoming 81230, catches a check
  // that compares just the beginning; the https origin differs in its scheme alone; "null" is what
  // browsers send for a page without an origin of its own.
  const std::vector<Case> refused = {
      {"evil.example:" + port, std::nullopt},
      {"localhost:" + port, std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:" + port + "0", std::nullopt},
      {own_host(), std::string("http://evil.example:") + port},
      {own_host(), std::string("null")},
      {own_host(), std::string("https://127.0.0.1:") + port},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(get("/index.html", c.host, c.origin).result(), http::status::forbidden)
        << c.host << " " << c.origin.value_or("-");
    // The token is right each time, so the refusal can come from Host or Origin alone. Where a
    // case names no origin, the server's own is sent, which leaves the Host as the one thing
    // wrong.
    EXPECT_THROW(connect(server_->token(), c.host, c.origin.value_or("http://" + own_host())),
                 boost::system::system_error)
        << c.host << " " << c.origin.value_or("-");
  }
  // The bridge needs an Origin; a plain page request (a navigation) may come without one.
  EXPECT_THROW(connect(server_->token(), own_host(), ""), boost::system::system_error);
  EXPECT_EQ(get("/index.html").result(), http::status::ok);
  EXPECT_EQ(get("/index.html", own_host(), "http://" + own_host()).result(), http::status::ok);
  // After the refusals a proper client is still let in and answered.
  auto ws = connect(server_->token());
  EXPECT_EQ(call(*ws, R"({"id":1,"cmd":"plugin:app|version"})")["ok"], "0.2.5");
}

TEST_F(PageServerTest, BridgeRefusesAWrongTokenAndAnswersWithTheRightOne) {
  // Besides an empty and an unrelated token, the right one is tried with its first digit gone (47
  // digits) and with one added (49), so a partial match is not enough.
  for (const std::string& bad :
       std::vector<std::string>{"", "wrong", server_->token().substr(1), server_->token() + "0"}) {
    EXPECT_THROW(connect(bad), boost::system::system_error) << "token '" << bad << "'";
  }
  auto ws = connect(server_->token());
  EXPECT_EQ(call(*ws, R"({"id":1,"cmd":"plugin:app|version","args":{}})"),
            shell::Json::parse(R"({"id":1,"ok":"0.2.5"})"));
  // The id comes back as the kind of value it was sent as, a number above and a string here. A
  // failed command is still an answer, and the connection stays usable for the next call.
  EXPECT_EQ(call(*ws, R"({"id":"a","cmd":"no_such_command"})"),
            shell::Json::parse(R"({"id":"a","err":"Command no_such_command not found"})"));
  auto refused =
      call(*ws, R"({"id":2,"cmd":"plugin:sql|execute","args":{"db":"sqlite:local.db","query":"DELETE FROM blocks"}})");
  EXPECT_EQ(refused["id"], 2);
  EXPECT_TRUE(refused.contains("err")) << refused.dump();

  // Events reach every connected page (an answer on the second proves it is registered).
  auto second = connect(server_->token());
  EXPECT_EQ(call(*second, R"({"id":3,"cmd":"plugin:app|version"})")["ok"], "0.2.5");
  ASSERT_TRUE(host_->app().emit("sync-event", {{"type", "probe"}}));
  for (auto* page : {ws.get(), second.get()}) {
    bool seen = false;
    // Start-up events may arrive on the same socket first, so up to 20 frames are searched for the
    // probe. The defaults given to value() keep a frame without these keys from throwing.
    for (int frames = 0; frames < 20 && !seen; ++frames) {
      auto event = read(*page);
      seen = event.value("event", "") == "sync-event" && event["payload"].value("type", "") == "probe";
    }
    EXPECT_TRUE(seen);
  }
}

}  // namespace
