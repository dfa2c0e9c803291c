// One pass and one request against servers that misbehave: a server that answers before it
// has read the request, one that never answers, one that names other versions, one that always
// has more, one whose pages are too large, and a live channel kept up by pings alone.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "base/json_read.h"
#include "base/uuid.h"
#include "sync/engine.h"
#include "tests/support/sync_fake_server.h"
#include "tests/support/sync_store_support.h"

namespace {

namespace asio = boost::asio;
namespace sc = qor_shared::sync_client;
using asio::ip::tcp;
using sc::SyncClient;
using sc::SyncError;
using sc::SyncResult;
using sync_test::Device;
using sync_test::version;

// A server of plain sockets, for answers no HTTP library would give: each connection is handed
// to `serve` on a thread of its own. Stops when destroyed.
class RawServer {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit RawServer(Serve serve) : serve_(std::move(serve)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (int n = 0; n < 50 && !stopping_; ++n) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        workers_.emplace_back([this, socket] {
          serve_(*socket);
          std::lock_guard done(mutex_);
          boost::system::error_code ignored;
          socket->close(ignored);  // unread bytes make this a reset, as a server in a hurry does
        });
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    // Connections a client keeps open would hold their workers in a read for ever.
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) {
        if (s->is_open()) s->shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    for (auto& w : workers_) w.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  Serve serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// An HTTP/1.1 answer with its length.
std::string http_answer(const std::string& status_line, const std::string& body, bool close = false) {
  return "HTTP/1.1 " + status_line +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// Reads one request head; its first line, or empty when the peer went away.
std::string read_head(tcp::socket& s, asio::streambuf& buffer) {
  boost::system::error_code ec;
  const std::size_t n = asio::read_until(s, buffer, "\r\n\r\n", ec);
  if (ec) return {};
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
  buffer.consume(n);
  return head.substr(0, head.find("\r\n"));
}

void write_text(tcp::socket& s, const std::string& text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

SyncClient client_of(const std::string& url, sc::ClientOptions options = {}) {
  auto made = SyncClient::create(url, "token", std::move(options));
  EXPECT_TRUE(made);
  return *made;
}

sc::SyncRecord record_of(std::size_t ciphertext_bytes) {
  return {base::uuid::v7(), "block", version(1), false, std::string(ciphertext_bytes, 'A')};
}

TEST(SyncRequests, AnAnswerSentBeforeTheBodyWasReadIsActedOn) {
  // The server refuses at the head and closes with megabytes unread: the write fails, the 413
  // that came first decides.
  RawServer server([](tcp::socket& s) {
    asio::streambuf buffer;
    if (read_head(s, buffer).empty()) return;
    write_text(s, http_answer("413 Payload Too Large", R"({"error":"request too large"})", true));
  });
  auto client = client_of(server.url());
  const std::vector<sc::SyncRecord> records = {record_of(24u << 20)};
  auto pushed = sync_fake::run_co<SyncResult<sc::PushResponse>>([&] { return client.push(records); });
  ASSERT_TRUE(pushed);
  ASSERT_FALSE(*pushed);
  EXPECT_EQ(pushed->error().display(), "server error 413: request too large");
}

TEST(SyncRequests, OnlyRequestsSafeToRepeatAreSentAgain) {
  // GETs are answered on a kept connection; a POST is read and left unanswered, so a client
  // that sent it again would deliver it twice.
  std::atomic<int> posts{0}, gets{0};
  RawServer server([&](tcp::socket& s) {
    asio::streambuf buffer;
    for (int i = 0; i < 10; ++i) {
      const std::string line = read_head(s, buffer);
      if (line.empty()) return;
      if (line.starts_with("POST")) {
        ++posts;
        return;  // closed without an answer byte
      }
      ++gets;
      write_text(s, http_answer("200 OK", R"({"claimed":false,"deviceName":null,"expiresAt":1})"));
    }
  });
  auto client = client_of(server.url());
  const std::string id = base::uuid::v7();
  auto status = sync_fake::run_co<SyncResult<sc::PairingStatus>>([&] { return client.pairing_status(id); });
  ASSERT_TRUE(status && *status) << (status && !*status ? status->error().display() : "");
  const std::vector<std::uint8_t> bytes(32, 1);
  auto created =
      sync_fake::run_co<SyncResult<sc::PairingCreated>>([&] { return client.create_pairing(id, bytes, bytes); });
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(posts.load(), 1) << "a pairing the server may have registered was sent again";
  EXPECT_EQ(gets.load(), 1);
}

// Accepts every pushed record as sent, or under another version when `other_version`.
sync_fake::Answer accept_push(const sync_fake::Seen& seen, bool other_version) {
  auto body = base::json::parse_strict(seen.body);
  base::json::Json accepted = base::json::Json::array();
  for (const auto& r : (*body)["records"]) {
    accepted.push_back({{"recordId", r["recordId"]}, {"version", other_version ? "other" : r["version"]}});
  }
  return {200, base::json::Json{{"accepted", accepted}, {"cursor", 1}}.dump()};
}

int count_seen(sync_fake::FakeServer& server, std::string_view prefix) {
  int n = 0;
  for (const auto& s : server.seen()) n += s.target.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(SyncPass, AnAcknowledgementThatRemovesNothingEndsThePushPhase) {
  sync_fake::FakeServer server([](const sync_fake::Seen& seen) -> sync_fake::Answer {
    if (seen.target.starts_with("/v1/sync/push")) return accept_push(seen, true);
    return {200, R"({"cursor":0,"hasMore":false})"};
  });
  Device a;
  for (int i = 0; i < 3; ++i) a.add_block(base::uuid::v7(), "note", version(i + 1));
  auto key = sync_test::SecretKey::generate();
  auto client = client_of(server.url());
  auto pass = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key); });
  ASSERT_TRUE(pass && *pass) << (pass && !*pass ? pass->error().display() : "");
  EXPECT_EQ(count_seen(server, "/v1/sync/push"), 1);
  EXPECT_EQ(count_seen(server, "/v1/sync/pull"), 1);
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 3);
}

TEST(SyncPass, PushesAreBoundedInBytesAndCount) {
  sync_fake::FakeServer server([](const sync_fake::Seen& seen) -> sync_fake::Answer {
    if (seen.target.starts_with("/v1/sync/push")) return accept_push(seen, false);
    return {200, R"({"cursor":0,"hasMore":false})"};
  });
  Device a;
  // About two and a half times the bytes one push may hold: one batch, cut more than once.
  const std::string note(100'000, 'n');
  const int notes = static_cast<int>(sc::kPushBytes * 5 / 2 / 133'000) + 1;
  for (int i = 0; i < notes; ++i) a.add_block(base::uuid::v7(), note, version(i + 1));
  auto key = sync_test::SecretKey::generate();
  auto client = client_of(server.url());
  // Megabytes sealed and sent: a sanitizer build on a loaded machine can take a minute for it.
  auto pass = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key); },
                                                             std::chrono::seconds(240));
  ASSERT_TRUE(pass && *pass) << (pass && !*pass ? pass->error().display() : "");
  EXPECT_EQ((*pass)->pushed, static_cast<std::uint32_t>(notes));
  std::size_t largest = 0;
  for (const auto& s : server.seen()) largest = std::max(largest, s.body.size());
  EXPECT_LE(largest, sc::kPushBytes);
  EXPECT_GE(count_seen(server, "/v1/sync/push"), 3);  // ~133 KB of Base64 each over 4 MiB requests
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0);
}

