// Devices for the sync store tests: a migrated local.db in its own folder with a pool, a vault
// key of its own and a SyncStore; records move between two devices in-process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/uuid.h"
#include "secret_key.h"
#include "sync_store.h"
#include "tests/support/test_support.h"

namespace sync_test {

using qor_shared::crypto::SecretKey;
using qor_shared::sync_store::ApplyCounts;
using qor_shared::sync_store::RecordRef;
using qor_shared::sync_store::SyncRecord;
using qor_shared::sync_store::SyncStore;

// Fixed versions in increasing order, for rules that compare them.
inline std::string version(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01900000-0000-7000-8000-%012d", n);
  return buf;
}

struct Device {
  explicit Device(bool with_vault_key = true) : vault_key(SecretKey::generate()) {
    { auto migrated = test_support::migrated_db(dir.path() / "local.db"); }
    auto opened = base::sqlite::Pool::open(dir.path() / "local.db");
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().full());
    pool = *opened;
    store = std::make_unique<SyncStore>(
        SyncStore(pool).with_vault_key(with_vault_key ? std::optional<SecretKey>(vault_key.copy()) : std::nullopt));
    // The migrations queue nothing on an empty database; start from an empty outbox.
    exec("DELETE FROM sync_outbox");
  }

  void exec(const std::string& sql, std::initializer_list<base::sqlite::Param> params = {}) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    auto st = (*conn)->execute(sql, params);
    ASSERT_TRUE(st.has_value()) << st.error().full() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto conn = pool->acquire();
    return test_support::text(**conn, sql);
  }
  std::int64_t count(const std::string& sql) {
    auto conn = pool->acquire();
    return test_support::count(**conn, sql);
  }

  // A block as the note commands write it (queued by the triggers).
  void add_block(const std::string& id, const std::string& content, const std::string& ver,
                 const std::string& date = "2026-03-05") {
    exec(
        "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version) "
        "VALUES (?, ?, '2026-03-05T10:00:00+09:00', '2026-03-05T10:00:00+09:00', ?, 'a0', ?)",
        {id, content, date, ver});
  }
  void edit_block(const std::string& id, const std::string& content, const std::string& ver) {
    exec("UPDATE blocks SET content = ?, version = ? WHERE blockId = ?", {content, ver, id});
  }
  void add_inline(const std::string& id, const std::string& parent, const std::string& content,
                  const std::string& ver) {
    exec(
        "INSERT INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version) "
        "VALUES (?, ?, ?, 'python', '2026-03-05T10:00:00+09:00', '2026-03-05T10:00:00+09:00', ?)",
        {id, parent, content, ver});
  }
  void add_collection(const std::string& id, const std::string& name, const std::string& ver) {
    exec(
        "INSERT INTO collections (collectionId, name, color, createdAt, version) "
        "VALUES (?, ?, '#ff0000', '2026-03-05T01:00:00.000Z', ?)",
        {id, name, ver});
  }
  void add_membership(const std::string& block, const std::string& collection, const std::string& ver) {
    exec("INSERT INTO block_collections (blockId, collectionId, version) VALUES (?, ?, ?)", {block, collection, ver});
  }

  // The rows of the four note tables, one line each, in a stable order.
  std::string notes() {
    return text(
        "SELECT coalesce(group_concat(line, '\n'), '') FROM ("
        "SELECT 'b ' || blockId || ' ' || version || ' ' || isLocked || ' ' || assignedDate || ' ' || sortKey || "
        "' ' || CASE isLocked WHEN 0 THEN content || ' ' || coalesce(title, '<none>') ELSE '' END AS line "
        "FROM blocks UNION ALL "
        "SELECT 'i ' || blockId || ' ' || parentBlockId || ' ' || version || ' ' || language FROM inline_blocks "
        "UNION ALL SELECT 'c ' || collectionId || ' ' || name || ' ' || color || ' ' || version FROM collections "
        "UNION ALL SELECT 'm ' || blockId || '/' || collectionId || ' ' || version FROM block_collections "
        "ORDER BY line)");
  }
  std::string outbox() {
    return text(
        "SELECT coalesce(group_concat(recordId || ':' || recordType || ':' || deleted || ':' || version, ','), '') "
        "FROM (SELECT * FROM sync_outbox ORDER BY recordId)");
  }

  // Every byte of the database files (the main file and its write-ahead log).
  std::string file_bytes() {
    std::string all;
    for (const char* name : {"local.db", "local.db-wal"}) {
      std::ifstream in(dir.path() / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  test_support::TempDir dir;
  SecretKey vault_key;
  std::shared_ptr<base::sqlite::Pool> pool;
  std::unique_ptr<SyncStore> store;
};

// Moves every queued record of `from` to `to` in pages, as the engine would through the server,
// and acknowledges them on `from`. Gives the summed counts of the receiving side.
inline ApplyCounts push_pull(Device& from, Device& to, const SecretKey& account_key) {
  ApplyCounts total;
  for (int page = 0; page < 50; ++page) {
    auto batch = from.store->next_outgoing(account_key, 200);
    EXPECT_TRUE(batch.has_value()) << (batch ? "" : batch.error().full());
    if (!batch || batch->empty()) break;
    auto counts = to.store->apply_remote(account_key, *batch);
    EXPECT_TRUE(counts.has_value()) << (counts ? "" : counts.error().full());
    if (!counts) break;
    total.applied += counts->applied;
    total.skipped += counts->skipped;
    total.deferred += counts->deferred;
    total.failed += counts->failed;
    std::vector<RecordRef> refs;
    for (const auto& r : *batch) refs.push_back({r.record_id, r.version});
    auto acked = from.store->ack(refs);
    EXPECT_TRUE(acked.has_value());
  }
  return total;
}

inline std::string counts_text(const ApplyCounts& c) {
  return "applied=" + std::to_string(c.applied) + " skipped=" + std::to_string(c.skipped) +
         " deferred=" + std::to_string(c.deferred) + " failed=" + std::to_string(c.failed);
}

inline std::string counts_text(const base::Result<ApplyCounts>& c) {
  return c ? counts_text(*c) : "error: " + c.error().full();
}

}  // namespace sync_test
