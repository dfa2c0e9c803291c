// The sync server under hostile traffic, each case shaped like the attack it stands for:
// refused bodies sent whole, slow and idle connections by the thousand, large bodies without a
// token, floods of attempt-limit addresses, forwarded addresses, accounts by the hundred,
// storage without end, live channels by the hundred on one token, and silent live peers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client_address.h"
#include "rate_limit.h"
#include "sync_client.h"
#include "tests/support/plain_http.h"
#include "tests/support/sync_load.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace sc = qor_shared::sync_client;
namespace http = test_support::http;
namespace ip = boost::asio::ip;
namespace beast = boost::beast;
using test_support::SyncServerProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string b64(std::size_t n) { return test_support::load::random_b64(n); }

std::unique_ptr<SyncServerProcess> start_server(std::vector<std::string> args = {}, unsigned long open_files = 0) {
  SyncServerProcess::Options options;
  options.args = std::move(args);
  options.max_open_files = open_files;
  auto server = SyncServerProcess::start(options);
  EXPECT_TRUE(server) << server.error().full();
  return server ? std::move(*server) : nullptr;
}

std::string account_body() {
  return Json{{"deviceName", "laptop"}, {"recoveryVerifier", b64(32)}, {"wrappedKey", b64(73)}}.dump();
}

// A new account's device token, or "" (with a test failure).
std::string new_device(const std::string& url, const std::string& source = "") {
  auto res = http::send_whole(url, http::wire(url, "POST", "/v1/accounts", account_body()), source);
  EXPECT_EQ(res.status, 200) << res.body;
  return res.status == 200 ? Json::parse(res.body)["deviceToken"].get<std::string>() : "";
}

std::string push_of(const std::string& id, const std::string& version, std::size_t ciphertext_bytes) {
  Json record{{"recordId", id}, {"recordType", "block"}, {"version", version}, {"deleted", ciphertext_bytes == 0}};
  if (ciphertext_bytes > 0) record["ciphertext"] = std::string(ciphertext_bytes, 'A');
  return Json{{"records", Json::array({record})}}.dump();
}

// One request as a device sends it: a server whose every connection is taken answers 503 "try
// again later" before it knows who asks (a flood that reconnects at once can hold them all for a
// moment on a loaded machine), and the device tries again shortly, a few times.
http::Answer device_request(const std::string& url, const std::string& method, const std::string& target,
                            const std::optional<std::string>& body, const std::string& token) {
  auto answer = http::request(url, method, target, body, http::bearer(token), 10s);
  for (int retry = 0; retry < 5 && answer.status == 503; ++retry) {
    std::this_thread::sleep_for(200ms);  // the device's pause before it tries again
    answer = http::request(url, method, target, body, http::bearer(token), 10s);
  }
  return answer;
}

// A device pushes one record and pulls everything back.
testing::AssertionResult syncs(const std::string& url, const std::string& token, const std::string& id) {
  auto pushed = device_request(url, "POST", "/v1/sync/push", push_of(id, "v1", 64), token);
  if (pushed.status != 200) return testing::AssertionFailure() << "push: " << pushed.status << " " << pushed.body;
  auto pulled = device_request(url, "GET", "/v1/sync/pull?since=0&limit=500", std::nullopt, token);
  if (pulled.status != 200) return testing::AssertionFailure() << "pull: " << pulled.status << " " << pulled.body;
  if (pulled.body.find(id) == std::string::npos) return testing::AssertionFailure() << "pulled without " << id;
  return testing::AssertionSuccess();
}

class SyncServerLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(SyncServerLimits, ARefusedRequestSentWholeStillReadsItsAnswer) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string token = new_device(url);
  ASSERT_FALSE(token.empty());
  // A chunked body declares no length: refused only once 16 MiB have been read.
  std::string chunked = "POST /v1/sync/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'A');
  for (int i = 0; i < 20; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"53 MB push", http::wire(url, "POST", "/v1/sync/push", push_of("big", "v1", 53'000'000), http::bearer(token)),
       413},
      {"20 MiB chunked push", chunked, 413},
      {"20 MB push with an unknown token",
       http::wire(url, "POST", "/v1/sync/push", push_of("big", "v1", 20'000'000), http::bearer(std::string(64, 'a'))),
       401},
      {"1 MB account body", http::wire(url, "POST", "/v1/accounts", std::string(1'000'000, ' ') + account_body()), 413},
      {"2 MB body to an unknown path", http::wire(url, "POST", "/v1/elsewhere", std::string(2'000'000, 'x')), 404},
  };
  for (const auto& c : cases) {
    auto res = http::send_whole(url, c.bytes);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.headers["Connection"], "close") << c.name;
  }
  // Refused bodies within the tokenless limit keep the connection for the next request.
  EXPECT_TRUE(syncs(url, token, "after"));
}

