// 10,000 block records from one local.db to another through the sync store: next_outgoing
// (batches of 200, acknowledged) on the sender and apply_remote (pages of 500) on a fresh
// receiver, against the bare cost of sealing the same payloads and inserting the same rows
// with SQLite directly in one transaction. Prints each time, the ratio and records per second.
//
//   ninja -C build sync_apply_bench && build/sync_apply_bench
#include <sodium.h>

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
#include "sync_store.h"
#include "tests/support/test_support.h"

namespace {

namespace ss = qor_shared::sync_store;
using namespace bench::sync;

const int kRecords = bench::sized(10000);
constexpr int kRounds = 3;

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  auto account = ss::SecretKey::generate();
  test_support::TempDir dir;

  const auto rows = make_rows(kRecords);

  // The sender: 10,000 blocks queued by the triggers.
  auto sender_pool = fresh_db(dir.path() / "sender.db");
  insert_rows(*sender_pool, rows);
  ss::SyncStore sender(sender_pool);

  std::vector<double> out_ms, apply_ms, ours_ms, bare_ms;
  for (int round = 0; round < kRounds; ++round) {
    check(sender.enqueue_all().has_value(), "enqueue_all");
    auto receiver_pool = fresh_db(dir.path() / ("receiver" + std::to_string(round) + ".db"));
    ss::SyncStore receiver(receiver_pool);

    auto t0 = Clock::now();
    std::vector<ss::SyncRecord> all;
    for (int batch = 0; batch < kRecords; ++batch) {
      auto records = sender.next_outgoing(account, 200);
      check(records.has_value(), "next_outgoing");
      if (records->empty()) break;
      std::vector<ss::RecordRef> refs;
      for (const auto& r : *records) refs.push_back({r.record_id, r.version});
      check(sender.ack(refs).has_value(), "ack");
      all.insert(all.end(), records->begin(), records->end());
    }
    out_ms.push_back(ms_since(t0));
    check(all.size() == static_cast<std::size_t>(kRecords), "every record sent");

    auto t1 = Clock::now();
    std::uint32_t applied = 0;
    for (std::size_t at = 0; at < all.size(); at += 500) {
      std::vector<ss::SyncRecord> page(all.begin() + at, all.begin() + std::min(all.size(), at + 500));
      auto counts = receiver.apply_remote(account, page);
      check(counts.has_value(), "apply_remote");
      applied += counts->applied;
    }
    apply_ms.push_back(ms_since(t1));
    check(applied == static_cast<std::uint32_t>(kRecords), "every record applied");
    ours_ms.push_back(out_ms.back() + apply_ms.back());

    bare_ms.push_back(bare_seal_and_insert(dir.path() / ("bare" + std::to_string(round) + ".db"), rows, account));
  }

  const double ours = bench::fastest(ours_ms), bare = bench::fastest(bare_ms);
  std::printf("next_outgoing + ack of %d records:   %9.2f ms\n", kRecords, bench::fastest(out_ms));
  std::printf("apply_remote of %d records:          %9.2f ms\n", kRecords, bench::fastest(apply_ms));
  bench::report("sync store out + apply vs bare seal + insert", ours, bare, 1.5);
  std::printf("records per second: ours %.0f, bare %.0f\n", kRecords / (ours / 1000.0), kRecords / (bare / 1000.0));
  return 0;
}
