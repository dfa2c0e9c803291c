// Two server instances on one PostgreSQL database: accounts, tokens and records are shared, and
// a push through one instance reaches a live channel held by the other. And a server outlives
// its database dropping every connection: an administrator's pg_terminate_backend, a restart.
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "sync_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/plain_http.h"
#include "tests/support/sync_load.h"
#include "tests/support/sync_server_process.h"

namespace {

namespace sc = qor_shared::sync_client;
namespace http = test_support::http;
using Json = nlohmann::json;

using test_support::load::random_b64;
std::string b64(std::size_t n) { return random_b64(n); }

// A private cluster with one fresh database for each test.
class SyncServerScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    auto started = test_support::PgCluster::start();
    if (!started && started.error().message() == test_support::PgCluster::kMissing)
      GTEST_SKIP() << started.error().message();
    ASSERT_TRUE(started) << started.error().full();
    cluster = std::move(*started);
    auto made = cluster->fresh_database();
    ASSERT_TRUE(made) << made.error().full();
    uri = std::move(*made);
  }

  std::unique_ptr<test_support::PgCluster> cluster;
  std::optional<std::string> uri;
};

TEST_F(SyncServerScaleOut, TwoInstancesShareOnePostgresqlDatabase) {
  test_support::SyncServerProcess::Options options;
  options.store = *uri;
  auto one = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(one) << one.error().full();
  auto two = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(two) << two.error().full();
  const std::string a = (*one)->url(), b = (*two)->url();
  ASSERT_NE(a, b);

  // An account made through one instance is known to the other.
  const std::string verifier = b64(32);
  auto made =
      http::request(a, "POST", "/v1/accounts",
                    Json{{"deviceName", "laptop"}, {"recoveryVerifier", verifier}, {"wrappedKey", b64(73)}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string laptop = Json::parse(made.body)["deviceToken"];
  auto recovered =
      http::request(b, "POST", "/v1/recover", Json{{"deviceName", "phone"}, {"recoveryVerifier", verifier}}.dump());
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  const std::string phone = Json::parse(recovered.body)["deviceToken"];
  EXPECT_EQ(http::request(b, "POST", "/v1/accounts",
                          Json{{"deviceName", "x"}, {"recoveryVerifier", verifier}, {"wrappedKey", b64(73)}}.dump())
                .status,
            409);

  // The phone listens on instance two; the laptop pushes through instance one.
  http::LiveClient live;
  ASSERT_EQ(live.connect(b, phone), 101);
  ASSERT_TRUE(live.next_text(std::chrono::seconds(5)));
  const std::string record =
      R"({"records":[{"recordId":"b1","recordType":"block","version":"v1","deleted":false,"ciphertext":"AAAA"}]})";
  auto pushed = http::request(a, "POST", "/v1/sync/push", record, http::bearer(laptop));
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  const auto cursor = sc::read_push_response(pushed.body).value().cursor;
  auto frame = live.next_text(std::chrono::seconds(5));
  ASSERT_TRUE(frame) << "no notice on the other instance: " << live.last_error();
  EXPECT_EQ(sc::parse_live_frame(*frame), cursor);

  auto pulled = sc::read_pull_response(
      http::request(b, "GET", "/v1/sync/pull?since=0&limit=500", std::nullopt, http::bearer(phone)).body);
  ASSERT_TRUE(pulled) << pulled.error().full();
  ASSERT_EQ(pulled->records.size(), 1u);
  EXPECT_EQ(pulled->records[0].ciphertext, "AAAA");
  // The same version through the other instance is stale there too.
  auto again = sc::read_push_response(http::request(b, "POST", "/v1/sync/push", record, http::bearer(phone)).body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stale.size(), 1u);

  // A device revoked through one instance is refused by the other.
  ASSERT_EQ(http::request(a, "POST", "/v1/devices/self/revoke", std::nullopt, http::bearer(phone)).status, 204);
  EXPECT_EQ(http::request(b, "GET", "/v1/sync/pull", std::nullopt, http::bearer(phone)).status, 401);
  live.close();
}

// The server's connections to `database`, ended from outside; how many there were.
int terminate_sessions(test_support::PgCluster& cluster, const std::string& database) {
  // The name is one the test made from digits; never input.
  auto ended = cluster.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
                            "' AND pid <> pg_backend_pid()");
  EXPECT_TRUE(ended) << ended.error().full();
  return ended ? *ended : 0;
}

TEST_F(SyncServerScaleOut, ServerRecoversWhenTheDatabaseDropsItsConnections) {
  const std::string database = uri->substr(uri->rfind('/') + 1);
  test_support::SyncServerProcess::Options options;
  options.store = *uri;
  auto server = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(server) << server.error().full();
  const std::string url = (*server)->url();
  auto made =
      http::request(url, "POST", "/v1/accounts",
                    Json{{"deviceName", "laptop"}, {"recoveryVerifier", b64(32)}, {"wrappedKey", b64(73)}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = Json::parse(made.body)["deviceToken"];
  int pushed = 0;
  // Many requests at once, so that the server holds all of its connections.
  auto burst = [&](const std::string& when) {
    std::vector<std::future<http::Answer>> answers;
    for (int i = 0; i < 24; ++i) {
      const std::string id = "r" + std::to_string(pushed++);
      answers.push_back(std::async(std::launch::async, [&, id] {
        return http::request(url, "POST", "/v1/sync/push",
                             R"({"records":[{"recordId":")" + id +
                                 R"(","recordType":"block","version":"v1","deleted":false,"ciphertext":"AAAA"}]})",
                             http::bearer(token), std::chrono::seconds(10));
      }));
    }
    for (auto& a : answers) {
      const auto res = a.get();
      EXPECT_EQ(res.status, 200) << when << ": " << res.body;
    }
  };
  burst("at start");
  for (int round = 0; round < 3; ++round) {
    EXPECT_GT(terminate_sessions(*cluster, database), 0);
    // Time deliberately let pass, as between two requests of real devices: the farewells of the
    // ended sessions arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    burst("after pg_terminate_backend, round " + std::to_string(round));
  }

  ASSERT_TRUE(cluster->restart());
  burst("after a restart of the cluster");
  // The LISTEN connection comes back too (within a second or so): live channels hear pushes.
  bool heard = false;
  for (int i = 0; i < 10 && !heard; ++i) {
    http::LiveClient live;
    ASSERT_EQ(live.connect(url, token), 101);
    ASSERT_TRUE(live.next_text(std::chrono::seconds(5)));
    burst("while waiting for a notice");
    heard = live.next_text(std::chrono::seconds(2)).has_value();
  }
  EXPECT_TRUE(heard) << "no live notice after the restart";
  auto pulled = sc::read_pull_response(
      http::request(url, "GET", "/v1/sync/pull?since=0&limit=1000", std::nullopt, http::bearer(token)).body);
  ASSERT_TRUE(pulled) << pulled.error().full();
  EXPECT_EQ(static_cast<int>(pulled->records.size()), pushed) << "every accepted push is kept";
  const std::string log = (*server)->log_text();
  EXPECT_EQ(log.find("timed out waiting for a connection"), std::string::npos);
  if (HasFailure())
    std::fprintf(stderr, "server log:\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
}

}  // namespace