TEST_F(SyncServerLimits, AnHonestDeviceSyncsWhileAThousandSlowConnectionsAreHeld) {
  // The usual service limit of 1024 open files, which the slow connections alone would exceed.
  auto server = start_server({"--account-limit", "100"}, 1024);
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string token = new_device(url);
  ASSERT_FALSE(token.empty());

  // 1,000 half-sent request heads from ten addresses (100 each, within an address's share),
  // one byte more every half second; a connection the server drops is opened again at once.
  constexpr int kSlow = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0}, held{0};
  std::thread slow([&] {
    boost::asio::io_context ioc;
    std::vector<std::unique_ptr<ip::tcp::socket>> sockets(kSlow);
    auto open = [&](int i) {
      try {
        sockets[i] = http::open_socket(ioc, url, "127.0.0." + std::to_string(2 + i % 10), 2s);
        const std::string head = "POST /v1/sync/push HTTP/1.1\r\nHost: x\r\n";
        ::send(sockets[i]->native_handle(), head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } catch (const std::exception&) {
        sockets[i].reset();
      }
    };
    for (int i = 0; i < kSlow; ++i) open(i);
    for (int round = 0; round < 200 && !done; ++round) {
      int alive = 0;
      for (int i = 0; i < kSlow && !done; ++i) {
        char byte = 'X', scratch[512];
        bool gone = !sockets[i];
        if (!gone) {
          const ssize_t got = ::recv(sockets[i]->native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
          gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                 ::send(sockets[i]->native_handle(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
        }
        if (gone) {
          ++reopened;
          open(i);
        }
        alive += sockets[i] != nullptr;
      }
      held = alive;
      // A slow client's pace: time deliberately let pass between its bytes.
      std::this_thread::sleep_for(500ms);
    }
  });
  // Let them fill the server before the device comes.
  EXPECT_TRUE(test_support::wait_until([&] { return held.load() >= kSlow * 9 / 10; }));
  // Deliberately let them sit a while, holding the server's connections, before the device comes.
  std::this_thread::sleep_for(1s);
  EXPECT_GE(held.load(), kSlow * 9 / 10);
  int rounds = 0;
  for (const auto until = Clock::now() + 15s; Clock::now() < until && rounds < 100; ++rounds) {
    ASSERT_TRUE(syncs(url, token, "r" + std::to_string(rounds))) << "round " << rounds;
    http::LiveClient live;
    ASSERT_EQ(live.connect(url, token, 10s), 101) << "round " << rounds;
    ASSERT_TRUE(live.next_text(10s)) << live.last_error();
    live.close();
    // A device's pace between two syncs: time deliberately let pass.
    std::this_thread::sleep_for(500ms);
  }
  done = true;
  slow.join();
  std::printf("slow connections: %d held, %d reopened after the server closed them; %d honest rounds\n", held.load(),
              reopened.load(), rounds);
}

TEST_F(SyncServerLimits, OneAddressHoldsItsShareOfConnections) {
  auto server = start_server({"--max-connections-per-address", "5"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<ip::tcp::socket>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(http::open_socket(ioc, url, "127.0.0.3", 5s));
  // The server counts a connection once it has accepted it, which a loaded machine can delay: ask
  // again until the answer settles, for at most ten seconds.
  const auto pull_from = [&](const std::string& source, auto settled) {
    http::Answer answer;
    test_support::wait_until(
        [&] {
          answer = http::send_whole(url, http::wire(url, "GET", "/v1/sync/pull"), source, 5s);
          return settled(answer.status);
        },
        10s);
    return answer;
  };
  auto refused = pull_from("127.0.0.3", [](int status) { return status == 503 || status == 0; });
  EXPECT_TRUE(refused.status == 503 || refused.status == 0) << refused.status << " " << refused.body;
  EXPECT_EQ(http::send_whole(url, http::wire(url, "GET", "/v1/sync/pull"), "127.0.0.4", 5s).status, 401)
      << "another address is not held back";
  idle.pop_back();
  EXPECT_EQ(pull_from("127.0.0.3", [](int status) { return status == 401; }).status, 401)
      << "a closed connection gives its share back";
}

TEST_F(SyncServerLimits, AHalfSentHeadIsDroppedSoonAnIdleKeptConnectionIsNot) {
  auto server = start_server({"--head-timeout-seconds", "2", "--keep-alive-seconds", "30"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  boost::asio::io_context ioc;
  auto half = http::open_socket(ioc, url, "", 10s);
  const std::string head = "GET /v1/sync/pull HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(half->native_handle(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char byte;
  EXPECT_EQ(::recv(half->native_handle(), &byte, 1, 0), 0) << "the server did not close a half-sent head";

  // A connection between two requests waits for the keep-alive time, not the head's.
  auto kept = http::open_socket(ioc, url, "", 10s);
  for (int i = 0; i < 2; ++i) {
    const std::string request = http::wire(url, "GET", "/v1/sync/pull");
    ASSERT_EQ(::send(kept->native_handle(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::error_code ec;
    boost::beast::http::read(*kept, buffer, res, ec);
    ASSERT_FALSE(ec) << "request " << i << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 401u);
    // Time deliberately let pass: longer than the head's limit, shorter than the keep-alive.
    if (i == 0) std::this_thread::sleep_for(3s);
  }
}

TEST_F(SyncServerLimits, MemoryStaysBoundedUnderLargeBodiesWithoutAToken) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const long before = server->peak_resident_kib();
  ASSERT_GT(before, 0);
  // Forty bodies of 15 MiB that declare no length (so nothing is refused on the head alone),
  // to the routes that need no token and to a device route without one; then eight of 16 MiB
  // to account creation at once.
  auto chunked = [](const std::string& path, std::size_t mib) {
    std::string bytes = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1 << 20, '[');
    for (std::size_t i = 0; i < mib; ++i) bytes += "100000\r\n" + chunk + "\r\n";
    return bytes + "0\r\n\r\n";
  };
  const std::vector<std::string> paths = {"/v1/accounts", "/v1/recover", "/v1/pairing/claim", "/v1/sync/push"};
  std::vector<std::string> bodies;
  for (const auto& p : paths) bodies.push_back(chunked(p, 15));
  std::vector<std::future<http::Answer>> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(std::async(std::launch::async, [&, i] { return http::send_whole(url, bodies[i % 4]); }));
  }
  for (auto& s : sent) {
    const auto res = s.get();
    EXPECT_TRUE(res.status == 413 || res.status == 401) << res.status << " " << res.body.substr(0, 200);
  }
  const std::string eight = chunked("/v1/accounts", 16);
  sent.clear();
  for (int i = 0; i < 8; ++i)
    sent.push_back(std::async(std::launch::async, [&] { return http::send_whole(url, eight); }));
  for (auto& s : sent) EXPECT_EQ(s.get().status, 413);
  const long after = server->peak_resident_kib();
  std::printf("server peak memory: %.1f MiB before, %.1f MiB after the large bodies\n", before / 1024.0,
              after / 1024.0);
  EXPECT_LT(after - before, 64 * 1024) << "the bodies were held in memory";
}

// Ids, types and versions are short printable words, ciphertexts Base64: anything else is
// refused before any store sees it (a PostgreSQL text parameter would end at a NUL, so
// "a\0b" and "a\0c" would be one record there, and a ciphertext would be cut).
TEST_F(SyncServerLimits, RecordFieldsOfTheWrongFormAreRefusedAtTheDoor) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string token = new_device(url);
  ASSERT_FALSE(token.empty());
  const auto push = [&](Json record) {
    return http::request(url, "POST", "/v1/sync/push", Json{{"records", Json::array({record})}}.dump(),
                         http::bearer(token), 10s);
  };
  const auto record = [](std::string id, std::string type, std::string version, std::string ciphertext) {
    return Json{
        {"recordId", id}, {"recordType", type}, {"version", version}, {"deleted", false}, {"ciphertext", ciphertext}};
  };
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    Json record;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"NUL in the id", record(nul, "block", "v1", "AAAA"), "recordId: not printable ASCII"},
      {"newline in the id", record("a\nb", "block", "v1", "AAAA"), "recordId: not printable ASCII"},
      {"space in the type", record("a", "blo ck", "v1", "AAAA"), "recordType: not printable ASCII"},
      {"non-ASCII version", record("a", "block", "v\u00e9", "AAAA"), "version: not printable ASCII"},
      {"1 KiB id", record(std::string(1024, 'i'), "block", "v1", "AAAA"), "recordId: too long"},
      {"long type", record("a", std::string(33, 't'), "v1", "AAAA"), "recordType: too long"},
      {"256-byte version", record("a", "block", std::string(256, 'v'), "AAAA"), "version: too long"},
      {"NUL in the ciphertext", record("a", "block", "v1", std::string("A\0", 2) + std::string(1000, 'B')),
       "ciphertext: not printable ASCII"},
  };
  for (const auto& c : cases) {
    auto res = push(c.record);
    EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.error_part), std::string::npos) << c.name << ": " << res.body;
  }
  // The longest forms a device writes still go through.
  const std::string uuid = "01900000-0000-7000-8000-000000000001";
  auto res = push(record(uuid + "/" + uuid, "membership", uuid + "~", "AAAA"));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(syncs(url, token, uuid));
}

// Connections of one device token that each announce a push body of `announced` bytes, send
// `sent` of it and hold; one the server ends is opened again on the next pass (every 100 ms),
// as a flood would. Counts the statuses of the answers it reads.
class BodyHolders {
 public:
  BodyHolders(std::string url, std::string token, int count, std::size_t announced, std::size_t sent,
              std::vector<std::string> sources)
      : url_(std::move(url)),
        token_(std::move(token)),
        count_(count),
        announced_(announced),
        sent_(sent),
        sources_(std::move(sources)) {}
  ~BodyHolders() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int held() const { return held_.load(); }
  int opened() const { return opened_.load(); }
  std::map<int, int> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  void open(std::unique_ptr<ip::tcp::socket>& socket, int i) {
    try {
      socket = http::open_socket(ioc_, url_, sources_[i % sources_.size()], 2s);
      std::string bytes = "POST /v1/sync/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced_) +
                          "\r\n\r\n" + std::string(sent_, 'A');
      // A refused body is not read: what does not go at once is dropped.
      ::send(socket->native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ++opened_;
    } catch (const std::exception&) {
      socket.reset();
    }
  }

  void run() {
    std::vector<std::unique_ptr<ip::tcp::socket>> sockets(count_);
    for (int pass = 0; pass < 3000 && !done_; ++pass) {
      int alive = 0;
      for (int i = 0; i < count_ && !done_; ++i) {
        bool gone = !sockets[i];
        if (!gone) {
          char scratch[512];
          const ssize_t got = ::recv(sockets[i]->native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
          if (got > 12 && std::string_view(scratch, 9) == "HTTP/1.1 ") {
            std::lock_guard lock(mutex_);
            ++statuses_[std::atoi(std::string(scratch + 9, 3).c_str())];
          }
          gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) open(sockets[i], i);
        alive += sockets[i] != nullptr;
      }
      held_ = alive;
      // A slow client's pace: time deliberately let pass between its rounds.
      std::this_thread::sleep_for(100ms);
    }
  }

  const std::string url_, token_;
  const int count_;
  const std::size_t announced_, sent_;
  const std::vector<std::string> sources_;
  boost::asio::io_context ioc_;
  std::atomic<bool> done_{false};
  std::atomic<int> held_{0}, opened_{0};
  std::mutex mutex_;
  std::map<int, int> statuses_;
  std::thread thread_;
};

std::vector<std::string> loopback_sources(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

// Push and pull rounds of an honest device for `duration`: every one must go through.
void honest_rounds(const std::string& url, const std::string& token, std::chrono::seconds duration) {
  int rounds = 0;
  for (const auto until = Clock::now() + duration; Clock::now() < until && rounds < 200; ++rounds) {
    ASSERT_TRUE(syncs(url, token, "honest" + std::to_string(rounds))) << "round " << rounds;
    // A device's pace between two syncs: time deliberately let pass.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(rounds, 0);
}

// The shape of a flood that once took every slot: one token, pushes from many addresses that
// announce a body and never send it. The account holds its share, the rest is refused with 429
// before any body is read, and those refusals are the first to go when the server is full.
TEST_F(SyncServerLimits, AnHonestDeviceSyncsWhileOneAccountHoldsEveryConnectionItMay) {
  auto server = start_server({"--max-connections", "48", "--max-connections-per-account", "4", "--account-limit", "100",
                              "--waiting-grace-seconds", "2"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string honest = new_device(url);
  const std::string flood = new_device(url, "127.0.0.10");
  ASSERT_FALSE(honest.empty() || flood.empty());
  BodyHolders holders(url, flood, 80, 1000000, 0, loopback_sources(10, 8));
  holders.start();
  test_support::wait_until([&] { return holders.opened() >= 80; }, 10s);
  // Deliberately let them sit a while, holding the server, before the device comes.
  std::this_thread::sleep_for(1s);
  honest_rounds(url, honest, 8s);
  holders.stop();
  const auto statuses = holders.statuses();
  std::printf("flood: %d connections opened; answers:", holders.opened());
  for (const auto& [status, n] : statuses) std::printf(" %d x%d", status, n);
  std::printf("\n");
  EXPECT_GT(statuses.count(429), 0u) << "the account was never held to its share";
}

// Accounts enough to fill every slot with requests that wait for their bodies: once such a
// request has waited the grace, it makes room for a newcomer.
TEST_F(SyncServerLimits, RequestsWaitingOnTheirClientsMakeRoomAfterTheGrace) {
  auto server = start_server({"--max-connections", "24", "--max-connections-per-account", "4", "--account-limit", "100",
                              "--waiting-grace-seconds", "1"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string honest = new_device(url);
  ASSERT_FALSE(honest.empty());
  std::vector<std::unique_ptr<BodyHolders>> floods;
  for (int a = 0; a < 6; ++a) {
    const std::string token = new_device(url, "127.0.0." + std::to_string(20 + a));
    ASSERT_FALSE(token.empty());
    floods.push_back(std::make_unique<BodyHolders>(url, token, 4, 1000000, 10, loopback_sources(20 + a, 1)));
    floods.back()->start();
  }
  const auto held = [&] {
    int n = 0;
    for (auto& f : floods) n += f->held();
    return n;
  };
  test_support::wait_until([&] { return held() >= 24; }, 10s);
  EXPECT_EQ(held(), 24);
  // Deliberately let them sit a while, holding the server, before the device comes.
  std::this_thread::sleep_for(1500ms);
  honest_rounds(url, honest, 6s);
  int reopened = 0;
  for (auto& f : floods) {
    f->stop();
    reopened += f->opened() - 4;
  }
  std::printf("waiting requests closed to make room: %d\n", reopened);
  EXPECT_GT(reopened, 0);
}

// A second account sends bodies it never finishes, from many connections: it holds at most its
// budget of body bytes, the others are refused before they are read (without the budget, the
// server would hold 320 MiB; the bound leaves room for a sanitizer's own use of memory).
TEST_F(SyncServerLimits, AnHonestDeviceSyncsWhileAnAccountPinsAllTheMemoryItMay) {
  auto server =
      start_server({"--max-account-body-bytes", std::to_string(16 << 20), "--max-body-bytes", std::to_string(64 << 20),
                    "--max-request-bytes", std::to_string(9 << 20), "--account-limit", "100"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string honest = new_device(url);
  const std::string pinning = new_device(url, "127.0.0.30");
  ASSERT_FALSE(honest.empty() || pinning.empty());
  const long before = server->peak_resident_kib();
  BodyHolders holders(url, pinning, 40, 8u << 20, (8u << 20) - 1, loopback_sources(30, 4));
  holders.start();
  test_support::wait_until([&] { return holders.opened() >= 40; }, 10s);
  // Deliberately let them sit a while, holding the server, before the device comes.
  std::this_thread::sleep_for(1s);
  honest_rounds(url, honest, 6s);
  holders.stop();
  const long after = server->peak_resident_kib();
  std::printf("server peak memory: %.1f MiB before, %.1f MiB after 40 held bodies of 8 MiB\n", before / 1024.0,
              after / 1024.0);
  EXPECT_GT(holders.statuses().count(429), 0u) << "no body was refused";
  EXPECT_LT(after - before, 128 * 1024) << "more than the account's budget was held";
}

// Eight pushes of 16 MiB of "[0,0,...]" at once: refused once the body holds more values than a
// push may, and never more bodies at once than the account's budget.
TEST_F(SyncServerLimits, PushesPackedWithTinyValuesAreRefusedWithinTheBudget) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string token = new_device(url);
  ASSERT_FALSE(token.empty());
  std::string body = "{\"records\":[0";
  body.reserve(16u << 20);
  while (body.size() < (16u << 20) - 8) body += ",0";
  body += "]}";
  const std::string bytes = http::wire(url, "POST", "/v1/sync/push", body, http::bearer(token));
  body.clear();
  const long before = server->peak_resident_kib();
  std::vector<std::future<http::Answer>> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(std::async(std::launch::async, [&] { return http::send_whole(url, bytes); }));
  }
  int values_refused = 0;
  for (auto& s : sent) {
    const auto res = s.get();
    EXPECT_TRUE(res.status == 400 || res.status == 429) << res.status << " " << res.body.substr(0, 200);
    values_refused += res.status == 400 && res.body.find("more than 8008 values") != std::string::npos;
  }
  const long after = server->peak_resident_kib();
  std::printf("server peak memory: %.1f MiB before, %.1f MiB after eight 16 MiB pushes of [0,0,...]\n", before / 1024.0,
              after / 1024.0);
  EXPECT_GT(values_refused, 0);
  EXPECT_LT(after - before, 200 * 1024);
  EXPECT_TRUE(syncs(url, token, "after"));
}

// Records without ciphertext are not free: their ids, types and versions and a share for the row
// count, and so does their number (the shape of 50,000 empty records with long ids).
TEST_F(SyncServerLimits, RecordsWithoutCiphertextFillTheQuotaToo) {
  const std::string uuid = "01900000-0000-7000-8000-000000000001";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int pushes_taken;  // pushes of 100 deletion marks before the first 403
  };
  // One mark: a 105-byte id, "block", a 38-byte version and 128 bytes more: 276 bytes.
  const std::vector<Case> cases = {
      {"bytes", {"--max-account-bytes", "100000"}, 3},
      {"records", {"--max-account-records", "250"}, 2},
  };
  for (const auto& c : cases) {
    auto server = start_server(c.args);
    ASSERT_TRUE(server);
    const std::string url = server->url();
    const std::string token = new_device(url);
    ASSERT_FALSE(token.empty());
    int taken = 0;
    for (int push = 0; push < 10; ++push) {
      Json records = Json::array();
      for (int i = 0; i < 100; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "%03d%03d", push, i);
        records.push_back(Json{{"recordId", uuid + "/" + uuid + "/" + id + std::string(104 - 73 - 6, 'x')},
                               {"recordType", "block"},
                               {"version", uuid + "~~"},
                               {"deleted", true}});
      }
      auto res = http::request(url, "POST", "/v1/sync/push", Json{{"records", records}}.dump(), http::bearer(token));
      if (res.status == 403) {
        EXPECT_NE(res.body.find("storage on the sync server is full"), std::string::npos) << c.name << res.body;
        break;
      }
      ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
      ++taken;
    }
    EXPECT_EQ(taken, c.pushes_taken) << c.name;
  }
}

TEST(SyncServerClientKeys, AddressesAndForwardedClients) {
  struct KeyCase {
    std::string address, key;
  };
  for (const auto& c : std::vector<KeyCase>{
           {"203.0.113.7", "203.0.113.7"},
           {"::ffff:203.0.113.7", "203.0.113.7"},
           {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
           {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
           {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           {"::1", "::/64"},
       }) {
    EXPECT_EQ(sync_server::client_key(ip::make_address(c.address)), c.key) << c.address;
  }
  auto proxies = sync_server::TrustedProxies::parse("127.0.0.1, 10.0.0.0/8,fd00::/8");
  ASSERT_TRUE(proxies) << proxies.error().full();
  EXPECT_FALSE(sync_server::TrustedProxies::parse("10.0.0.0/40"));
  EXPECT_FALSE(sync_server::TrustedProxies::parse("proxy.example"));
  struct ForwardCase {
    std::string peer, forwarded, client;
  };
  for (const auto& c : std::vector<ForwardCase>{
           {"127.0.0.1", "198.51.100.4", "198.51.100.4"},
           {"127.0.0.1", "1.2.3.4, 198.51.100.4", "198.51.100.4"},   // the left part is the client's word
           {"127.0.0.1", "198.51.100.4, 10.1.2.3", "198.51.100.4"},  // through two proxies of ours
           {"127.0.0.1", "", "127.0.0.1"},
           {"127.0.0.1", "garbage", "127.0.0.1"},
           {"::ffff:127.0.0.1", "2001:db8::5", "2001:db8::5"},
           {"fd00::9", "198.51.100.4", "198.51.100.4"},
           {"198.51.100.9", "1.2.3.4", "198.51.100.9"},  // not a proxy of ours: its header is ignored
           // With a port or in brackets, as proxies write them.
           {"127.0.0.1", "5.6.7.8:5555", "5.6.7.8"},
           {"127.0.0.1", "[2001:db8::1]:443", "2001:db8::1"},
           {"127.0.0.1", "[2001:db8::1]", "2001:db8::1"},
           {"127.0.0.1", "1.2.3.4, [2001:db8::7]:80, 10.0.0.1:8080", "2001:db8::7"},
           {"127.0.0.1", "[::ffff:10.0.0.2]:1, 5.6.7.8:5555", "5.6.7.8"},
           // Not an address with a port: the header does not read.
           {"127.0.0.1", "5.6.7.8:", "127.0.0.1"},
           {"127.0.0.1", "5.6.7.8:123456", "127.0.0.1"},
           {"127.0.0.1", "5.6.7.8:port", "127.0.0.1"},
           {"127.0.0.1", "[2001:db8::1", "127.0.0.1"},
           {"127.0.0.1", "[2001:db8::1]x", "127.0.0.1"},
           {"127.0.0.1", "[5.6.7.8]:1", "127.0.0.1"},
           {"127.0.0.1", "2001:db8::1:443", "2001:db8::1:443"},  // unbracketed IPv6: all of it is the address
       }) {
    EXPECT_EQ(sync_server::client_of(ip::make_address(c.peer), c.forwarded, *proxies).to_string(), c.client)
        << c.peer << " / " << c.forwarded;
  }
}

TEST(SyncServerAttemptTable, FullTableForgetsTheOldestAndSweepsOnTime) {
  using C = sync_server::RateLimiter::Clock;
  sync_server::RateLimiter limiter(2, 60s, 1000);
  const auto t0 = C::now();
  EXPECT_TRUE(limiter.allow("hot", t0));
  EXPECT_TRUE(limiter.allow("hot", t0));
  EXPECT_FALSE(limiter.allow("hot", t0));
  // A flood of new keys never refuses a new one, and the table stays bounded.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(limiter.allow("flood" + std::to_string(i), t0 + 1s)) << i;
  EXPECT_EQ(limiter.size(), 1000u);
  EXPECT_TRUE(limiter.allow("127.0.0.1", t0 + 1s));
  // Attempts come back over the window; the sweep forgets keys idle for a window.
  sync_server::RateLimiter slow(2, 60s, 1000);
  EXPECT_TRUE(slow.allow("a", t0));
  EXPECT_TRUE(slow.allow("a", t0));
  EXPECT_FALSE(slow.allow("a", t0 + 10s));
  EXPECT_TRUE(slow.allow("a", t0 + 31s));
  EXPECT_TRUE(slow.allow("b", t0 + 40s));
  slow.sweep(t0 + 95s);
  EXPECT_EQ(slow.size(), 1u) << "a was idle for a window, b was not";
  slow.sweep(t0 + 101s);
  EXPECT_EQ(slow.size(), 0u);
}

std::string claim_from(const std::string& url, const std::string& source,
                       const std::map<std::string, std::string>& headers = {}) {
  const std::string body = Json{{"deviceName", "x"}, {"pairingId", "guess"}, {"verifier", b64(32)}}.dump();
  return std::to_string(
      http::send_whole(url, http::wire(url, "POST", "/v1/pairing/claim", body, headers), source).status);
}

TEST_F(SyncServerLimits, AFloodOfAddressesLocksNobodyOut) {
  auto server = start_server({"--attempt-table-size", "100", "--attempt-limit", "3"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  // Three hundred addresses each make a first attempt: the table forgets the oldest.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(claim_from(url, "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)), "401") << i;
  }
  EXPECT_EQ(claim_from(url, "127.0.0.1"), "401") << "a new address after the flood";
  EXPECT_EQ(claim_from(url, "127.0.0.1"), "401");
  EXPECT_EQ(claim_from(url, "127.0.0.1"), "401");
  EXPECT_EQ(claim_from(url, "127.0.0.1"), "429") << "the limit still holds";
}

TEST_F(SyncServerLimits, ATrustedProxyNamesTheClient) {
  for (const bool trusted : {true, false}) {
    std::vector<std::string> args = {"--attempt-limit", "2"};
    if (trusted) args.insert(args.end(), {"--trusted-proxies", "127.0.0.9"});
    auto server = start_server(args);
    ASSERT_TRUE(server);
    const std::string url = server->url();
    auto from = [&](const std::string& client) { return claim_from(url, "127.0.0.9", {{"X-Forwarded-For", client}}); };
    EXPECT_EQ(from("198.51.100.1"), "401");
    EXPECT_EQ(from("198.51.100.1"), "401");
    EXPECT_EQ(from("198.51.100.1"), "429");
    // Behind a trusted proxy every client has its own bucket; otherwise the header is ignored.
    EXPECT_EQ(from("198.51.100.2"), trusted ? "401" : "429") << (trusted ? "trusted" : "not trusted");
    EXPECT_EQ(from("2001:db8:1:2::1"), trusted ? "401" : "429");
    EXPECT_EQ(from("2001:db8:1:2::2"), trusted ? "401" : "429") << "one /64, one bucket";
    EXPECT_EQ(from("2001:db8:1:2::3"), "429");
    // A line of the client's own before the proxy's does not pick the bucket.
    const std::string claim = Json{{"deviceName", "x"}, {"pairingId", "guess"}, {"verifier", b64(32)}}.dump();
    const std::string two_lines =
        "POST /v1/pairing/claim HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.50\r\n"
        "X-Forwarded-For: 198.51.100.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(claim.size()) + "\r\n\r\n" + claim;
    EXPECT_EQ(http::send_whole(url, two_lines, "127.0.0.9").status, 429);
    if (trusted) {
      auto log = server->log_text();
      EXPECT_NE(log.find("198.51.100.2 POST /v1/pairing/claim"), std::string::npos) << "the log names the client";
    }
  }
}

TEST_F(SyncServerLimits, AccountsPerAddressAreLimited) {
  auto server = start_server({"--account-limit", "3"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(new_device(url, "127.0.0.5").empty()) << i;
  auto refused = http::send_whole(url, http::wire(url, "POST", "/v1/accounts", account_body()), "127.0.0.5");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_FALSE(new_device(url, "127.0.0.6").empty()) << "another address";
}

TEST_F(SyncServerLimits, TheStorageQuotaIsClearAndDeletionsMakeRoom) {
  auto server = start_server({"--max-account-bytes", "10000"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string token = new_device(url);
  ASSERT_FALSE(token.empty());
  auto push = [&](const std::string& id, const std::string& version, std::size_t bytes) {
    return http::request(url, "POST", "/v1/sync/push", push_of(id, version, bytes), http::bearer(token));
  };
  EXPECT_EQ(push("a", "v1", 6000).status, 200);
  EXPECT_EQ(push("a", "v2", 7000).status, 200) << "a new version replaces the old one's bytes";
  auto full = push("b", "v1", 4000);
  EXPECT_EQ(full.status, 403) << full.body;
  // What the device shows: "Sync server error: " and this display text.
  qor_shared::https::Response response;
  response.status = static_cast<unsigned>(full.status);
  response.body = full.body;
  const auto error = sc::check_status(response);
  ASSERT_FALSE(error);
  EXPECT_TRUE(
      error.error().display().starts_with("server error 403: this account's storage on the sync server is full"))
      << error.error().display();
  auto pulled = http::request(url, "GET", "/v1/sync/pull?since=0&limit=500", std::nullopt, http::bearer(token));
  EXPECT_EQ(pulled.body.find("\"b\""), std::string::npos) << "nothing of a refused push is kept";
  EXPECT_EQ(push("a", "v3~", 0).status, 200) << "a deletion goes through";
  EXPECT_EQ(push("b", "v1", 4000).status, 200) << "and makes room";
}

TEST_F(SyncServerLimits, ADeviceHoldsFewLiveChannels) {
  auto server = start_server({"--max-live-per-device", "2"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string token = new_device(url);
  std::vector<std::unique_ptr<http::LiveClient>> channels;
  for (int i = 0; i < 3; ++i) {
    channels.push_back(std::make_unique<http::LiveClient>());
    ASSERT_EQ(channels.back()->connect(url, token), 101);
    ASSERT_TRUE(channels.back()->next_text(5s));
  }
  EXPECT_FALSE(channels[0]->next_text(5s));
  EXPECT_TRUE(channels[0]->closed_by_server()) << "the oldest is closed: " << channels[0]->last_error();
  ASSERT_EQ(http::request(url, "POST", "/v1/sync/push", push_of("r", "v1", 8), http::bearer(token)).status, 200);
  EXPECT_TRUE(channels[1]->next_text(5s)) << "the newer ones stay";
  EXPECT_TRUE(channels[2]->next_text(5s));
}

TEST_F(SyncServerLimits, LivePeersThatAnswerStaySilentOnesAreDropped) {
  auto server = start_server({"--live-idle-seconds", "4"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const std::string token = new_device(url);
  http::LiveClient answering, pinging, silent;
  for (auto* c : {&answering, &pinging, &silent}) {
    ASSERT_EQ(c->connect(url, token), 101);
    ASSERT_TRUE(c->next_text(5s));
  }
  // For three idle times: one reads (and so answers the server's pings), one only sends pings
  // of its own without reading, one does nothing.
  auto reader = std::async(std::launch::async, [&] { return answering.next_text(12s); });
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(pinging.ping()) << i;
    // One ping a second for three idle times: time deliberately let pass.
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(reader.get(), std::nullopt);
  EXPECT_EQ(answering.last_error(), "timed out") << "the answering peer was dropped";
  auto pushed = http::request(url, "POST", "/v1/sync/push", push_of("r", "v1", 8), http::bearer(token));
  ASSERT_EQ(pushed.status, 200);
  const std::string frame = "{\"cursor\":" + std::to_string(Json::parse(pushed.body)["cursor"].get<int>()) + "}";
  auto heard = [&](http::LiveClient& c) {
    for (int i = 0; i < 10; ++i) {
      auto text = c.next_text(5s);
      if (!text) return false;
      if (*text == frame) return true;
    }
    return false;
  };
  EXPECT_TRUE(heard(pinging)) << "its own pings keep a peer: " << pinging.last_error();
  EXPECT_FALSE(heard(silent)) << "a silent peer stays connected";
  EXPECT_NE(silent.last_error(), "timed out") << "the server ended the silent one";
}

}  // namespace
