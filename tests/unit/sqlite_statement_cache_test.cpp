// The statement cache of a connection: statements reused across calls must behave exactly as
// freshly prepared ones, whatever the caller did with the last use.
#include <gtest/gtest.h>

#include <string>

#include "base/sqlite.h"
#include "tests/support/test_support.h"

namespace {

namespace sql = base::sqlite;

class StatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::Connection::open(dir.path() / "cache.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().full();
    conn = std::move(*opened);
    ASSERT_TRUE(conn.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)").has_value());
  }
  std::int64_t rows() {
    auto n = conn.query_value("SELECT COUNT(*) FROM t");
    return n && *n ? std::get<std::int64_t>(**n) : -1;
  }

  test_support::TempDir dir;
  sql::Connection conn;
};

TEST_F(StatementCache, ReusedStatementsTakeNewParametersAndForgetOldOnes) {
  constexpr const char* kInsert = "INSERT INTO t (id, v) VALUES (?, ?)";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(conn.execute(kInsert, {i, "v" + std::to_string(i)}), 1);
  // Fewer parameters than last time: the rest are NULL, not the previous values.
  ASSERT_EQ(conn.execute(kInsert, {9}), 1);
  EXPECT_EQ(conn.query_value("SELECT v FROM t WHERE id = ?", {9}).value(), std::optional<sql::Value>(nullptr));
  EXPECT_EQ(conn.query_value("SELECT v FROM t WHERE id = ?", {3}).value(),
            std::optional<sql::Value>(std::string("v3")));
  // A failed run leaves the statement usable.
  auto clash = conn.execute(kInsert, {20, "v1"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(clash.error().message().find("UNIQUE"), std::string::npos) << clash.error().full();
  EXPECT_EQ(conn.execute(kInsert, {21, "v21"}), 1);
  EXPECT_EQ(rows(), 7);
}

TEST_F(StatementCache, ANestedUseOfTheSameTextGetsAStatementOfItsOwn) {
  constexpr const char* kSelect = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(conn.execute("INSERT INTO t (id, v) VALUES (?, NULL)", {i}), 1);
  auto outer = conn.cached(kSelect);
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE(outer->bind_all({0}).has_value());
  std::vector<std::int64_t> seen;
  while (*outer->step()) {
    seen.push_back(outer->column_int64(0));
    // The same text while the outer statement is part-way through its rows.
    auto inner = conn.query(kSelect, {outer->column_int64(0)});
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->size(), 3 - seen.back());
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(StatementCache, AStatementLeftPartWayGoesBackResetAndHoldsNoLock) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(conn.execute("INSERT INTO t (id, v) VALUES (?, NULL)", {i}), 1);
  {
    auto stmt = conn.cached("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_EQ(stmt->step(), true);  // one row of three, then dropped
  }
  // A statement still running would make both of these fail ("table is locked", "SQL statements
  // in progress").
  EXPECT_TRUE(conn.exec_script("CREATE TABLE u (x); DROP TABLE u;").has_value());
  auto again = conn.cached("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->step(), true);
  EXPECT_EQ(again->column_int64(0), 0);  // from the first row again
}

TEST_F(StatementCache, CachedStatementsFollowSchemaChangesAndEviction) {
  ASSERT_EQ(conn.execute("INSERT INTO t (id, v) VALUES (1, 'a')"), 1);
  auto before = conn.query("SELECT * FROM t");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->front().size(), 2u);
  ASSERT_TRUE(conn.exec_script("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'new'").has_value());
  auto after = conn.query("SELECT * FROM t");
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->front().size(), 3u);
  EXPECT_EQ(after->front()[2], sql::Value(std::string("new")));

  // More distinct texts than the cache keeps: each still answers its own query.
  const int texts = static_cast<int>(sql::Connection::kCachedStatements) * 2;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < texts; ++i) {
      auto v = conn.query_value("SELECT " + std::to_string(i) + " + ?", {round});
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, std::optional<sql::Value>(std::int64_t{i + round}));
    }
  }
}

}  // namespace
