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
#include "crypto.h"
#include "sync_store.h"
#include "tests/unit/test_support.h"

namespace {

namespace ss = qor_shared::sync_store;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10000;
constexpr int kRounds = 3;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

std::shared_ptr<base::sqlite::Pool> fresh_db(const std::filesystem::path& path) {
  { auto migrated = test_support::migrated_db(path); }
  auto pool = base::sqlite::Pool::open(path);
  check(pool.has_value(), "opening the database");
  return *pool;
}

struct Row {
  std::string id, content, version;
};

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  auto account = ss::SecretKey::generate();
  test_support::TempDir dir;

  std::vector<Row> rows(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    rows[i] = {base::uuid::v7(), "Note " + std::to_string(i) + ": " + std::string(200, 'a' + i % 26), base::uuid::v7()};
  }
  const char* insert_sql =
      "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version) "
      "VALUES (?, ?, '2026-03-05T10:00:00+09:00', '2026-03-05T10:00:00+09:00', '2026-03-05', 'a0', ?)";

  // The sender: 10,000 blocks queued by the triggers.
  auto sender_pool = fresh_db(dir.path() / "sender.db");
  {
    auto conn = sender_pool->acquire();
    auto tx = base::sqlite::Transaction::begin(**conn);
    auto stmt = (*conn)->prepare(insert_sql);
    for (const auto& r : rows) {
      (void)stmt->reset();
      (void)stmt->bind_all({r.id, r.content, r.version});
      check(stmt->step().has_value(), "inserting");
    }
    check(tx->commit().has_value(), "commit");
  }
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
    check(all.size() == kRecords, "every record sent");

    auto t1 = Clock::now();
    std::uint32_t applied = 0;
    for (std::size_t at = 0; at < all.size(); at += 500) {
      std::vector<ss::SyncRecord> page(all.begin() + at, all.begin() + std::min(all.size(), at + 500));
      auto counts = receiver.apply_remote(account, page);
      check(counts.has_value(), "apply_remote");
      applied += counts->applied;
    }
    apply_ms.push_back(ms_since(t1));
    check(applied == kRecords, "every record applied");
    ours_ms.push_back(out_ms.back() + apply_ms.back());

    // Bare: seal the same payloads and insert the same rows directly.
    auto bare_pool = fresh_db(dir.path() / ("bare" + std::to_string(round) + ".db"));
    auto t2 = Clock::now();
    std::size_t sink = 0;
    {
      auto conn = bare_pool->acquire();
      auto tx = base::sqlite::Transaction::begin(**conn);
      auto stmt = (*conn)->prepare(insert_sql);
      for (const auto& r : rows) {
        const std::string payload =
            ss::write_payload(ss::BlockPayload{"markdown", r.content, "2026-03-05T10:00:00+09:00",
                                               "2026-03-05T10:00:00+09:00", "2026-03-05", "a0", false, std::nullopt});
        const std::string aad = qor_shared::crypto::record_aad("block", r.id, r.version, false);
        auto env =
            qor_shared::crypto::seal(account, qor_shared::crypto::as_bytes(payload), qor_shared::crypto::as_bytes(aad));
        sink += qor_shared::crypto::base64_encode(*env).size();
        (void)stmt->reset();
        (void)stmt->bind_all({r.id, r.content, r.version});
        check(stmt->step().has_value(), "bare insert");
      }
      check(tx->commit().has_value(), "bare commit");
    }
    bare_ms.push_back(ms_since(t2));
    if (sink == 0) return 1;
  }

  const double ours = bench::fastest(ours_ms), bare = bench::fastest(bare_ms);
  std::printf("next_outgoing + ack of %d records:   %9.2f ms\n", kRecords, bench::fastest(out_ms));
  std::printf("apply_remote of %d records:          %9.2f ms\n", kRecords, bench::fastest(apply_ms));
  bench::report("sync store out + apply vs bare seal + insert", ours, bare, 3);
  std::printf("records per second: ours %.0f, bare %.0f\n", kRecords / (ours / 1000.0), kRecords / (bare / 1000.0));
  return 0;
}
