// Load on one server instance with its SQLite store: 200 devices in 50 accounts push and pull at
// once for 30 s. Nothing accepted may be lost, nothing of one account may reach another, and the
// server must keep answering. Registered as its own ctest entry; prints its figures. The longer
// run over both stores is bench/sync_server_load_bench.cpp.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/sync_load.h"
#include "tests/support/sync_server_process.h"

namespace {

namespace load = test_support::load;

constexpr int kAccounts = 50;
constexpr int kDevicesPerAccount = 4;
constexpr auto kDuration = std::chrono::seconds(30);

TEST(SyncServerLoad, TwoHundredDevicesInFiftyAccountsForThirtySeconds) {
  ASSERT_GE(sodium_init(), 0);
  test_support::SyncServerProcess::Options options;
  // The devices make their accounts, join by recovery and connect, all from one address.
  options.args = {"--attempt-limit", "1000", "--account-limit", "1000", "--max-connections-per-address", "1000"};
  auto server = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(server) << server.error().full();
  const std::string url = (*server)->url();

  std::string why;
  auto devices = load::join(
      kAccounts, kDevicesPerAccount, [&](int) { return url; }, why);
  ASSERT_FALSE(devices.empty()) << why;

  const auto start = load::Clock::now();
  std::vector<std::thread> threads;
  for (auto& device : devices)
    threads.emplace_back([&d = device, stop_at = start + kDuration] { load::run(d, stop_at); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(load::Clock::now() - start).count();

  EXPECT_EQ(load::catch_up_and_count_missing(devices), 0u) << "devices lack accepted records";
  std::uint64_t pushes = 0, pulls = 0, pushed = 0, pulled = 0;
  for (const auto& d : devices) {
    for (const auto& f : d.faults) ADD_FAILURE() << "device " << d.account << "/" << d.index << ": " << f;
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
