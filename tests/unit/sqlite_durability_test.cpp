// What a kill -9 leaves of a database written through our SQLite layer: the database file and
// its log as they stand while the connection is still open, opened by a fresh connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/sqlite.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

void exec(sql::Connection& conn, const std::string& script) {
  auto done = conn.exec_script(script);
  ASSERT_TRUE(done.has_value()) << done.error().full() << "\n" << script;
}

void insert_rows(sql::Connection& conn, int from, int to) {
  for (int id = from; id < to; ++id) {
    auto done = conn.execute("INSERT OR REPLACE INTO t (id, v) VALUES (?, randomblob(3000))", {std::int64_t{id}});
    ASSERT_TRUE(done.has_value()) << done.error().full();
  }
}

// The files as the process would leave them if it died now, copied into `to`.
void copy_as_killed(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  for (const char* suffix : {"", "-wal"}) {
    const fs::path file = from.string() + suffix;
    if (!fs::exists(file)) continue;
    // Read and written whole: the library's copy_file refuses a file that SQLite holds open.
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(to.string() + suffix, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
}

// A transaction larger than the page cache, with part of it rolled back to a savepoint after
// some of its pages were written twice, must survive a kill once committed, and so must the
// transactions after it.
TEST(SqliteDurability, ALargeTransactionWithARollbackToASavepointSurvivesAKill) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "store.db";
  auto opened = sql::Connection::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  auto& conn = *opened;
  // A small cache makes a few hundred rows a large transaction; no checkpoint moves the log's
  // frames into the database file, so what a restart reads is the log.
  exec(conn,
       "PRAGMA cache_size = 20; PRAGMA wal_autocheckpoint = 0;"
       "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);");
  exec(conn, "BEGIN IMMEDIATE; INSERT INTO t (id, v) VALUES (1, 'kept');");
  exec(conn, "SAVEPOINT s");
  insert_rows(conn, 1000, 1400);
  exec(conn, "UPDATE t SET v = randomblob(3000) WHERE id BETWEEN 1350 AND 1360");
  insert_rows(conn, 1400, 1440);
  exec(conn, "ROLLBACK TO s; RELEASE s;");
  insert_rows(conn, 5000, 5100);
  exec(conn, "COMMIT");
  exec(conn, "INSERT INTO t (id, v) VALUES (2, 'after')");

  const fs::path copy = dir.path() / "killed" / "store.db";
  copy_as_killed(path, copy);
  auto reopened = sql::Connection::open(copy);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().full();
  EXPECT_EQ(test_support::count(*reopened, "SELECT count(*) FROM t WHERE id IN (1, 2) OR id >= 5000"), 102);
  EXPECT_EQ(test_support::text(*reopened, "PRAGMA integrity_check"), "ok");
}

}  // namespace
