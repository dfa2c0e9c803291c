/*
 * Sends note commands to a running host and checks both the JSON they answer and the rows and sync
 * queue they leave in the database. A typical test seeds rows with insert or exec, calls a command
 * through ok or err, and reads the result back with text, count and outbox. Seeding by SQL queues
 * sync records just as the commands do, so tests that seed and then compare the outbox empty it in
 * between. The last two tests bypass the host: one checks the JSON shapes directly, the other
 * calls the commands on a state that has no database yet.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "base/log.h"
#include "base/uuid.h"
#include "lib/app_state.h"
#include "lib/block_record.h"
#include "lib/commands.h"
#include "tests/support/notes_fixture.h"

namespace {

using notes_test::Json;

// Adds direct seeding and an order check to the shared notes fixture, for cases that need chosen
// sort keys and versions which the create command would generate itself.
class BlockCommands : public notes_test::NotesTest {
 protected:
  // Inserts a block row directly, with a fixed version.
  void insert(const std::string& id, const std::string& date, const std::string& key,
              const std::string& version = "v1") {
    // The values are pasted into the SQL, so they must not contain a single quote. The id "b" gets
    // the content "text of b", and both timestamps are the bare letter t, which lets a test see
    // when a command has rewritten one.
    exec("INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version) VALUES ('" + id +
         "', 'text of " + id + "', 't', 't', '" + date + "', '" + key + "', '" + version + "')");
  }
  // Keeps the order of the answer, so the caller compares the sorting done by load_all_blocks
  // itself.
  std::vector<std::string> ids_in_order() {
    std::vector<std::string> out;
    for (const auto& b : ok("load_all_blocks")) out.push_back(b["blockId"]);
    return out;
  }
};

// Local time to the second with a numeric offset, such as 2026-03-05T10:00:00+09:00. A fraction or
// a closing Z does not match.
const std::regex kLocalStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");

TEST_F(BlockCommands, CreatedBlockHasTwelveKeysInOrderAndIsListed) {
  EXPECT_EQ(ok("load_all_blocks"), Json::array());
  Json block = create("2026-03-05");
  std::vector<std::string> keys;
  // The order of the keys is checked too: an object sorted by key would start with assignedDate.
  for (auto it = block.begin(); it != block.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"blockId", "content", "contentType", "assignedDate", "sortKey", "createdAt",
                                            "updatedAt", "version", "isLocked", "isSealed", "title", "collectionIds"}));
  EXPECT_TRUE(base::uuid::is_uuid_text(block["blockId"].get<std::string>()));
  EXPECT_TRUE(base::uuid::is_uuid_text(block["version"].get<std::string>()));
  // The version is an identifier of its own, not a copy of the block's id.
  EXPECT_NE(block["blockId"], block["version"]);
  EXPECT_EQ(block["content"], "");
  EXPECT_EQ(block["contentType"], "markdown");
  EXPECT_EQ(block["assignedDate"], "2026-03-05");
  EXPECT_EQ(block["sortKey"], "a0");
  EXPECT_TRUE(std::regex_match(block["createdAt"].get<std::string>(), kLocalStamp)) << block["createdAt"];
  EXPECT_EQ(block["createdAt"], block["updatedAt"]);
  EXPECT_EQ(block["isLocked"], false);
  EXPECT_EQ(block["isSealed"], false);
  EXPECT_TRUE(block["title"].is_null());
  EXPECT_EQ(block["collectionIds"], Json::array());
  // Creating, listing and fetching must give the same object, so the field checks above hold for
  // all three answers.
  EXPECT_EQ(ok("load_all_blocks"), Json::array({block}));
  EXPECT_EQ(ok("get_block_by_id", {{"blockId", block["blockId"]}}), block);
  // The insert was queued for sync.
  EXPECT_EQ(outbox(), block["blockId"].get<std::string>() + ":block:0:" + block["version"].get<std::string>());
}

TEST_F(BlockCommands, SortKeysAtStartMiddleAndEndOfADay) {
  // The second argument of create names the block to insert after; without one the new block goes
  // to the end of its day.
  Json first = create("2026-03-05");
  Json second = create("2026-03-05");
  Json middle = create("2026-03-05", first["blockId"]);
  Json last = create("2026-03-05", second["blockId"]);
  Json unknown_after = create("2026-03-05", "no-such-block");
  EXPECT_EQ(first["sortKey"], "a0");
  EXPECT_EQ(second["sortKey"], "a1");
  // There is no room for a single digit between a0 and a1, so the key grows: a0V sorts after its
  // own prefix a0 and, as 0 is below 1, before a1.
  EXPECT_EQ(middle["sortKey"], "a0V");
  // Nothing follows a1 on this day, so the key is counted up to a2 and not lengthened.
  EXPECT_EQ(last["sortKey"], "a2");
  EXPECT_EQ(unknown_after["sortKey"], "a3");  // an unknown block: end of the day

  insert("five", "2026-04-01", "a5");
  EXPECT_EQ(create("2026-04-01")["sortKey"], "a6");
  // The letter z is the last digit, so the key after az carries into the first letter and becomes
  // b0.
  insert("zed", "2026-04-02", "az");
  EXPECT_EQ(create("2026-04-02", "zed")["sortKey"], "b0");
  // A block on another day gives the lower bound within the asked day.
  EXPECT_EQ(create("2026-04-01", "zed")["sortKey"], "b0");
}

TEST_F(BlockCommands, ListingIsNewestDayFirstThenBySortKey) {
  // The rows go in out of order, so a listing in insertion order would fail.
  insert("d4-a1", "2026-03-04", "a1");
  insert("d5-a1", "2026-03-05", "a1");
  insert("d5-a0V", "2026-03-05", "a0V");
  insert("d4-a0", "2026-03-04", "a0");
  insert("d5-a0", "2026-03-05", "a0");
  EXPECT_EQ(ids_in_order(), (std::vector<std::string>{"d5-a0", "d5-a0V", "d5-a1", "d4-a0", "d4-a1"}));
  // Fetching an unknown block answers null and is not an error.
  EXPECT_TRUE(ok("get_block_by_id", {{"blockId", "missing"}}).is_null());
}

// Three blocks on each of 100 days; the timeline's first days are whole, and today's and the
// newest day's blocks come with them wherever those days lie.
TEST_F(BlockCommands, TheTimelineOpensOnItsFirstWholeDaysWithTodayAndTheNewestDay) {
  // Counts in months of 28 days, so the dates are valid and sort as text in day order: day 30
  // gives 2026-02-03 and day 99 gives 2026-04-16.
  const auto date_of = [](int day) {
    char text[11];
    std::snprintf(text, sizeof text, "2026-%02d-%02d", 1 + day / 28, 1 + day % 28);
    return std::string(text);
  };
  // Reduces an answer to its set of days; whether those days are whole is checked separately by
  // the block count.
  const auto days_of = [](const Json& blocks) {
    std::set<std::string> days;
    for (const auto& b : blocks) days.insert(b["assignedDate"].get<std::string>());
    return days;
  };
  const auto days_between = [&](int from, int to) {
    std::set<std::string> days;
    for (int d = from; d <= to; ++d) days.insert(date_of(d));
    return days;
  };

  // Fewer blocks than a start holds: every block, complete, in the list's order.
  for (int b = 0; b < 3; ++b) insert("d0-" + std::to_string(b), date_of(0), "a" + std::to_string(b));
  // Day 50 has no blocks yet, which shows that an empty today adds nothing and does not make the
  // answer incomplete.
  Json few = ok("load_timeline_start", {{"order", "desc"}, {"today", date_of(50)}});
  EXPECT_TRUE(few["complete"].get<bool>());
  EXPECT_EQ(few["blocks"], ok("load_timeline_blocks"));

  for (int d = 1; d < 100; ++d) {
    for (int b = 0; b < 3; ++b)
      insert("d" + std::to_string(d) + "-" + std::to_string(b), date_of(d), "a" + std::to_string(b));
  }
  // The cases below expect a cut, so the 300 blocks must exceed the limit; otherwise the start
  // would hold them all and be complete.
  ASSERT_GT(300, app_lib::commands::kTimelineStartBlocks);
  // 200 blocks end on the 67th day from either end.
  struct Case {
    const char* order;
    int today;
    std::set<std::string> days;
  };
  // With three blocks a day, 200 blocks are 66 days and two blocks of the next. That day is given
  // whole, so from day 99 down the window reaches day 33. Day 0 is added as today in the first
  // case.
  std::set<std::string> newest = days_between(33, 99);
  newest.insert(date_of(0));
  std::set<std::string> oldest = days_between(0, 66);
  // Counting up, the window is days 0 to 66. Today, day 80, and the newest day, 99, lie outside it
  // and are added.
  oldest.insert({date_of(80), date_of(99)});
  // In the middle case today is day 40, already inside the window, so no day is added.
  for (const Case& c : {Case{"desc", 0, newest}, Case{"desc", 40, days_between(33, 99)}, Case{"asc", 80, oldest}}) {
    SCOPED_TRACE(std::string(c.order) + " " + date_of(c.today));
    Json start = ok("load_timeline_start", {{"order", c.order}, {"today", date_of(c.today)}});
    EXPECT_FALSE(start["complete"].get<bool>());
    EXPECT_EQ(days_of(start["blocks"]), c.days);
    // Three blocks for each expected day proves that no day was cut: the first case has 68 days
    // and so 204 blocks, more than the limit itself.
    EXPECT_EQ(start["blocks"].size(), 3 * c.days.size());
    // The list's own order: newest day first, then by sort key.
    EXPECT_EQ(start["blocks"][0]["blockId"], "d99-0");
    // This holds for asc as well: the order chooses which days are loaded, not the sequence in
    // which they are answered.
    EXPECT_EQ(start["blocks"][1]["blockId"], "d99-1");
  }
  EXPECT_NE(err("load_timeline_start", {{"order", "sideways"}, {"today", date_of(0)}}).find("neither asc nor desc"),
            std::string::npos);
  // Leaving out today is an error that names the missing argument.
  EXPECT_NE(err("load_timeline_start", {{"order", "desc"}}).find("today"), std::string::npos);
}

TEST_F(BlockCommands, SaveChecksVersionsBytewise) {
  // The stored version is the one the first case repeats and the next two fall short of.
  insert("b", "2026-03-05", "a0", "0190-v5");
  exec("DELETE FROM sync_outbox");
  struct Case {
    const char* version;
    bool stored;
  };
  // Equal passes; older (smaller, or a proper prefix) is refused; newer passes.
  const std::vector<Case> cases = {
      {"0190-v5", true}, {"0190-v4", false}, {"0190-v", false}, {"0190-v6", true}, {"0190-v5", false}};
  // The cases share one row and depend on their order. Version v5 passes first as equal to the
  // stored one, but is refused at the end because v6 has been stored by then.
  for (const auto& c : cases) {
    std::string before = text("SELECT content FROM blocks WHERE blockId = 'b'");
    Json answer = ok("save_block_immediate",
                     {{"blockId", "b"}, {"content", std::string("by ") + c.version}, {"version", c.version}});
    // An outdated save answers false instead of failing, so a caller can tell it from a real
    // error.
    EXPECT_EQ(answer, c.stored) << c.version;
    EXPECT_EQ(text("SELECT content FROM blocks WHERE blockId = 'b'"),
              c.stored ? std::string("by ") + c.version : before)
        << c.version;
  }
  EXPECT_EQ(text("SELECT version FROM blocks WHERE blockId = 'b'"), "0190-v6");
  // Two saves were stored, yet the queue holds one entry for the block, at its latest version.
  EXPECT_EQ(outbox(), "b:block:0:0190-v6");
  // The seeded value was the letter t, so a match proves that saving wrote a new time.
  EXPECT_TRUE(std::regex_match(text("SELECT updatedAt FROM blocks WHERE blockId = 'b'"), kLocalStamp));
  // A save, unlike a fetch, treats an unknown block as an error.
  EXPECT_EQ(err("save_block_immediate", {{"blockId", "nope"}, {"content", "x"}, {"version", "v"}}),
            "Block nope not found");
}

TEST_F(BlockCommands, SaveIntoALockedBlockWithTheVaultLockedWritesNothing) {
  insert("locked", "2026-03-05", "a0", "v1");
  // The flag and content are set by SQL, and the outbox is emptied in the same call so that a
  // later entry can come from the save alone.
  exec("UPDATE blocks SET isLocked = 1, content = 'c2VhbGVk' WHERE blockId = 'locked'; DELETE FROM sync_outbox;");
  // Version v2 is newer than the stored v1, so the refusal comes from the lock and not from the
  // version check.
  EXPECT_EQ(err("save_block_immediate", {{"blockId", "locked"}, {"content", "plain"}, {"version", "v2"}}),
            "VAULT_LOCKED");
  // Content and version are compared together: a version raised without its text would look like a
  // finished save.
  EXPECT_EQ(text("SELECT content || '|' || version FROM blocks WHERE blockId = 'locked'"), "c2VhbGVk|v1");
  EXPECT_EQ(outbox(), "");
}

TEST_F(BlockCommands, LockedBlocksAreListedSealedWhileTheVaultIsLocked) {
  insert("locked", "2026-03-05", "a0");
  exec("UPDATE blocks SET isLocked = 1, content = 'c2VhbGVk', title = 'c2VhbGVkIHRpdGxl' WHERE blockId = 'locked'");
  // The full list, the single fetch and the timeline are three ways to the same row, and each must
  // withhold the stored text.
  for (const Json& b :
       {ok("load_all_blocks")[0], ok("get_block_by_id", {{"blockId", "locked"}}), ok("load_timeline_blocks")[0]}) {
    // The stored content is replaced by an empty string. The flag isLocked describes the block,
    // while isSealed says that its text is being withheld now.
    EXPECT_EQ(b["content"], "");
    EXPECT_EQ(b["isLocked"], true);
    EXPECT_EQ(b["isSealed"], true);
  }
  EXPECT_FALSE(ok("load_timeline_blocks")[0].contains("createdAt"));
}

TEST_F(BlockCommands, CreateIntoCollections) {
  // The id "default" is accepted but creates no membership, so the block's list of collections
  // stays empty.
  Json inbox = create("2026-03-05", nullptr, "default");
  EXPECT_EQ(inbox["collectionIds"], Json::array());
  Json work = ok("create_collection", {{"name", "Work"}, {"color", "blue"}});
  Json filed = create("2026-03-05", nullptr, work["collectionId"]);
  EXPECT_EQ(filed["collectionIds"], Json::array({work["collectionId"]}));

  // A collection that is gone: the block is created unfiled and a warning is logged.
  std::vector<std::string> warnings;
  // The observer sees log records from the whole process, so it keeps warnings of the app_lib
  // target and ignores the rest.
  base::log::set_observer([&](const base::log::Record& r) {
    if (r.level == base::log::Level::warn && r.target == "app_lib") warnings.push_back(r.message);
  });
  Json orphan = create("2026-03-05", nullptr, "gone\"id");
  // The observer refers to the local vector, so it is removed before the test can return and leave
  // it dangling.
  base::log::set_observer(nullptr);
  EXPECT_EQ(orphan["collectionIds"], Json::array());
  ASSERT_EQ(warnings.size(), 1u);
  // The id appears in two forms: quoted and escaped inside Some(...), then plain. The quote
  // character in it makes the difference visible.
  EXPECT_EQ(warnings[0], "[BLOCK] New block " + orphan["blockId"].get<std::string>() +
                             " not added to Some(\"gone\\\"id\"): collection gone\"id not found");
  // The orphan was kept as well: its missing collection did not undo the insert, so there are
  // three blocks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 3);
}

TEST_F(BlockCommands, TitlesAreTrimmedAndBlankTitlesStoreNull) {
  Json block = create("2026-03-05");
  // A line break counts as surrounding space, and the answer already carries the trimmed title.
  Json titled = ok("set_block_title", {{"blockId", block["blockId"]}, {"title", "  Plans \n"}});
  EXPECT_EQ(titled["title"], "Plans");
  EXPECT_EQ(text("SELECT title FROM blocks WHERE blockId = '" + block["blockId"].get<std::string>() + "'"), "Plans");
  // Setting a title is expected to leave the time of the last edit as it was.
  EXPECT_EQ(titled["updatedAt"], block["updatedAt"]);
  Json cleared = ok("set_block_title", {{"blockId", block["blockId"]}, {"title", "   "}});
  EXPECT_TRUE(cleared["title"].is_null());
  // Reads the column itself, which tells a stored NULL from an empty string; the answer alone
  // would not show what was written.
  EXPECT_EQ(text("SELECT title FROM blocks WHERE blockId = '" + block["blockId"].get<std::string>() + "'"), "<null>");
}

TEST_F(BlockCommands, DeleteRemovesInlineBlocksAndMembershipsWithTombstones) {
  Json block = create("2026-03-05");
  const std::string id = block["blockId"];
  Json coll = ok("create_collection", {{"name", "Work"}, {"color", ""}});
  ok("set_block_collection", {{"blockId", id}, {"collectionId", coll["collectionId"]}, {"member", true}});
  // The fixed ids begin with f, which places them after the block and its membership in the sorted
  // outbox below.
  ok("create_inline_block_with_parent", {{"blockId", "f190a000-0000-7000-8000-000000000001"}, {"parentBlockId", id}});
  ok("create_inline_block_with_parent", {{"blockId", "f190a000-0000-7000-8000-000000000002"}, {"parentBlockId", id}});
  const std::string membership = id + "/" + coll["collectionId"].get<std::string>();
  // The versions are read now because the rows will be gone later. A tombstone carries the old
  // version with "~" appended, and since a longer text sorts after its own prefix, it ranks as
  // newer than the row it deletes.
  const std::string mversion = text("SELECT version FROM block_collections");
  const std::string bversion = text("SELECT version FROM blocks");
  const std::string v1 =
      text("SELECT version FROM inline_blocks WHERE blockId = 'f190a000-0000-7000-8000-000000000001'");
  const std::string v2 =
      text("SELECT version FROM inline_blocks WHERE blockId = 'f190a000-0000-7000-8000-000000000002'");
  exec("DELETE FROM sync_outbox");

  EXPECT_TRUE(ok("delete_block", {{"blockId", id}}).is_null());
  // The three counts are added up, which works because none can be negative: a sum of zero means
  // that each table is empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks") + count("SELECT COUNT(*) FROM inline_blocks") +
                count("SELECT COUNT(*) FROM block_collections"),
            0);
  // In recordId order: the block's id is a prefix of the membership's.
  EXPECT_EQ(outbox(), id + ":block:1:" + bversion + "~," + membership + ":membership:1:" + mversion +
                          "~,f190a000-0000-7000-8000-000000000001:inline:1:" + v1 +
                          "~,f190a000-0000-7000-8000-000000000002:inline:1:" + v2 + "~");

  exec("DELETE FROM sync_outbox");
  // Deleting an unknown block succeeds quietly and must leave no tombstone for a record that never
  // existed.
  EXPECT_TRUE(ok("delete_block", {{"blockId", "unknown"}}).is_null());
  EXPECT_EQ(outbox(), "");
}

TEST_F(BlockCommands, DeletingALockedBlockWithTheVaultLockedKeepsEverything) {
  insert("f190a000-0000-7000-8000-0000000000aa", "2026-03-05", "a0");
  // The block gets an inline block and a membership while it is still unlocked, so a delete that
  // stopped halfway would show as a missing row.
  ok("create_inline_block_with_parent",
     {{"blockId", "f190a000-0000-7000-8000-000000000001"}, {"parentBlockId", "f190a000-0000-7000-8000-0000000000aa"}});
  Json coll = ok("create_collection", {{"name", "Work"}, {"color", ""}});
  ok("set_block_collection",
     {{"blockId", "f190a000-0000-7000-8000-0000000000aa"}, {"collectionId", coll["collectionId"]}, {"member", true}});
  exec(
      "UPDATE blocks SET isLocked = 1 WHERE blockId = 'f190a000-0000-7000-8000-0000000000aa'; DELETE FROM "
      "sync_outbox;");
  // The delete is refused as a whole: the block, its inline block and its membership must remain,
  // and no tombstone may be queued for them.
  EXPECT_EQ(err("delete_block", {{"blockId", "f190a000-0000-7000-8000-0000000000aa"}}), "VAULT_LOCKED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inline_blocks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM block_collections"), 1);
  EXPECT_EQ(outbox(), "");
}

TEST_F(BlockCommands, ResetEmptiesNotesAndSyncTablesButKeepsSettings) {
  // Taken before the reset and compared after it, so the test does not depend on what the default
  // settings are.
  Json settings = ok("get_app_settings");
  Json block = create("2026-03-05");
  ok("create_inline_block_with_parent",
     {{"blockId", "f190a000-0000-7000-8000-000000000001"}, {"parentBlockId", block["blockId"]}});
  Json coll = ok("create_collection", {{"name", "Work"}, {"color", ""}});
  ok("set_block_collection", {{"blockId", block["blockId"]}, {"collectionId", coll["collectionId"]}, {"member", true}});
  // The sync tables get rows of their own by SQL; otherwise finding them empty after the reset
  // would prove little.
  exec(
      "INSERT INTO sync_state (key, value) VALUES ('pull_cursor', '7');"
      "INSERT INTO sync_deferred (recordId, parentBlockId, version, payload) VALUES ('r', 'p', 'v', '{}');");
  EXPECT_EQ(ok("reset_all_data"), "All data has been reset successfully");
  // The outbox is in the list too: the reset must not leave tombstones for the rows it removes.
  // The guard table has to end up empty as well.
  for (const char* table : {"blocks", "inline_blocks", "collections", "block_collections", "sync_outbox",
                            "sync_deferred", "sync_state", "sync_apply_guard"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(ok("get_app_settings"), settings);
}

TEST_F(BlockCommands, FailedResetNamesItsStatementAndChangesNothing) {
  create("2026-03-05");
  // With one of its tables missing, the reset fails at that statement while the others could still
  // succeed.
  exec("DROP TABLE sync_deferred");
  std::string error = err("reset_all_data");
  // A result of zero from rfind with position 0 means that the message starts with this text;
  // whatever follows is left open.
  EXPECT_EQ(error.rfind("Failed to reset data (DELETE FROM sync_deferred): no such table: sync_deferred", 0), 0u)
      << error;
  // The block is still there, so deletes that ran before the failing statement were rolled back
  // with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_apply_guard"), 0);
  // The entry queued by create survives too, so the block would still be sent by a later sync.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 1);
}

TEST_F(BlockCommands, InvalidUtf8InStoredTextIsAnsweredWithReplacementCharacters) {
  insert("bad", "2026-03-05", "a0");
  // Casting a blob to TEXT stores bytes that are not valid UTF-8. In the content, FF stands
  // between "ok" and "!"; the title is a lead byte with nothing after it.
  exec(
      "UPDATE blocks SET content = CAST(X'6F6BFF21' AS TEXT), title = CAST(X'C3' AS TEXT) WHERE blockId = 'bad';"
      "INSERT INTO inline_blocks (blockId, parentBlockId, content, createdAt, updatedAt, version) VALUES "
      "('ib', 'bad', CAST(X'80' AS TEXT), 't', 't', 'v');"
      "INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES "
      "('c', CAST(X'FE' AS TEXT), '', 't', 'v');");
  Json listed = ok("load_all_blocks");
  ASSERT_EQ(listed.size(), 1u);
  // The one bad byte becomes one replacement character, EF BF BD in UTF-8, and its neighbours stay
  // as they were.
  EXPECT_EQ(listed[0]["content"], "ok\xEF\xBF\xBD!");
  EXPECT_EQ(listed[0]["title"], "\xEF\xBF\xBD");
  EXPECT_EQ(ok("get_block_by_id", {{"blockId", "bad"}})["content"], "ok\xEF\xBF\xBD!");
  EXPECT_EQ(ok("get_inline_block_by_id", {{"blockId", "ib"}})["content"], "\xEF\xBF\xBD");
  // The inserted collection comes second in the list, hence index 1.
  EXPECT_EQ(ok("list_collections")[1]["name"], "\xEF\xBF\xBD");
  // Setting a title answers with the whole block, so the content needs the same replacement on
  // this path.
  EXPECT_EQ(ok("set_block_title", {{"blockId", "bad"}, {"title", "fine"}})["content"], "ok\xEF\xBF\xBD!");
}

TEST_F(BlockCommands, ListWrittenAsTextIsByteForByteTheValueForm) {
  // Text that the writer must escape or replace exactly as the JSON library does.
  exec(
      "INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES ('c\"1', 'A', '', 't', 'v'),"
      " ('c2', 'B', '', 't', 'v');"
      "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version, title) VALUES"
      " ('plain', '', 't', 't', '2026-03-05', 'a0', 'v1', NULL),"
      " ('escapes', 'q\" b\\ ' || char(8, 9, 10, 12, 13, 1, 31, 127) || ' end', 't', 't', '2026-03-05', 'a1',"
      "  'v2', 'tab' || char(9)),"
      " ('wide', '\xED\x95\x9C\xEA\xB5\xAD \xF0\x9F\x93\x9D', 't', 't', '2026-03-04', 'a0', 'v3', ''),"
      " ('broken', CAST(X'61C3FFE282F0908041ED' AS TEXT), 't', 't', '2026-03-04', 'a1', 'v4',"
      "  CAST(X'C0AF' AS TEXT));"
      "INSERT INTO block_collections (blockId, collectionId, version) VALUES ('plain', 'c\"1', 'v'),"
      " ('plain', 'c2', 'v'), ('wide', 'c2', 'v');");
  // The expected list is built record by record through block_from_row and to_json, as the
  // reference for the text that the commands send.
  Json expected = Json::array();
  // The rows must come in the order the commands use, since the comparison below is on the whole
  // text.
  auto stmt = db().prepare(app_lib::select_blocks("ORDER BY assignedDate DESC, sortKey"));
  ASSERT_TRUE(stmt.has_value());
  while (*stmt->step()) {
    auto record = app_lib::block_from_row(*stmt);
    ASSERT_TRUE(record.has_value());
    expected.push_back(app_lib::to_json(std::move(*record)));
  }
  // Guards against an empty reference list, which would match an empty answer and leave the
  // escapes untested.
  ASSERT_EQ(expected.size(), 4u);
  // The timeline's form: the same records less what the timeline never reads.
  Json short_form = expected;
  for (auto& record : short_form) {
    for (const char* left_out : {"contentType", "createdAt", "updatedAt"}) record.erase(left_out);
  }

  struct Case {
    const char* command;
    std::string id;
    // Refers to the lists above without copying them; they outlive the loop that uses the cases.
    const Json& records;
  };
  // One id is a number and one a string, because the answer has to repeat the id in the form in
  // which it came.
  for (const Case& c : {Case{"load_all_blocks", "5", expected}, Case{"load_all_blocks", "\"list\"", expected},
                        Case{"load_timeline_blocks", "6", short_form}}) {
    std::promise<std::string> answered;
    auto line = answered.get_future();
    // Sent as a raw line, since comparing parsed JSON would hide differences in escaping and
    // spacing. The promise carries the answer from the callback to this thread.
    host->send(R"({"id":)" + c.id + R"(,"cmd":")" + c.command + R"(","args":{}})",
               [&answered](std::string text) { answered.set_value(std::move(text)); });
    // The wait is bounded, so a lost answer fails the test instead of blocking it in get().
    ASSERT_EQ(line.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The dump settings give compact JSON with characters outside ASCII left as they are and
    // invalid UTF-8 replaced, which is the form the commands must match.
    EXPECT_EQ(line.get(),
              R"({"id":)" + c.id + R"(,"ok":)" + c.records.dump(-1, ' ', false, Json::error_handler_t::replace) + "}")
        << c.command;
  }
}

TEST_F(BlockCommands, ReadsOfAMissingBlockAndItsLockFlag) {
  auto pool = host->manager()->get_db_pool();
  ASSERT_TRUE(pool.has_value());
  // Below the command layer a missing block is an error, while get_block_by_id answers null for
  // it.
  auto fetched = app_lib::fetch_block(nullptr, *pool, "missing");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(),
            "Failed to get block: no rows returned by a query that expected to return at least one row");
  // A missing row reads as not locked instead of failing.
  EXPECT_EQ(app_lib::block_locked(*pool, "missing"), false);
  EXPECT_EQ(app_lib::inline_locked(*pool, "missing"), false);
  // An inline block whose parent row is gone counts as not locked.
  exec(
      "PRAGMA foreign_keys = OFF; INSERT INTO inline_blocks (blockId, parentBlockId, createdAt, updatedAt, version) "
      "VALUES ('orphan', 'gone', 't', 't', 'v');");
  EXPECT_EQ(app_lib::inline_locked(*pool, "orphan"), false);
  // A membership whose collection row is gone is not listed.
  insert("b", "2026-03-05", "a0");
  // This row names a collection that does not exist, which relies on the foreign key checks having
  // been switched off above.
  exec("INSERT INTO block_collections (blockId, collectionId, version) VALUES ('b', 'gone', 'v')");
  EXPECT_EQ(ok("get_block_by_id", {{"blockId", "b"}})["collectionIds"], Json::array());
}

TEST(BlockJson, InlineObjectKeysAreInByteOrderAndSerialiseCompactly) {
  // The values are given in the order id, parent, content, language, created, updated, version;
  // the output is sorted by key instead.
  Json j = app_lib::inline_block_json({"id", "parent", "code", "rust", "c", "u", "v"});
  EXPECT_EQ(j.dump(), R"({"blockId":"id","content":"code","createdAt":"c","language":"rust","parentBlockId":"parent",)"
                      R"("updatedAt":"u","version":"v"})");
  // The fields left unset show their defaults: empty strings, false flags and a null title.
  app_lib::BlockRecord r;
  r.block_id = "b\"\\";
  r.content = "line\nnext \xED\x95\x9C";
  r.collection_ids = {"x", "y"};
  // A block keeps its own key order, unlike the inline object above. Quotes, backslashes and line
  // breaks are escaped, while the Korean letter is written out as UTF-8.
  EXPECT_EQ(app_lib::to_json(r).dump(),
            R"({"blockId":"b\"\\","content":"line\nnext 한","contentType":"","assignedDate":"","sortKey":"",)"
            R"("createdAt":"","updatedAt":"","version":"","isLocked":false,"isSealed":false,"title":null,)"
            R"("collectionIds":["x","y"]})");
}

TEST(NoteCommandsBeforeStartup, AnswerThatTheAppIsStillStarting) {
  // The sync manager has just been created and no database was opened for it, which is the state
  // that the commands meet during startup.
  auto state = std::make_shared<app_lib::AppState>(app_lib::AppState{app_lib::sync::SyncManager::create()});
  app_lib::CommandContext ctx{nullptr, state};
  namespace c = app_lib::commands;
  // This command answers ready-made text and so has a result type of its own, which keeps it out
  // of the vector below.
  const app_lib::TextCommandResult listed = c::load_all_blocks(ctx);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "App is still starting, try again in a moment");
  // The ids and values do not matter: the startup check has to answer before a command looks at
  // them. A new note command that needs the database belongs in this list.
  const std::vector<app_lib::CommandResult> results = {
      c::get_block_by_id(ctx, "b"),
      c::create_block(ctx, "2026-03-05", std::nullopt, std::nullopt),
      c::save_block_immediate(ctx, "b", "x", "v"),
      c::delete_block(ctx, "b"),
      c::set_block_title(ctx, "b", "t"),
      c::reset_all_data(ctx),
      c::create_inline_block_with_parent(ctx, "i", "b", std::nullopt),
      c::update_inline_block_content(ctx, "i", "x"),
      c::update_inline_block_language(ctx, "i", "go"),
      c::delete_inline_block(ctx, "i"),
      c::get_inline_block_by_id(ctx, "i"),
      c::list_collections(ctx),
      c::create_collection(ctx, "n", ""),
      c::rename_collection(ctx, "c", "n"),
      c::set_collection_color(ctx, "c", ""),
      c::delete_collection(ctx, "c"),
      c::set_block_collection(ctx, "b", "c", true),
      c::get_app_settings(ctx),
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index printed on failure is the position in the list above, so 0 is get_block_by_id and
    // 17 is get_app_settings.
    ASSERT_FALSE(results[i].has_value()) << i;
    EXPECT_EQ(results[i].error(), "App is still starting, try again in a moment") << i;
  }
}

}  // namespace
