// What the sync benchmarks share: fresh migrated databases, the block rows they move, and the
// bare cost they are measured against (sealing the same payloads and inserting the same rows
// with SQLite directly, in one transaction).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/uuid.h"
#include "crypto.h"
#include "sync_store.h"
#include "tests/unit/test_support.h"

namespace bench::sync {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kInsertBlock =
    "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version) "
    "VALUES (?, ?, '2026-03-05T10:00:00+09:00', '2026-03-05T10:00:00+09:00', '2026-03-05', 'a0', ?)";

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

inline std::shared_ptr<base::sqlite::Pool> fresh_db(const std::filesystem::path& path) {
  { auto migrated = test_support::migrated_db(path); }
  auto pool = base::sqlite::Pool::open(path);
  check(pool.has_value(), "opening the database");
  return *pool;
}

struct Row {
  std::string id, content, version;
};

inline std::vector<Row> make_rows(int count) {
  std::vector<Row> rows(count);
  for (int i = 0; i < count; ++i) {
    rows[i] = {base::uuid::v7(), "Note " + std::to_string(i) + ": " + std::string(200, 'a' + i % 26), base::uuid::v7()};
  }
  return rows;
}

// Inserts the rows as blocks in one transaction (the triggers queue each one).
inline void insert_rows(base::sqlite::Pool& pool, const std::vector<Row>& rows) {
  auto conn = pool.acquire();
  auto tx = base::sqlite::Transaction::begin(**conn);
  auto stmt = (*conn)->prepare(kInsertBlock);
  for (const auto& r : rows) {
    (void)stmt->reset();
    (void)stmt->bind_all({r.id, r.content, r.version});
    check(stmt->step().has_value(), "inserting");
  }
  check(tx->commit().has_value(), "commit");
}

// Milliseconds to seal every row's payload under `account` and insert the rows into a fresh
// database at `path`.
inline double bare_seal_and_insert(const std::filesystem::path& path, const std::vector<Row>& rows,
                                   const qor_shared::crypto::SecretKey& account) {
  namespace ss = qor_shared::sync_store;
  auto pool = fresh_db(path);
  const auto t0 = Clock::now();
  std::size_t sink = 0;
  {
    auto conn = pool->acquire();
    auto tx = base::sqlite::Transaction::begin(**conn);
    auto stmt = (*conn)->prepare(kInsertBlock);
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
  check(sink > 0, "sealing");
  return ms_since(t0);
}

}  // namespace bench::sync
