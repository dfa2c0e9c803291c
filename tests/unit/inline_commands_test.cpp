/*
 * Runs the commands that create, read, change and delete inline blocks, and compares their answers
 * with what the database then holds. Each test starts with one parent block made in SetUp. Besides
 * the inline_blocks row, the tests watch sync_outbox: a change must leave an entry with the
 * record's current version, while a refused command or one on a missing row must leave none. ok
 * and err call a command by name with JSON arguments and give its result or its error text.
 */
#include <gtest/gtest.h>

#include "tests/support/notes_fixture.h"

namespace {

using notes_test::Json;

class InlineCommands : public notes_test::NotesTest {
 protected:
  // The base SetUp has to run first, since create already sends a command through the fixture.
  void SetUp() override {
    NotesTest::SetUp();
    parent = create("2026-03-05")["blockId"];
  }
  // Folds a row into one string, read directly from the table and not through a command. The last
  // part is 1 while createdAt equals updatedAt, so a fresh "go" block with no content reads as the
  // parent's id followed by "||go|1".
  std::string row(const std::string& id) {
    return text(
        "SELECT parentBlockId || '|' || content || '|' || language || '|' || (createdAt = updatedAt) FROM "
        "inline_blocks WHERE blockId = '" +
        id + "'");
  }
  std::string parent;
};

// Follows one block through its whole life. The four creates differ only in language: left out or
// null gives "javascript", while an empty string is a value of its own and is stored as it is.
TEST_F(InlineCommands, CreateReadUpdateDeleteUnderAPlainParent) {
  EXPECT_EQ(ok("create_inline_block_with_parent",
               {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"parentBlockId", parent}}),
            0);
  EXPECT_EQ(ok("create_inline_block_with_parent",
               {{"blockId", "0190a000-0000-7000-8000-000000000002"}, {"parentBlockId", parent}, {"language", nullptr}}),
            0);
  EXPECT_EQ(ok("create_inline_block_with_parent",
               {{"blockId", "0190a000-0000-7000-8000-000000000003"}, {"parentBlockId", parent}, {"language", ""}}),
            0);
  EXPECT_EQ(ok("create_inline_block_with_parent",
               {{"blockId", "0190a000-0000-7000-8000-000000000004"}, {"parentBlockId", parent}, {"language", "rust"}}),
            0);
  EXPECT_EQ(row("0190a000-0000-7000-8000-000000000001"), parent + "||javascript|1");
  EXPECT_EQ(row("0190a000-0000-7000-8000-000000000002"), parent + "||javascript|1");
  EXPECT_EQ(row("0190a000-0000-7000-8000-000000000003"), parent + "|||1");
  EXPECT_EQ(row("0190a000-0000-7000-8000-000000000004"), parent + "||rust|1");

  Json read = ok("get_inline_block_by_id", {{"blockId", "0190a000-0000-7000-8000-000000000001"}});
  std::vector<std::string> keys;
  for (auto it = read.begin(); it != read.end(); ++it) keys.push_back(it.key());
  // Compares the whole list of keys, so a field added to or dropped from the answer fails the
  // test, not just a wrong value.
  EXPECT_EQ(keys, (std::vector<std::string>{"blockId", "content", "createdAt", "language", "parentBlockId", "updatedAt",
                                            "version"}));
  EXPECT_EQ(read["parentBlockId"], parent);
  EXPECT_EQ(read["createdAt"], read["updatedAt"]);
  // The queued entry must name the same version as the row.
  EXPECT_EQ(text("SELECT recordType || ':' || version FROM sync_outbox WHERE recordId = "
                 "'0190a000-0000-7000-8000-000000000001'"),
            "inline:" + read["version"].get<std::string>());

  EXPECT_TRUE(
      ok("update_inline_block_content",
         {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"content", "let x = 1;"}, {"beforeContent", ""}})
          .is_null());
  EXPECT_TRUE(ok("update_inline_block_language",
                 {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"language", "typescript"}})
                  .is_null());
  Json changed = ok("get_inline_block_by_id", {{"blockId", "0190a000-0000-7000-8000-000000000001"}});
  EXPECT_EQ(changed["content"], "let x = 1;");
  EXPECT_EQ(changed["language"], "typescript");
  EXPECT_EQ(changed["createdAt"], read["createdAt"]);
  // Versions are compared as strings, so a later change must produce a text that sorts higher.
  EXPECT_GT(changed["version"].get<std::string>(), read["version"].get<std::string>());
  // After two updates the entry for this record carries the latest version, not the one from its
  // creation.
  EXPECT_EQ(text("SELECT version FROM sync_outbox WHERE recordId = '0190a000-0000-7000-8000-000000000001'"),
            changed["version"].get<std::string>());

  EXPECT_TRUE(ok("delete_inline_block", {{"blockId", "0190a000-0000-7000-8000-000000000001"}}).is_null());
  EXPECT_TRUE(ok("get_inline_block_by_id", {{"blockId", "0190a000-0000-7000-8000-000000000001"}}).is_null());
  // The row is gone by now, so the deletion takes the last version and appends "~". A string sorts
  // after its own prefix, which places the deletion after the version it removes.
  EXPECT_EQ(
      text("SELECT deleted || ':' || version FROM sync_outbox WHERE recordId = '0190a000-0000-7000-8000-000000000001'"),
      "1:" + changed["version"].get<std::string>() + "~");
}

