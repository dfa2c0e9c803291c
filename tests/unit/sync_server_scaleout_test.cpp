// Two server instances on one PostgreSQL database: accounts, tokens and records are shared, and
// a push through one instance reaches a live channel held by the other.
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "sync_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/plain_http.h"
#include "tests/support/sync_server_process.h"

namespace {

namespace sc = qor_shared::sync_client;
namespace http = test_support::http;
using Json = nlohmann::json;

std::string b64(std::size_t n) {
  std::string raw(n, '\0');
  randombytes_buf(raw.data(), n);
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

TEST(SyncServerScaleOut, TwoInstancesShareOnePostgresqlDatabase) {
  ASSERT_GE(sodium_init(), 0);
  auto cluster = test_support::PgCluster::start();
  if (!cluster && cluster.error().message() == test_support::PgCluster::kMissing)
    GTEST_SKIP() << cluster.error().message();
  ASSERT_TRUE(cluster) << cluster.error().full();
  auto uri = (*cluster)->fresh_database();
  ASSERT_TRUE(uri) << uri.error().full();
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

}  // namespace
