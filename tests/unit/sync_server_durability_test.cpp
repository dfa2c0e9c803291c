// The sync server on its SQLite store, killed with SIGKILL again and again while devices push:
// every record a 200 answer accepted must be there after the restart, at its version or newer,
// and the store must pass its integrity check. Accounts have a small quota, so that refused
// pushes (403) mix with accepted ones in the same grouped commits, and records run from a few
// bytes to 300 KB, so that one commit outgrows the page cache.
//
// MORVIK_KILL_ROUNDS sets the number of kills (default 6: the fault this guards against showed
// about once in 280 kills; a long run is `MORVIK_KILL_ROUNDS=80`, several side by side).
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "tests/support/plain_http.h"
#include "tests/support/sync_load.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace http = test_support::http;

constexpr int kAccounts = 4;
constexpr int kDevicesPerAccount = 2;
constexpr std::int64_t kQuota = 3'000'000;

int kill_rounds() {
  const char* env = std::getenv("MORVIK_KILL_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 6;
}

struct Account {
  std::vector<std::string> tokens;
  std::mutex mutex;
  std::map<std::string, std::string> accepted;  // record id -> newest version a 200 accepted
};

// The server's address, changed at every restart; workers read it for each push.
struct Target {
  std::mutex mutex;
  std::string url;
  std::string get() {
    std::lock_guard lock(mutex);
    return url;
  }
  void set(std::string u) {
    std::lock_guard lock(mutex);
    url = std::move(u);
  }
};

std::string next_version() {
  static std::atomic<std::uint64_t> seq{0};
  char text[64];
  std::snprintf(text, sizeof text, "%020lld-%08llu",
                static_cast<long long>(std::chrono::system_clock::now().time_since_epoch().count()),
                static_cast<unsigned long long>(++seq));
  return text;
}

void push_forever(Account& account, const std::string& token, Target& target, const std::atomic<bool>& stop,
                  unsigned seed) {
  std::mt19937 rnd(seed);
  const std::size_t sizes[] = {10, 1000, 20'000, 100'000, 300'000};
  const int batch_sizes[] = {1, 2, 5, 10, 20};
  for (int round = 0; !stop && round < 1'000'000; ++round) {
    Json records = Json::array();
    std::map<std::string, bool> used;
    const int n = batch_sizes[rnd() % 5];
    for (int i = 0; i < n; ++i) {
      const std::string id = "k" + std::to_string(rnd() % 40);
      if (used[id]) continue;
      used[id] = true;
      Json record{{"recordId", id}, {"recordType", "block"}, {"version", next_version()}};
      const bool deleted = rnd() % 100 < 15;
      record["deleted"] = deleted;
      if (!deleted) record["ciphertext"] = test_support::load::random_b64(sizes[rnd() % 5]);
      records.push_back(std::move(record));
    }
    auto answer = http::request(target.get(), "POST", "/v1/sync/push", Json{{"records", records}}.dump(),
                                http::bearer(token), std::chrono::seconds(20));
    if (answer.status != 200) {
      // Refused (403), or the server went down under it: both are fine here; a deliberate pause
      // while it is down rather than spin.
      if (answer.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto body = Json::parse(answer.body, nullptr, false);
    if (!body.is_object() || !body.contains("accepted")) continue;
    std::lock_guard lock(account.mutex);
    for (const auto& ref : body["accepted"]) {
      auto& newest = account.accepted[ref.value("recordId", "")];
      newest = std::max(newest, ref.value("version", std::string()));
    }
  }
}

// Every record of the account as the server answers a full pull: id -> version.
std::map<std::string, std::string> pull_all(const std::string& url, const std::string& token, std::string& fault) {
  std::map<std::string, std::string> stored;
  std::int64_t since = 0;
  for (int page = 0; page < 10'000; ++page) {
    auto answer = http::request(url, "GET", "/v1/sync/pull?since=" + std::to_string(since) + "&limit=1000",
                                std::nullopt, http::bearer(token), std::chrono::seconds(60));
    if (answer.status != 200) {
      fault = "pull answered " + std::to_string(answer.status) + ": " + answer.body.substr(0, 200);
      return stored;
    }
    auto body = Json::parse(answer.body, nullptr, false);
    if (!body.is_object()) {
      fault = "pull answer is no JSON object";
      return stored;
    }
    for (const auto& r : body["records"]) stored[r.value("recordId", "")] = r.value("version", "");
    since = body.value("cursor", since);
    if (!body.value("hasMore", false)) return stored;
  }
  fault = "pull never ended";
  return stored;
}

TEST(SyncServerDurability, AcceptedPushesSurviveKillsOfTheServer) {
  ASSERT_GE(sodium_init(), 0);
  test_support::TempDir dir;
  const auto store_path = dir.path() / "sync.db";
  test_support::SyncServerProcess::Options options;
  options.store = "sqlite:" + store_path.string();
  options.args = {
      "--max-account-bytes", std::to_string(kQuota), "--attempt-limit", "100000", "--account-limit", "1000"};
  auto server = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(server) << server.error().full();

  Target target;
  target.set((*server)->url());
  std::string why;
  auto devices = test_support::load::join(
      kAccounts, kDevicesPerAccount, [&](int) { return target.get(); }, why);
  ASSERT_FALSE(devices.empty()) << why;
  std::vector<Account> accounts(kAccounts);
  for (const auto& d : devices) accounts[d.account].tokens.push_back(d.token);

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int a = 0; a < kAccounts; ++a) {
    for (const auto& token : accounts[a].tokens) {
      workers.emplace_back(push_forever, std::ref(accounts[a]), token, std::ref(target), std::cref(stop),
                           static_cast<unsigned>(workers.size() + 1));
    }
  }

  std::mt19937 rnd(53);
  const int rounds = kill_rounds();
  int lost = 0;
  std::size_t checked = 0;
  for (int round = 1; round <= rounds && lost == 0; ++round) {
    // The pushes run for a random while (time deliberately let pass): the kill may fall anywhere
    // in a commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rnd() % 2500));
    (*server)->kill_now();

    // With the server down: the store as the kill left it.
    {
      auto conn = base::sqlite::Connection::open(store_path);
      ASSERT_TRUE(conn.has_value()) << conn.error().full();
      EXPECT_EQ(test_support::text(*conn, "PRAGMA integrity_check"), "ok") << "round " << round;
      EXPECT_EQ(test_support::count(*conn,
                                    "SELECT count(*) FROM accounts a WHERE stored_bytes != (SELECT "
                                    "coalesce(sum(length(record_id) + length(record_type) + length(version) + "
                                    "coalesce(length(CAST(ciphertext AS BLOB)), 0) + 128), 0) FROM records r "
                                    "WHERE r.account_id = a.id) OR stored_records != (SELECT count(*) FROM "
                                    "records r WHERE r.account_id = a.id)"),
                0)
          << "round " << round << ": an account's counts disagree with its records";
    }

    server = test_support::SyncServerProcess::start(options);
    ASSERT_TRUE(server) << server.error().full();
    // What was accepted before the kill is read under the lock: answers that arrive from now on
    // may be newer than the pull below and are checked in a later round.
    std::vector<std::map<std::string, std::string>> accepted(kAccounts);
    for (int a = 0; a < kAccounts; ++a) {
      std::lock_guard lock(accounts[a].mutex);
      accepted[a] = accounts[a].accepted;
    }
    target.set((*server)->url());
    for (int a = 0; a < kAccounts; ++a) {
      std::string fault;
      const auto stored = pull_all((*server)->url(), accounts[a].tokens[0], fault);
      ASSERT_TRUE(fault.empty()) << fault;
      for (const auto& [id, version] : accepted[a]) {
        ++checked;
        auto it = stored.find(id);
        if (it == stored.end() || it->second < version) {
          ++lost;
          ADD_FAILURE() << "round " << round << ": accepted " << id << " at " << version << " but the server has "
                        << (it == stored.end() ? "nothing" : it->second);
        }
      }
    }
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(lost, 0);
  EXPECT_GT(checked, 0u) << "no push was accepted: the run tested nothing";
  std::printf("%d kills, %zu accepted records checked, %d lost\n", rounds, checked, lost);
}

}  // namespace