// An update or delete of an unknown id is no error: it answers null, just like a successful one.
// The outbox shows that nothing was done.
TEST_F(InlineCommands, MissingRowsAnswerNullAndQueueNothing) {
  // Clears what SetUp may have queued for the parent, so the final check sees only entries from
  // the commands below.
  exec("DELETE FROM sync_outbox");
  EXPECT_TRUE(ok("update_inline_block_content", {{"blockId", "none"}, {"content", "x"}}).is_null());
  EXPECT_TRUE(ok("update_inline_block_language", {{"blockId", "none"}, {"language", "go"}}).is_null());
  EXPECT_TRUE(ok("delete_inline_block", {{"blockId", "none"}}).is_null());
  EXPECT_TRUE(ok("get_inline_block_by_id", {{"blockId", "none"}}).is_null());
  EXPECT_EQ(outbox(), "");
}

// Covers a duplicate id, a parent that does not exist, and ids that are not UUIDs. The first two
// are reported by the database constraints, the last by a check on the form of the id.
TEST_F(InlineCommands, CreateFailuresKeepTheExistingRow) {
  ok("create_inline_block_with_parent",
     {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"parentBlockId", parent}, {"language", "go"}});
  EXPECT_EQ(err("create_inline_block_with_parent",
                {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"parentBlockId", parent}, {"language", "c"}}),
            "Failed to create inline block: UNIQUE constraint failed: inline_blocks.blockId");
  // Still "go" and not "c": the second create must not work as an overwrite.
  EXPECT_EQ(row("0190a000-0000-7000-8000-000000000001"), parent + "||go|1");
  EXPECT_EQ(err("create_inline_block_with_parent", {{"blockId", "0190a000-0000-7000-8000-000000000002"},
                                                    {"parentBlockId", "0190a000-0000-7000-8000-0000000000ff"}}),
            "Failed to create inline block: FOREIGN KEY constraint failed");
  // Every other device would refuse such a record for ever: refused where it is made.
  EXPECT_EQ(err("create_inline_block_with_parent", {{"blockId", "i5"}, {"parentBlockId", parent}}),
            "Failed to create inline block: blockId must be a UUID");
  // The parent is missing here as well, but the error is about its form, so that check comes
  // before the foreign key is tested.
  EXPECT_EQ(err("create_inline_block_with_parent",
                {{"blockId", "0190a000-0000-7000-8000-000000000005"}, {"parentBlockId", "not-a-block"}}),
            "Failed to create inline block: parentBlockId must be a UUID");
  // None of the four refused creates left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM inline_blocks"), 1);
}

// A locked parent blocks create, both updates and delete while the vault is locked. Apart from
// create, the commands name only the inline block, so the lock has to be found through its parent.
TEST_F(InlineCommands, WritesUnderALockedParentNeedTheVault) {
  ok("create_inline_block_with_parent",
     {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"parentBlockId", parent}});
  // Sets the flag directly in the table, so no lock command is involved, and empties the outbox in
  // the same call so that the last check counts only what the refused commands might add.
  exec("UPDATE blocks SET isLocked = 1 WHERE blockId = '" + parent + "'; DELETE FROM sync_outbox;");
  // Taken after locking and before the refused writes. It covers parent, content, language and
  // whether the two timestamps are equal.
  const std::string before = row("0190a000-0000-7000-8000-000000000001");
  EXPECT_EQ(err("create_inline_block_with_parent",
                {{"blockId", "0190a000-0000-7000-8000-000000000002"}, {"parentBlockId", parent}}),
            "VAULT_LOCKED");
  EXPECT_EQ(err("update_inline_block_content",
                {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"content", "clear text"}}),
            "VAULT_LOCKED");
  EXPECT_EQ(
      err("update_inline_block_language", {{"blockId", "0190a000-0000-7000-8000-000000000001"}, {"language", "go"}}),
      "VAULT_LOCKED");
  EXPECT_EQ(err("delete_inline_block", {{"blockId", "0190a000-0000-7000-8000-000000000001"}}), "VAULT_LOCKED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM inline_blocks"), 1);
  EXPECT_EQ(row("0190a000-0000-7000-8000-000000000001"), before);
  // A refused write must not reach the sync queue either; otherwise "clear text" could leave the
  // device although the command reported an error.
  EXPECT_EQ(outbox(), "");
}

}  // namespace
