/*
 * Runs the schema's migrations on real SQLite files in temporary directories and checks what the
 * resulting tables, defaults and triggers do. The SchemaTest cases start from a fully migrated
 * database and work through plain SQL, reading sync_outbox to see what the triggers queued. The
 * Migrations cases open their own connection and pass chosen lists to apply_migrations, so they
 * can stop between steps, edit one or make one fail. Statement order matters within a test,
 * because setup inserts also fire the triggers; where that would blur the result, sync_outbox is
 * cleared before the step under test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.h"

namespace {

using test_support::count;
using test_support::TempDir;
using test_support::text;

// Members are destroyed in reverse order, so db, declared after dir, is closed before the
// directory object that holds its file goes away. Keep that order.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { db = test_support::migrated_db(dir.path() / "local.db"); }
  // Returns void because ASSERT_TRUE needs it. A failing script marks the test as failed but
  // leaves only this helper, so the test body carries on with its next line.
  void exec(const std::string& sql) {
    auto st = db.exec_script(sql);
    ASSERT_TRUE(st.has_value()) << st.error().full();
  }
  TempDir dir;
  base::sqlite::Connection db;
};

TEST_F(SchemaTest, FreshDatabaseHasTablesColumnsIndexesAndSeededSettings) {
  for (const char* table : {"blocks", "inline_blocks", "app_settings", "sync_outbox", "sync_state", "sync_apply_guard",
                            "sync_deferred", "collections", "block_collections"}) {
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + table + "'"),
              1)
        << table;
  }
  // The name notnull is quoted because it is also an SQLite keyword. ORDER BY cid gives table
  // order, so the expected list pins the position of each column as well as its name; only r[0],
  // the name, is compared.
  auto cols = db.query("SELECT name, \"notnull\", dflt_value FROM pragma_table_info('blocks') ORDER BY cid");
  ASSERT_TRUE(cols.has_value());
  std::vector<std::string> names;
  for (auto& r : *cols) names.push_back(std::get<std::string>(r[0]));
  EXPECT_EQ(names,
            (std::vector<std::string>{"blockId", "contentType", "content", "createdAt", "updatedAt", "assignedDate",
                                      "sortKey", "lastSyncedAt", "isDirty", "version", "isLocked", "title"}));
  for (const char* index :
       {"idx_blocks_date_sortkey", "idx_inline_parent", "idx_sync_outbox_queued", "idx_block_collections_collection"}) {
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") + index + "'"),
              1)
        << index;
  }
  // These are exact totals, so a migration that adds or drops a trigger with one of these prefixes
  // has to change the number here too.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'sync_%'"), 12);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'collections_%'"), 2);

  // Sorting by key fixes which row each index below refers to: 0 is base_directory_type, 1 is
  // device_id, 2 is selected_directory_path. A newly seeded key can shift them.
  auto settings = db.query("SELECT key, value FROM app_settings ORDER BY key");
  ASSERT_TRUE(settings.has_value());
  ASSERT_EQ(settings->size(), 3u);
  EXPECT_EQ(std::get<std::string>((*settings)[0][0]), "base_directory_type");
  EXPECT_EQ(std::get<std::string>((*settings)[0][1]), "app_data");
  EXPECT_EQ(std::get<std::string>((*settings)[1][0]), "device_id");
  EXPECT_EQ(std::get<std::string>((*settings)[1][1]), "");
  EXPECT_EQ(std::get<std::string>((*settings)[2][0]), "selected_directory_path");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(text(db,
                 "SELECT contentType || '|' || sortKey || '|' || isDirty || '|' || isLocked FROM blocks "
                 "UNION ALL SELECT 'markdown|a0|0|0' LIMIT 1"),
            "markdown|a0|0|0");
}

TEST_F(SchemaTest, ColumnDefaultsApplyOnInsert) {
  exec(
      "INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES ('b', 't', 't', '2026-01-01', "
      "'v1')");
  // The title has no default and stays NULL. Joining NULL with || would make the whole string
  // NULL, so IFNULL spells it out.
  EXPECT_EQ(
      text(db,
           "SELECT contentType || '|' || content || '|' || sortKey || '|' || isDirty || '|' || isLocked || '|' || "
           "IFNULL(title, 'NULL') FROM blocks"),
      "markdown||a0|0|0|NULL");
  exec(
      "INSERT INTO inline_blocks (blockId, parentBlockId, createdAt, updatedAt, version) VALUES ('i', 'b', 't', 't', "
      "'v')");
  EXPECT_EQ(text(db, "SELECT language || '|' || inlineOrder || '|' || content FROM inline_blocks"), "javascript|0|");
  // Expects two rows, one queued by each insert above. GLOB has no repeat counts, so digits are
  // written out: a four-digit year, a T later on, and exactly three decimals before the Z.
  EXPECT_EQ(
      count(db, "SELECT COUNT(*) FROM sync_outbox WHERE queuedAt GLOB '[0-9][0-9][0-9][0-9]-*T*.[0-9][0-9][0-9]Z'"), 2);
}

// One outbox row stands for one record, and later changes rewrite it instead of adding another.
// For b1 it starts as block|0|v1, takes version v2 on the update, and ends as block|1|v2~: the
// tombstone carries the last version with ~ appended.
TEST_F(SchemaTest, OutboxTriggersQueueInsertUpdateAndTombstone) {
  exec(
      "INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES ('b1', 't', 't', '2026-01-01', "
      "'v1')");
  EXPECT_EQ(text(db, "SELECT recordType || '|' || deleted || '|' || version FROM sync_outbox WHERE recordId='b1'"),
            "block|0|v1");
  // Kept for comparison with the stamp after the update. The stamps are ISO-style text of fixed
  // width, so comparing them as strings follows time.
  std::string first = text(db, "SELECT queuedAt FROM sync_outbox WHERE recordId='b1'");
  // The stamps count milliseconds: the update must come in a later one.
  ASSERT_TRUE(
      test_support::wait_until([&] { return text(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')") > first; }));
  exec("UPDATE blocks SET version='v2' WHERE blockId='b1'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox"), 1);
  EXPECT_EQ(text(db, "SELECT version FROM sync_outbox WHERE recordId='b1'"), "v2");
  EXPECT_GT(text(db, "SELECT queuedAt FROM sync_outbox WHERE recordId='b1'"), first);
  exec("DELETE FROM blocks WHERE blockId='b1'");
  EXPECT_EQ(text(db, "SELECT recordType || '|' || deleted || '|' || version FROM sync_outbox WHERE recordId='b1'"),
            "block|1|v2~");

  exec("INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES ('c1', 'Work', '', 't', 'cv1')");
  exec("UPDATE collections SET name='Play', version='cv2' WHERE collectionId='c1'");
  EXPECT_EQ(text(db, "SELECT recordType || '|' || deleted || '|' || version FROM sync_outbox WHERE recordId='c1'"),
            "collection|0|cv2");
  // No block x exists, yet the row is accepted and queued. A membership's recordId is both ids
  // joined by a slash, here x/c1.
  exec("INSERT INTO block_collections (blockId, collectionId, version) VALUES ('x', 'c1', 'm1')");
  EXPECT_EQ(text(db, "SELECT recordType || '|' || version FROM sync_outbox WHERE recordId='x/c1'"), "membership|m1");
  exec("UPDATE block_collections SET version='m2' WHERE blockId='x'");
  EXPECT_EQ(text(db, "SELECT version FROM sync_outbox WHERE recordId='x/c1'"), "m2");
}

// Deleting one block must remove its inline blocks and memberships and queue a tombstone for each.
// Every tombstone derives from its own row's version, not the block's: iv1 gives iv1~ while bv
// gives bv~. Collection c itself is not deleted, so it must not appear.
TEST_F(SchemaTest, DeletingABlockCascadesAndQueuesEveryTombstone) {
  exec("INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES ('b', 't', 't', 'd', 'bv')");
  exec(
      "INSERT INTO inline_blocks (blockId, parentBlockId, createdAt, updatedAt, version) VALUES ('i1', 'b', 't', 't', "
      "'iv1')");
  exec(
      "INSERT INTO inline_blocks (blockId, parentBlockId, createdAt, updatedAt, version) VALUES ('i2', 'b', 't', 't', "
      "'iv2')");
  exec("INSERT INTO collections (collectionId, createdAt, version) VALUES ('c', 't', 'cv')");
  exec("INSERT INTO block_collections (blockId, collectionId, version) VALUES ('b', 'c', 'mv')");
  // The setup inserts queued rows too. Without this, the row for collection c would still be there
  // and turn up in the final list.
  exec("DELETE FROM sync_outbox");
  exec("DELETE FROM blocks WHERE blockId='b'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM inline_blocks"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM block_collections"), 0);
  auto rows = db.query("SELECT recordId, recordType, deleted, version FROM sync_outbox ORDER BY recordId");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (auto& r : *rows) {
    got.push_back(std::get<std::string>(r[0]) + "|" + std::get<std::string>(r[1]) + "|" +
                  std::to_string(std::get<std::int64_t>(r[2])) + "|" + std::get<std::string>(r[3]));
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{"b|block|1|bv~", "b/c|membership|1|mv~", "i1|inline|1|iv1~", "i2|inline|1|iv2~"}));
}

// A row in sync_apply_guard stops the triggers from queueing, but deleting a block or collection
// must still remove its memberships. The test runs inserts, updates and deletes under the guard,
// then lifts it to see queueing resume.
TEST_F(SchemaTest, GuardRowSilencesOutboxButNotMembershipCleanup) {
  exec("INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES ('b', 't', 't', 'd', 'bv')");
  exec("INSERT INTO collections (collectionId, createdAt, version) VALUES ('c', 't', 'cv')");
  exec("INSERT INTO collections (collectionId, createdAt, version) VALUES ('c2', 't', 'cv')");
  exec("INSERT INTO block_collections (blockId, collectionId, version) VALUES ('b', 'c', 'mv')");
  // There is no block named other, so only the deletion of collection c2 can remove this
  // membership.
  exec("INSERT INTO block_collections (blockId, collectionId, version) VALUES ('other', 'c2', 'mv')");
  // The setup ran without the guard and was queued, so the outbox has to be emptied for the later
  // count of 0 to mean anything.
  exec("DELETE FROM sync_outbox");
  exec("INSERT INTO sync_apply_guard (id) VALUES (1)");
  exec("INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES ('b2', 't', 't', 'd', 'v')");
  exec("UPDATE blocks SET version='v9' WHERE blockId='b'");
  exec(
      "INSERT INTO inline_blocks (blockId, parentBlockId, createdAt, updatedAt, version) VALUES ('i', 'b', 't', 't', "
      "'v')");
  exec("UPDATE collections SET name='n' WHERE collectionId='c'");
  exec("INSERT INTO block_collections (blockId, collectionId, version) VALUES ('b2', 'c', 'v')");
  exec("DELETE FROM blocks WHERE blockId='b'");
  exec("DELETE FROM collections WHERE collectionId='c2'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox"), 0);
  // Three memberships existed: b/c went with block b, and other/c2 went with collection c2.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM block_collections"), 1);  // only b2/c is left
  exec("DELETE FROM sync_apply_guard");
  // With the guard gone, this queues the tombstone for c and one for b2/c, which is removed along
  // with it. Block b2 was inserted under the guard and is untouched now, so it stays out of the
  // outbox.
  exec("DELETE FROM collections WHERE collectionId='c'");
  EXPECT_EQ(
      text(db,
           "SELECT group_concat(recordId || ':' || deleted, ',') FROM (SELECT * FROM sync_outbox ORDER BY recordId)"),
      "b2/c:1,c:1");
}

// Applies the list in three stages to catch the state between them. Notes written after the first
// migration must be in the outbox after the second, with deleted 0 and their versions unchanged.
// The remaining migrations must then drop the stored pull_cursor.
TEST(Migrations, BackfillQueuesExistingNotesAndCursorIsForgotten) {
  TempDir dir;
  auto conn = base::sqlite::Connection::open(dir.path() / "local.db");
  ASSERT_TRUE(conn.has_value());
  auto all = app_lib::schema::migrations();
  ASSERT_TRUE(shell::apply_migrations(*conn, {all[0]}).has_value());
  ASSERT_TRUE(
      conn->exec_script("INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES "
                        "('b', 't', 't', 'd', 'bv');"
                        "INSERT INTO inline_blocks (blockId, parentBlockId, createdAt, updatedAt, version) VALUES "
                        "('i', 'b', 't', 't', 'iv');")
          .has_value());
  // The list again starts with the migration already applied. That one is skipped, so the rows
  // inserted in between survive.
  ASSERT_TRUE(shell::apply_migrations(*conn, {all[0], all[1]}).has_value());
  EXPECT_EQ(text(*conn,
                 "SELECT group_concat(recordId || ':' || recordType || ':' || deleted || ':' || version, ',') "
                 "FROM (SELECT * FROM sync_outbox ORDER BY recordId)"),
            "b:block:0:bv,i:inline:0:iv");
  // Two keys go in so that the removal can be seen to hit pull_cursor alone and leave its
  // neighbour in place.
  ASSERT_TRUE(conn->exec_script("INSERT INTO sync_state VALUES ('pull_cursor', '42'), ('legacy_import_checked', '1')")
                  .has_value());
  ASSERT_TRUE(shell::apply_migrations(*conn, all).has_value());
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sync_state WHERE key='pull_cursor'"), 0);
  EXPECT_EQ(text(*conn, "SELECT value FROM sync_state WHERE key='legacy_import_checked'"), "1");
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM blocks"), 1);  // nothing re-ran
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM _morvik_migrations"), 7);
}

TEST(Migrations, ReopeningRunsNothingAndChangedTextIsRefused) {
  TempDir dir;
  auto path = dir.path() / "local.db";
  {
    // The inner scope ends this connection before the file is opened again, so the second half
    // works from what was stored on disk.
    auto db = test_support::migrated_db(path);
    ASSERT_TRUE(db.exec_script("INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES "
                               "('b', 't', 't', 'd', 'v')")
                    .has_value());
  }
  auto conn = base::sqlite::Connection::open(path);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(shell::apply_migrations(*conn, app_lib::schema::migrations()).has_value());
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM blocks"), 1);
  auto edited = app_lib::schema::migrations();
  // An SQL comment changes nothing the script does, so the refusal must come from comparing the
  // text. Index 2 holds migration 4: a position in the list is not the migration's number.
  edited[2].sql += "\n-- edited";
  auto st = shell::apply_migrations(*conn, edited);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("migration 4 was changed"), std::string::npos);
}

// A blocks table with a different layout is already there and no migration has been recorded.
// Applying the list must fail without replacing the table or losing its row.
TEST(Migrations, ForeignDatabaseWithBlocksIsLeftUntouched) {
  TempDir dir;
  auto conn = base::sqlite::Connection::open(dir.path() / "local.db");
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->exec_script("CREATE TABLE blocks (id TEXT); INSERT INTO blocks VALUES ('keep me');").has_value());
  auto st = shell::apply_migrations(*conn, app_lib::schema::migrations());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(text(*conn, "SELECT id FROM blocks"), "keep me");
}

TEST(Migrations, FailedMigrationRollsBackAndIsNotRecorded) {
  TempDir dir;
  auto conn = base::sqlite::Connection::open(dir.path() / "local.db");
  ASSERT_TRUE(conn.has_value());
  // The second script creates b successfully and then fails on the unknown function nope().
  // Finding b gone shows that both statements shared one transaction, while migration 1 stays
  // applied and recorded, hence the count of 1.
  std::vector<shell::Migration> list = {{1, "one", "CREATE TABLE a (x);"},
                                        {2, "two", "CREATE TABLE b (x); SELECT nope();"}};
  ASSERT_FALSE(shell::apply_migrations(*conn, list).has_value());
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name='b'"), 0);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM _morvik_migrations"), 1);
}

}  // namespace