TEST(SyncPass, AServerThatAlwaysHasMoreEndsThePassAtItsBound) {
  std::atomic<int> cursor{0};
  sync_fake::FakeServer server([&](const sync_fake::Seen& seen) -> sync_fake::Answer {
    if (seen.target.starts_with("/v1/sync/push")) return accept_push(seen, false);
    return {200, R"({"cursor":)" + std::to_string(++cursor) + R"(,"hasMore":true})"};
  });
  Device a;
  auto key = sync_test::SecretKey::generate();
  auto client = client_of(server.url());
  sc::PassContext context;
  context.limits.pull_pages = 5;
  auto pass = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key, context); });
  ASSERT_TRUE(pass && *pass);
  EXPECT_EQ(count_seen(server, "/v1/sync/pull"), 5);
  EXPECT_EQ((*pass)->cursor, 5);
  EXPECT_EQ((*pass)->cut_short.value_or(""), "more changes from the server follow in the next pass");

  // The engine goes on with the next pass, which pushes what was written meanwhile, and says so.
  auto timings = app_lib::sync::engine::Timings{};
  timings.backoff_start = std::chrono::milliseconds(20);
  timings.settle = std::chrono::milliseconds(10);
  timings.pass_limits.pull_pages = 3;
  a.add_block(base::uuid::v7(), "written while the server talks", version(9));
  asio::thread_pool runtime{2}, blocking{1};
  auto engine = app_lib::sync::engine::spawn(client, sc::SyncStore(a.pool), key.copy(), nullptr, runtime.get_executor(),
                                             blocking.get_executor(), timings);
  test_support::wait_until(
      [&] { return a.count("SELECT count(*) FROM sync_outbox") == 0 && engine.status().last_sync_at.has_value(); });
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0);
  EXPECT_EQ(engine.status().last_error.value_or(""),
            "Sync paused: more changes from the server follow in the next pass");
  std::promise<void> ended;
  asio::co_spawn(runtime, engine.stop(), [&](std::exception_ptr) { ended.set_value(); });
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// What this pass pushed and the server accepted comes back in the pull as the same id and
// version: it is this device's own envelope and is not opened again. A record of the same id
// under another version, and the records of other devices, are applied as always.
TEST(SyncPass, RecordsThisPassPushedAreNotAppliedAgainWhenTheyComeBack) {
  auto key = sync_test::SecretKey::generate();
  const std::string mine = base::uuid::v7(), theirs = base::uuid::v7();
  Device a, b;
  a.add_block(mine, "written here", version(1));
  b.add_block(theirs, "written there", version(2));
  b.add_block(mine, "edited there later", version(3));
  auto from_b = b.store->next_outgoing(key, 200);
  ASSERT_TRUE(from_b && from_b->size() == 2);

  // The echo of the accepted push carries bytes that open under no key: were it opened, the
  // pass would count it as failed.
  base::json::Json page = base::json::Json::array();
  page.push_back(
      qor_shared::sync_store::to_json(sc::SyncRecord{mine, "block", version(1), false, std::string("AAAA")}));
  for (const auto& v : {version(2), version(3)}) {
    for (const auto& r : *from_b) {
      if (r.version == v) page.push_back(qor_shared::sync_store::to_json(r));
    }
  }
  const std::string pull = base::json::Json{{"records", page}, {"cursor", 3}, {"hasMore", false}}.dump();
  sync_fake::FakeServer server([&](const sync_fake::Seen& seen) -> sync_fake::Answer {
    if (seen.target.starts_with("/v1/sync/push")) return accept_push(seen, false);
    return {200, pull};
  });
  auto client = client_of(server.url());
  auto pass = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key); });
  ASSERT_TRUE(pass && *pass) << (pass && !*pass ? pass->error().display() : "");
  EXPECT_EQ((*pass)->pushed, 1u);
  EXPECT_EQ((*pass)->pulled, 3u);
  EXPECT_EQ((*pass)->applied, 2u);
  EXPECT_EQ((*pass)->failed, 0u);
  EXPECT_EQ(a.text("SELECT content FROM blocks WHERE blockId = '" + mine + "'"), "edited there later");
  EXPECT_EQ(a.text("SELECT content FROM blocks WHERE blockId = '" + theirs + "'"), "written there");
}

