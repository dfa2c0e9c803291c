// The sync server at the scale of many users: 500 devices in 100 accounts push and pull for two
// minutes, each also holding a live channel, on the SQLite store (one instance) and on the
// PostgreSQL store (two instances on one database; each device's live channel is on the other
// instance than its requests, so notices cross instances). Prints throughput, latency of pushes,
// pulls and live upgrades, errors, records lost or crossing accounts, live channels dropped, and
// each instance's memory at start and end.
//
//   sync_server_load_bench [SECONDS [DEVICES [ACCOUNTS]]]     (default 120 500 100)
#include <sodium.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tests/support/pg_cluster.h"
#include "tests/support/sync_load.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace load = test_support::load;
using tcp = asio::ip::tcp;
using load::Clock;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_server_load_bench: %s\n", why.c_str());
  std::exit(1);
}

struct LiveStats {
  std::mutex mutex;
  std::vector<double> upgrade_ms;
  int failed = 0;   // upgrades refused or not done within the device's 10 s
  int dropped = 0;  // channels that ended while the run went on
  std::atomic<long> frames{0};
};

// One device's live channel, as the device keeps it: connect within 10 s, and count a channel
// silent (no message, no ping) for 75 s as lost; reconnect after a second.
asio::awaitable<void> hold_live(std::string url, std::string token, LiveStats& stats, const std::atomic<bool>& stop) {
  auto ex = co_await asio::this_coro::executor;
  const auto [host, port] = test_support::http::host_port(url);
  while (!stop) {
    websocket::stream<beast::tcp_stream> ws(ex);
    tcp::resolver resolver(ex);
    const auto start = Clock::now();
    beast::get_lowest_layer(ws).expires_after(10s);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
    boost::system::error_code ec = rec;
    if (!ec) ec = std::get<0>(co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple));
    if (!ec) {
      ws.set_option(websocket::stream_base::decorator(
          [&token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
      ec = std::get<0>(co_await ws.async_handshake(host + ":" + port, "/v1/sync/live", use_tuple));
    }
    {
      std::lock_guard lock(stats.mutex);
      if (ec) {
        ++stats.failed;
      } else {
        stats.upgrade_ms.push_back(load::ms_since(start));
      }
    }
    if (!ec) {
      beast::get_lowest_layer(ws).expires_never();
      auto heard = std::make_shared<Clock::time_point>(Clock::now());
      ws.control_callback([heard](websocket::frame_type, beast::string_view) { *heard = Clock::now(); });
      // The device's 75 s without any message.
      asio::steady_timer watchdog(ex);
      asio::co_spawn(
          ex,
          [&ws, &watchdog, heard]() -> asio::awaitable<void> {
            for (;;) {
              watchdog.expires_after(5s);
              auto [wec] = co_await watchdog.async_wait(use_tuple);
              if (wec) co_return;
              if (Clock::now() - *heard > 75s) {
                beast::get_lowest_layer(ws).cancel();
                co_return;
              }
            }
          },
          asio::detached);
      for (;;) {
        beast::flat_buffer buffer;
        auto [rec2, n] = co_await ws.async_read(buffer, use_tuple);
        if (rec2) break;
        *heard = Clock::now();
        ++stats.frames;
      }
      watchdog.cancel();
      if (!stop) {
        std::lock_guard lock(stats.mutex);
        ++stats.dropped;
      }
    }
    asio::steady_timer pause(ex, 1s);
    co_await pause.async_wait(use_tuple);
  }
}

long rss_mib(const test_support::SyncServerProcess& server) { return server.resident_kib() / 1024; }

void run(const char* name, const std::vector<test_support::SyncServerProcess*>& servers, int seconds, int devices_n,
         int accounts) {
  const int n = static_cast<int>(servers.size());
  std::string why;
  auto devices = load::join(
      accounts, devices_n / accounts, [&](int i) { return servers[i % n]->url(); }, why);
  if (devices.empty()) die(why);

  LiveStats live;
  std::atomic<bool> stop{false};
  asio::io_context live_io;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    asio::co_spawn(live_io, hold_live(servers[(i + 1) % n]->url(), devices[i].token, live, stop), asio::detached);
  }
  std::thread live_thread([&] { live_io.run(); });
  std::this_thread::sleep_for(2s);
  std::vector<long> memory_start;
  for (auto* s : servers) memory_start.push_back(rss_mib(*s));

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& device : devices) {
    threads.emplace_back([&d = device, stop_at = start + std::chrono::seconds(seconds)] { load::run(d, stop_at); });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<long> memory_end;
  for (auto* s : servers) memory_end.push_back(rss_mib(*s));
  stop = true;
  live_io.stop();
  live_thread.join();

  const std::size_t missing = load::catch_up_and_count_missing(devices);
  std::uint64_t requests = 0, accepted = 0, errors = 0;
  std::vector<double> push_ms, pull_ms;
  for (const auto& d : devices) {
    requests += d.pushes + d.pulls;
    accepted += d.records_pushed;
    errors += d.faults.size();
    push_ms.insert(push_ms.end(), d.push_ms.begin(), d.push_ms.end());
    pull_ms.insert(pull_ms.end(), d.pull_ms.begin(), d.pull_ms.end());
    for (const auto& f : d.faults) std::fprintf(stderr, "%s device %d/%d: %s\n", name, d.account, d.index, f.c_str());
  }
  std::printf(
      "%s: %zu devices in %d accounts on %d instance(s), %.0f s: %llu requests (%.0f/s), %llu records "
      "accepted (%.0f/s)\n",
      name, devices.size(), accounts, n, took, static_cast<unsigned long long>(requests), requests / took,
      static_cast<unsigned long long>(accepted), accepted / took);
  std::printf("%s:   push p50 %.1f ms, p99 %.1f ms, max %.1f ms; pull p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", name,
              load::percentile(push_ms, 50), load::percentile(push_ms, 99), load::percentile(push_ms, 100),
              load::percentile(pull_ms, 50), load::percentile(pull_ms, 99), load::percentile(pull_ms, 100));
  std::printf("%s:   live: %zu upgrades, p99 %.1f ms, max %.1f ms, %d failed, %d dropped during the run, %ld frames\n",
              name, live.upgrade_ms.size(), load::percentile(live.upgrade_ms, 99),
              load::percentile(live.upgrade_ms, 100), live.failed, live.dropped, live.frames.load());
  std::printf("%s:   errors %llu, accepted records missing on a device %zu\n", name,
              static_cast<unsigned long long>(errors), missing);
  for (int i = 0; i < n; ++i) {
    std::printf("%s:   instance %d memory: %ld MiB at start, %ld MiB at end\n", name, i + 1, memory_start[i],
                memory_end[i]);
  }
  std::fflush(stdout);
}

test_support::SyncServerProcess::Options server_options(const std::string& store) {
  test_support::SyncServerProcess::Options options;
  options.store = store;
  // Every device of the run comes from this one machine.
  options.args = {"--account-limit", "100000", "--attempt-limit", "100000", "--max-connections-per-address", "100000"};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const int devices = argc > 2 ? std::atoi(argv[2]) : 500;
  const int accounts = argc > 3 ? std::atoi(argv[3]) : 100;
  if (seconds <= 0 || devices <= 0 || accounts <= 0 || devices < accounts) die("usage: [SECONDS [DEVICES [ACCOUNTS]]]");
  if (sodium_init() < 0) die("libsodium");
  // A request connection and a live channel per device; the servers inherit the limit.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &files);

  {
    test_support::TempDir dir;
    auto server = test_support::SyncServerProcess::start(server_options("sqlite:" + (dir.path() / "load.db").string()));
    if (!server) die(server.error().full());
    run("sqlite", {server->get()}, seconds, devices, accounts);
  }
  // Static, so that a die() on the way (std::exit) still stops the cluster.
  static auto cluster = test_support::PgCluster::start();
  if (!cluster) {
    std::printf("postgresql: skipped (%s)\n", cluster.error().full().c_str());
    return 0;
  }
  auto uri = (*cluster)->fresh_database();
  if (!uri) die(uri.error().full());
  auto one = test_support::SyncServerProcess::start(server_options(*uri));
  auto two = test_support::SyncServerProcess::start(server_options(*uri));
  if (!one || !two) die("postgresql instances did not start");
  run("postgresql", {one->get(), two->get()}, seconds, devices, accounts);
  return 0;
}
