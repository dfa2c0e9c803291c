// 10,000 block records pushed by one device and pulled and applied by another through our sync
// server on 127.0.0.1 (one engine pass on each: pushes of up to 1,000 records and 4 MiB, pages of
// 500), against the bare cost of sealing the same payloads and inserting the same rows with
// SQLite directly. Prints each time, the ratio and records per second.
//
//   ninja -C build sync_roundtrip_bench && build/sync_roundtrip_bench
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/uuid.h"
#include "bench/bench_support.h"
#include "bench/sync_bench_support.h"
#include "crypto.h"
#include "sync_client.h"
#include "sync_store.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace sc = qor_shared::sync_client;
namespace ss = qor_shared::sync_store;
using namespace bench::sync;

const int kRecords = bench::sized(10000);
constexpr int kRounds = 3;

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  auto account = ss::SecretKey::generate();
  test_support::TempDir dir;
  asio::io_context io;

  const auto rows = make_rows(kRecords);

  std::vector<double> push_ms, pull_ms, ours_ms, bare_ms;
  for (int round = 0; round < kRounds; ++round) {
    const ServerAccount server = start_account(io);
    const sc::SyncClient& sender_client = *server.first;
    const sc::SyncClient receiver_client = server.join(io, "receiver");

    auto sender_pool = fresh_db(dir.path() / ("sender" + std::to_string(round) + ".db"));
    insert_rows(*sender_pool, rows);
    auto receiver_pool = fresh_db(dir.path() / ("receiver" + std::to_string(round) + ".db"));
    ss::SyncStore sender(sender_pool), receiver(receiver_pool);

    auto t0 = Clock::now();
    auto pushed = run(io, sender_client.sync_once(sender, account));
    push_ms.push_back(ms_since(t0));
    check(pushed.has_value() && pushed->pushed == static_cast<std::uint32_t>(kRecords), "pushing every record");

    auto t1 = Clock::now();
    auto pulled = run(io, receiver_client.sync_once(receiver, account));
    pull_ms.push_back(ms_since(t1));
    check(pulled.has_value() && pulled->applied == static_cast<std::uint32_t>(kRecords), "applying every record");
    ours_ms.push_back(push_ms.back() + pull_ms.back());

    bare_ms.push_back(bare_seal_and_insert(dir.path() / ("bare" + std::to_string(round) + ".db"), rows, account));
  }

  const double ours = bench::fastest(ours_ms), bare = bench::fastest(bare_ms);
  std::printf("push of %d records through the server:          %9.2f ms\n", kRecords, bench::fastest(push_ms));
  std::printf("pull and apply of %d records from the server:   %9.2f ms\n", kRecords, bench::fastest(pull_ms));
  bench::report("sync round trip through the server vs bare seal + insert", ours, bare, 2);
  std::printf("records per second: ours %.0f, bare %.0f\n", kRecords / (ours / 1000.0), kRecords / (bare / 1000.0));
  return 0;
}