std::string tombstones(int from, int n) {
  base::json::Json records = base::json::Json::array();
  for (int i = from; i < from + n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "01900000-0000-7000-8000-%012d", i);
    records.push_back({{"recordId", id}, {"recordType", "block"}, {"version", version(i) + "~"}, {"deleted", true}});
  }
  return records.dump();
}

TEST(SyncPass, APageTooLargeToReadIsAskedForAgainWithFewerRecords) {
  // Pages of more than 3 records are larger than this client reads; 10 records wait.
  std::vector<int> limits;
  std::mutex mutex;
  sync_fake::FakeServer server([&](const sync_fake::Seen& seen) -> sync_fake::Answer {
    const auto at = seen.target.find("&limit=");
    if (at == std::string::npos) return {200, R"({"cursor":0})"};
    const int limit = std::stoi(seen.target.substr(at + 7));
    const int since = std::stoi(seen.target.substr(seen.target.find("since=") + 6));
    {
      std::lock_guard lock(mutex);
      limits.push_back(limit);
    }
    if (limit > 3) return {200, R"({"cursor":0,"hasMore":true,"pad":")" + std::string(10'000, 'p') + "\"}"};
    const int n = std::min(limit, 10 - since);
    return {200, R"({"records":)" + tombstones(since + 1, n) + R"(,"cursor":)" + std::to_string(since + n) +
                     R"(,"hasMore":)" + (since + n < 10 ? "true" : "false") + "}"};
  });
  Device a;
  auto key = sync_test::SecretKey::generate();
  sc::ClientOptions options;
  options.http.body_limit = 4096;
  auto client = client_of(server.url(), options);
  auto pass = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key); });
  ASSERT_TRUE(pass && *pass) << (pass && !*pass ? pass->error().display() : "");
  EXPECT_EQ((*pass)->pulled, 10u);
  EXPECT_EQ((*pass)->cursor, 10);
  ASSERT_GE(limits.size(), 8u);
  EXPECT_EQ(std::vector<int>(limits.begin(), limits.begin() + 8), (std::vector<int>{500, 250, 125, 62, 31, 15, 7, 3}));

  // A single record over the limit fails the pass after a bounded number of tries.
  server.set_handler([](const sync_fake::Seen&) -> sync_fake::Answer {
    return {200, R"({"cursor":0,"hasMore":true,"pad":")" + std::string(10'000, 'p') + "\"}"};
  });
  const int before = count_seen(server, "/v1/sync/pull");
  auto stuck = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key); });
  ASSERT_TRUE(stuck);
  ASSERT_FALSE(*stuck);
  EXPECT_TRUE(stuck->error().answer_too_large());
  EXPECT_EQ(count_seen(server, "/v1/sync/pull") - before, 9);  // 500 halved down to 1
}

