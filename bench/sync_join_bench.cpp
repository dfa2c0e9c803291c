// A new device joining an account through our sync server on 127.0.0.1: every record pulled and
// applied (engine passes until none is cut short), for 10,000 and for 100,000 records. Prints the
// time, the time per 1,000 records and the peak memory of the join beside each other, and the
// ratios of the larger to the smaller (linear time gives 10, flat memory 1).
//
//   ninja -C build sync_join_bench && build/sync_join_bench
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/sync_bench_support.h"
#include "sync_client.h"
#include "sync_store.h"
#include "tests/support/sync_server_process.h"
#include "tests/unit/test_support.h"

namespace {

namespace asio = boost::asio;
namespace sc = qor_shared::sync_client;
namespace ss = qor_shared::sync_store;
using namespace bench::sync;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts the peak resident size again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Joined {
  double ms = 0;
  double base_mib = 0, peak_mib = 0;
};

// Passes of `client` on `store` until one ends with nothing left; the records it pushed or pulled.
std::uint64_t until_done(asio::io_context& io, const sc::SyncClient& client, const ss::SyncStore& store,
                         const ss::SecretKey& account, bool pulling) {
  std::uint64_t moved = 0;
  for (int pass = 0; pass < 100; ++pass) {
    auto outcome = run(io, client.sync_once(store, account));
    check(outcome.has_value(), "a pass");
    moved += pulling ? outcome->applied : outcome->pushed;
    if (!outcome->cut_short) break;
  }
  return moved;
}

Joined join(int records, const test_support::TempDir& dir, asio::io_context& io) {
  auto account = ss::SecretKey::generate();
  const ServerAccount server = start_account(io);
  const sc::SyncClient& sender_client = *server.first;
  {
    auto sender_pool = fresh_db(dir.path() / ("first" + std::to_string(records) + ".db"));
    insert_rows(*sender_pool, make_rows(records));
    ss::SyncStore sender(sender_pool);
    check(until_done(io, sender_client, sender, account, false) == static_cast<std::uint64_t>(records),
          "pushing every record");
  }

  const sc::SyncClient client = server.join(io, "new");
  auto pool = fresh_db(dir.path() / ("new" + std::to_string(records) + ".db"));
  ss::SyncStore store(pool);

  Joined out;
  reset_peak();
  out.base_mib = status_mib("VmRSS");
  const auto t0 = Clock::now();
  check(until_done(io, client, store, account, true) == static_cast<std::uint64_t>(records), "applying every record");
  out.ms = ms_since(t0);
  out.peak_mib = status_mib("VmHWM");
  return out;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  test_support::TempDir dir;
  asio::io_context io;
  const Joined small = join(10'000, dir, io);
  const Joined large = join(100'000, dir, io);
  for (const auto& [n, j] : {std::pair{10'000, small}, std::pair{100'000, large}}) {
    std::printf("join of %6d records: %9.1f ms (%6.1f ms per 1,000), peak memory %7.1f MiB (+%.1f MiB over %.1f)\n", n,
                j.ms, j.ms / (n / 1000.0), j.peak_mib, j.peak_mib - j.base_mib, j.base_mib);
  }
  std::printf("time ratio 100,000 / 10,000: %.2f (linear: 10)\n", large.ms / small.ms);
  std::printf("memory ratio (peak over start) 100,000 / 10,000: %.2f (flat: 1)\n",
              (large.peak_mib - large.base_mib) / std::max(0.1, small.peak_mib - small.base_mib));
  return 0;
}
