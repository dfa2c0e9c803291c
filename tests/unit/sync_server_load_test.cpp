// Load on one server instance with its SQLite store: 200 devices in 50 accounts push and pull at
// once for 30 s. Nothing accepted may be lost, nothing of one account may reach another, and the
// server must keep answering. Registered as its own ctest entry; prints its figures.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "sync_client.h"
#include "tests/support/plain_http.h"
#include "tests/support/sync_server_process.h"

namespace {

namespace sc = qor_shared::sync_client;
namespace http = test_support::http;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 50;
constexpr int kDevicesPerAccount = 4;
constexpr auto kDuration = std::chrono::seconds(30);

std::string b64(const std::string& raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

struct Device {
  int account = 0;
  int index = 0;
  std::string token;
  // What this device saw accepted, and what it pulled: record id -> newest version.
  std::map<std::string, std::string> accepted;
  std::map<std::string, std::string> pulled;
  std::int64_t cursor = 0;
  std::uint64_t pushes = 0, pulls = 0, records_pushed = 0, records_pulled = 0;
  std::vector<std::string> faults;
};

// The ciphertext names its account, so that a record that crosses accounts is recognised.
std::string ciphertext_for(int account, const std::string& id) {
  return b64("account " + std::to_string(account) + " record " + id + std::string(200, '.'));
}

void pull_until_done(http::Connection& conn, Device& d, int max_pages) {
  for (int page = 0; page < max_pages; ++page) {
    auto res = conn.request("GET", "/v1/sync/pull?since=" + std::to_string(d.cursor) + "&limit=500", std::nullopt,
                            http::bearer(d.token));
    ++d.pulls;
    if (res.status != 200) {
      d.faults.push_back("pull answered " + std::to_string(res.status) + ": " + res.body.substr(0, 200));
      return;
    }
    auto answer = sc::read_pull_response(res.body);
    if (!answer) {
      d.faults.push_back("pull answer: " + answer.error().full());
      return;
    }
    if (answer->cursor < d.cursor) d.faults.push_back("cursor went back");
    d.cursor = answer->cursor;
    for (const auto& r : answer->records) {
      ++d.records_pulled;
      if (r.ciphertext != ciphertext_for(d.account, r.record_id)) {
        d.faults.push_back("record " + r.record_id + " of another account, or altered");
      }
      auto& version = d.pulled[r.record_id];
      if (r.version > version) version = r.version;
    }
    if (!answer->has_more) return;
  }
}

TEST(SyncServerLoad, TwoHundredDevicesInFiftyAccountsForThirtySeconds) {
  ASSERT_GE(sodium_init(), 0);
  test_support::SyncServerProcess::Options options;
  options.args = {"--attempt-limit", "1000"};  // the devices join by recovery, all from one address
  auto server = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(server) << server.error().full();
  const std::string url = (*server)->url();

  std::vector<Device> devices;
  for (int a = 0; a < kAccounts; ++a) {
    std::string verifier(32, '\0');
    randombytes_buf(verifier.data(), verifier.size());
    const std::string recovery = b64(verifier);
    for (int i = 0; i < kDevicesPerAccount; ++i) {
      // The first device makes the account, the others join by recovery.
      auto res =
          i == 0 ? http::request(url, "POST", "/v1/accounts",
                                 Json{{"deviceName", "d0"},
                                      {"recoveryVerifier", recovery},
                                      {"wrappedKey", b64("key of " + std::to_string(a))}}
                                     .dump())
                 : http::request(url, "POST", "/v1/recover",
                                 Json{{"deviceName", "d" + std::to_string(i)}, {"recoveryVerifier", recovery}}.dump());
      ASSERT_EQ(res.status, 200) << res.body;
      Device d;
      d.account = a;
      d.index = i;
      d.token = Json::parse(res.body)["deviceToken"];
      devices.push_back(std::move(d));
    }
  }

  const auto start = Clock::now();
  const auto stop_at = start + kDuration;
  std::vector<std::thread> threads;
  for (auto& device : devices) {
    threads.emplace_back([&d = device, &url, stop_at] {
      http::Connection conn(url);
      for (std::uint64_t round = 0; Clock::now() < stop_at && round < 1000000; ++round) {
        // A few new records, and a record that every device of the account keeps rewriting, so
        // that pushes of one account contend and some of them are stale.
        Json records = Json::array();
        const int fresh = 1 + static_cast<int>(round % 4);
        for (int k = 0; k < fresh; ++k) {
          const std::string id = "d" + std::to_string(d.index) + "-" + std::to_string(round) + "-" + std::to_string(k);
          records.push_back({{"recordId", id},
                             {"recordType", "block"},
                             {"version", "v1"},
                             {"deleted", false},
                             {"ciphertext", ciphertext_for(d.account, id)}});
        }
        char version[64];
        std::snprintf(version, sizeof version, "%020lld-%d",
                      static_cast<long long>(Clock::now().time_since_epoch().count()), d.index);
        records.push_back({{"recordId", "shared"},
                           {"recordType", "block"},
                           {"version", version},
                           {"deleted", false},
                           {"ciphertext", ciphertext_for(d.account, "shared")}});
        auto res = conn.request("POST", "/v1/sync/push", Json{{"records", records}}.dump(), http::bearer(d.token));
        ++d.pushes;
        if (res.status != 200) {
          d.faults.push_back("push answered " + std::to_string(res.status) + ": " + res.body.substr(0, 200));
          break;
        }
        auto answer = sc::read_push_response(res.body);
        if (!answer) {
          d.faults.push_back("push answer: " + answer.error().full());
          break;
        }
        if (answer->accepted.size() + answer->stale.size() != records.size()) d.faults.push_back("records unanswered");
        for (const auto& ref : answer->accepted) {
          ++d.records_pushed;
          auto& v = d.accepted[ref.record_id];
          if (ref.version > v) v = ref.version;
        }
        pull_until_done(conn, d, 20);
        if (!d.faults.empty()) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Every device catches up, then holds every record its account accepted, in its newest version.
  std::uint64_t pushes = 0, pulls = 0, pushed = 0, pulled = 0;
  std::map<int, std::map<std::string, std::string>> accepted_by_account;
  for (auto& d : devices) {
    for (const auto& [id, v] : d.accepted) {
      auto& best = accepted_by_account[d.account][id];
      if (v > best) best = v;
    }
  }
  for (auto& d : devices) {
    http::Connection conn(url);
    pull_until_done(conn, d, 1000);
    for (const auto& f : d.faults) ADD_FAILURE() << "device " << d.account << "/" << d.index << ": " << f;
    std::size_t missing = 0;
    for (const auto& [id, v] : accepted_by_account[d.account]) {
      auto it = d.pulled.find(id);
      if (it == d.pulled.end() || it->second != v) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "device " << d.account << "/" << d.index << " lacks accepted records";
    EXPECT_EQ(d.pulled.size(), accepted_by_account[d.account].size());
    pushes += d.pushes;
    pulls += d.pulls;
    pushed += d.records_pushed;
    pulled += d.records_pulled;
  }
  std::printf(
      "load: %d devices, %d accounts, %.1f s: %llu pushes (%.0f/s), %llu records accepted (%.0f/s), "
      "%llu pulls (%.0f/s), %llu records pulled\n",
      kAccounts * kDevicesPerAccount, kAccounts, seconds, static_cast<unsigned long long>(pushes), pushes / seconds,
      static_cast<unsigned long long>(pushed), pushed / seconds, static_cast<unsigned long long>(pulls),
      pulls / seconds, static_cast<unsigned long long>(pulled));
  EXPECT_GT(pushed, 0u);
  const int status = (*server)->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server did not end cleanly: " << status;
}

}  // namespace