// A lying server: forged tombstones for ids this device never had, "more" always set, and
// pages longer than asked for. Such a page is refused, a page within the limit leaves no marks,
// and the note written here still goes out.
TEST(SyncPass, ForgedTombstonesNeitherFillTheDiskNorHoldThePass) {
  std::atomic<int> next{0};
  std::atomic<int> asked{0};
  std::atomic<bool> oversized{true};
  sync_fake::FakeServer server([&](const sync_fake::Seen& seen) -> sync_fake::Answer {
    if (seen.target.starts_with("/v1/sync/push")) return accept_push(seen, false);
    const auto at = seen.target.find("&limit=");
    if (at == std::string::npos) return {404, "{}"};
    const int limit = std::stoi(seen.target.substr(at + 7));
    asked = limit;
    const int n = oversized ? 20'000 : limit;
    const int from = next.fetch_add(n);
    return {200, R"({"records":)" + tombstones(from + 1, n) + R"(,"cursor":)" + std::to_string(from + n) +
                     R"(,"hasMore":true})"};
  });
  Device a;
  const std::string note = base::uuid::v7();
  a.add_block(note, "written here", version(1));
  auto key = sync_test::SecretKey::generate();
  auto client = client_of(server.url());
  auto pass = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key); });
  ASSERT_TRUE(pass);
  ASSERT_FALSE(*pass);
  EXPECT_EQ(pass->error().display(),
            "network error: invalid response body: the page holds 20000 records, more than the 500 asked for");
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_outbox"), 0) << "the note went out before the pull";
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_deletions"), 0);
  EXPECT_EQ(a.text("SELECT value FROM sync_state WHERE key = 'pull_cursor'"), "<none>");

  // Pages of the size asked for: the pass ends at its bound, and no id it never had is marked.
  oversized = false;
  sc::PassContext context;
  context.limits.pull_pages = 4;
  pass = sync_fake::run_co<SyncResult<sc::SyncOutcome>>([&] { return client.sync_once(*a.store, key, context); });
  ASSERT_TRUE(pass && *pass) << (pass && !*pass ? pass->error().display() : "");
  EXPECT_EQ((*pass)->pulled, 2000u);
  EXPECT_EQ(asked.load(), 500);
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_deletions"), 0);
  EXPECT_EQ((*pass)->cut_short.value_or(""), "more changes from the server follow in the next pass");
}

TEST(SyncLive, PingsAloneKeepTheChannelOpen) {
  sync_fake::FakeServer server([](const sync_fake::Seen&) -> sync_fake::Answer { return {404, "{}"}; });
  server.set_live([] { return 101u; },
                  [](sync_fake::LiveSession s) -> asio::awaitable<void> {
                    for (int i = 0; i < 20; ++i) {
                      co_await s.sleep(std::chrono::milliseconds(100));
                      co_await s.ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
                    }
                    co_await s.close();
                  });
  sc::ClientOptions options;
  options.live_idle_timeout = std::chrono::milliseconds(800);  // eight pings' worth, for a loaded machine
  auto client = client_of(server.url(), options);
  const auto started = std::chrono::steady_clock::now();
  auto ended = sync_fake::run_co<sc::SyncStatus>([&] { return client.live([](const sc::LiveFrame&) {}); });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << ended->error().display();  // closed by the server, not by the idle limit
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1'800));

  // Real silence still ends it.
  server.set_live([] { return 101u; },
                  [](sync_fake::LiveSession s) -> asio::awaitable<void> { co_await s.sleep(std::chrono::seconds(3)); });
  auto silent = sync_fake::run_co<sc::SyncStatus>([&] { return client.live([](const sc::LiveFrame&) {}); });
  ASSERT_TRUE(silent);
  ASSERT_FALSE(*silent);
  EXPECT_EQ(silent->error().display(), "network error: live connection idle timeout");
}

}  // namespace
