/*
 * Covers note collections from the value rules up to the commands: cleaning names and colours,
 * reading id lists, and creating, changing, deleting and filling collections. The first tests call
 * the cleaning and parsing functions directly. The rest send commands through the fixture and
 * often read the database afterwards, because part of the contract lies in row versions and in the
 * sync_outbox entries a change leaves. Versions are generated, so a test reads one from its row
 * and compares later text with it. Clearing sync_outbox between steps isolates what the next
 * command queues.
 */
#include "collections.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/uuid.h"
#include "tests/support/notes_fixture.h"

namespace {

using notes_test::Json;
namespace store = qor_shared::collections;

// Wraps a success in a marker, so an accepted empty value, as for colours, can't be mistaken for
// an error text, and one expected string can describe either outcome.
std::string error_of(const base::Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

TEST(CollectionValues, NamesAreTrimmedAndAtMostSixtyCharacters) {
  // Each of these characters takes three bytes in UTF-8, so the 60 of them fill 180 bytes.
  // Accepting this string while refusing one more character shows that the limit counts
  // characters, not bytes.
  std::string hangul60;
  for (int i = 0; i < 60; ++i) hangul60 += "한";
  struct Case {
    std::string input;
    std::string expected;  // the cleaned name, or the error
  };
  // Trimming comes before both checks: an ideographic space alone counts as empty, and the
  // whitespace around Work doesn't reach the result.
  const std::vector<Case> cases = {
      {" \n Work\t ", "<ok: Work>"},
      {"\u3000", "collection name is empty"},
      {"", "collection name is empty"},
      {hangul60, "<ok: " + hangul60 + ">"},
      {hangul60 + "한", "collection name is longer than 60 characters"},
      {std::string(60, 'x'), "<ok: " + std::string(60, 'x') + ">"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(store::clean_name(c.input)), c.expected) << c.input;
}

TEST(CollectionValues, ColoursAreEmptyOrAFewAsciiCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The limit is 20 characters after trimming. A refused value is quoted in its trimmed form, with
  // quotes, backslashes and tabs escaped, while a printable letter such as é appears as it is. In
  // the last row the trailing line separator is trimmed away, but the no-break space inside stays
  // and is escaped.
  const std::vector<Case> cases = {
      {"", "<ok: >"},
      {"  sky-blue ", "<ok: sky-blue>"},
      {std::string(20, 'a'), "<ok: " + std::string(20, 'a') + ">"},
      {std::string(21, 'a'), "invalid collection color \"" + std::string(21, 'a') + "\""},
      {"#ff0000", "invalid collection color \"#ff0000\""},
      {" r\"e\\d ", "invalid collection color \"r\\\"e\\\\d\""},
      {"bl\tue", "invalid collection color \"bl\\tue\""},
      {"blé", "invalid collection color \"blé\""},
      // Combining marks (nonspacing, spacing), format characters and unassigned code points are
      // written as \u{hex}, whatever block they come from.
      {"a\u0901b", "invalid collection color \"a\\u{901}b\""},
      {"\u0915\u093F", "invalid collection color \"\u0915\\u{93f}\""},
      {"\u0E01\u0E31", "invalid collection color \"\u0E01\\u{e31}\""},
      {"x\u0890", "invalid collection color \"x\\u{890}\""},
      {"x\U000110BD", "invalid collection color \"x\\u{110bd}\""},
      {"x\U0001D173", "invalid collection color \"x\\u{1d173}\""},
      {"x\u0378", "invalid collection color \"x\\u{378}\""},
      {"x\u20DD\u200B\uFEFF\uE000\uFFFF",
       "invalid collection color \"x\\u{20dd}\\u{200b}\\u{feff}\\u{e000}\\u{ffff}\""},
      {"x\u00A0y\u2028", "invalid collection color \"x\\u{a0}y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(store::clean_color(c.input)), c.expected) << c.input;
}

// Reading is all or nothing: text that isn't a well-formed JSON array of strings gives an empty
// list and no error. One number among the strings discards the valid ones too, so the array
// holding a and 3 yields nothing rather than a. Invalid UTF-8, a trailing comma, an unclosed array
// and an extra bracket end the same way.
TEST(CollectionValues, ParseCollectionIds) {
  EXPECT_EQ(store::parse_collection_ids("[]"), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids(""), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids("[1,2]"), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids("[\"a\",3]"), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids("{\"a\":1}"), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids("[\"x\",\"y\"]"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(store::parse_collection_ids("[\"\xFF\"]"), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids("[\"a\\\"b\", \"\u00e9\"]"), (std::vector<std::string>{"a\"b", "\u00e9"}));
  EXPECT_EQ(store::parse_collection_ids("[\"a\",]"), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids("[\"a\""), std::vector<std::string>{});
  EXPECT_EQ(store::parse_collection_ids("[\"a\"]]"), std::vector<std::string>{});
}

class CollectionCommands : public notes_test::NotesTest {};

TEST_F(CollectionCommands, CreateListRenameRecolourAndDelete) {
  // With nothing created yet, the list already holds the default collection, with blank name,
  // colour and time. It isn't backed by a row, which is why the later queries on collections
  // without a WHERE clause find just the created one.
  EXPECT_EQ(ok("list_collections"), Json::parse(R"([{"collectionId":"default","name":"","color":"","createdAt":""}])"));
  Json made = ok("create_collection", {{"name", "  Work "}, {"color", " blue "}});
  std::vector<std::string> keys;
  // Walks the object to check the order of its keys as well as their names. Since name is expected
  // before color, this holds only with a Json type that keeps insertion order instead of sorting.
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"collectionId", "name", "color", "createdAt"}));
  EXPECT_TRUE(base::uuid::is_uuid_text(made["collectionId"].get<std::string>()));
  EXPECT_EQ(made["name"], "Work");
  EXPECT_EQ(made["color"], "blue");
  EXPECT_TRUE(std::regex_match(made["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
  const std::string id = made["collectionId"];
  const std::string v0 = text("SELECT version FROM collections");
  EXPECT_NE(v0, id);

  // Names need not be unique: a second Work is accepted and gets its own entry. The list then has
  // three entries, the default one first.
  Json same_name = ok("create_collection", {{"name", "Work"}, {"color", ""}});
  EXPECT_EQ(same_name["color"], "");
  Json listed = ok("list_collections");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], made);
  EXPECT_EQ(listed[2], same_name);

  EXPECT_TRUE(ok("rename_collection", {{"collectionId", id}, {"name", "Work"}}).is_null());
  const std::string v1 = text("SELECT version FROM collections WHERE collectionId = '" + id + "'");
  EXPECT_NE(v1, v0);  // a rename to the same name still gives a new version
  EXPECT_TRUE(ok("set_collection_color", {{"collectionId", id}, {"color", "red"}}).is_null());
  EXPECT_EQ(text("SELECT name || '|' || color FROM collections WHERE collectionId = '" + id + "'"), "Work|red");
  // The queued entry must carry the version the row has now, after the create, the rename and the
  // recolouring, not the one from an earlier step.
  EXPECT_EQ(text("SELECT recordType || ':' || version FROM sync_outbox WHERE recordId = '" + id + "'"),
            "collection:" + text("SELECT version FROM collections WHERE collectionId = '" + id + "'"));

  // Read before the delete, because the row is gone afterwards. The deletion is queued under this
  // version with a tilde added, so as plain text it compares greater than the version it replaces.
  const std::string last = text("SELECT version FROM collections WHERE collectionId = '" + id + "'");
  EXPECT_TRUE(ok("delete_collection", {{"collectionId", id}}).is_null());
  EXPECT_EQ(text("SELECT deleted || ':' || version FROM sync_outbox WHERE recordId = '" + id + "'"), "1:" + last + "~");
  // Deleting an unknown id succeeds quietly, unlike renaming or recolouring one, which reports
  // that the collection wasn't found.
  EXPECT_TRUE(ok("delete_collection", {{"collectionId", "no-such"}}).is_null());
}

TEST_F(CollectionCommands, ListOrdersByCreationTimeThenId) {
  // Rows go in as b, c, a so that insertion order can't pass for the right one. c is a day older
  // than the others, and a and b share a time, which leaves the id to decide. A stored row with
  // the id default tests that the built-in entry takes precedence over it.
  exec(
      "INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES "
      "('b', 'B', '', '2026-01-02T00:00:00.000Z', 'v'), ('c', 'C', '', '2026-01-01T00:00:00.000Z', 'v'),"
      "('a', 'A', '', '2026-01-02T00:00:00.000Z', 'v'), ('default', 'stored', '', '2020', 'v');");
  std::vector<std::string> ids;
  for (const auto& c : ok("list_collections")) ids.push_back(c["collectionId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "c", "a", "b"}));
  // The stored name doesn't show: the default entry keeps its blank name, and the id appears once
  // in the list.
  EXPECT_EQ(ok("list_collections")[0]["name"], "");
}

TEST_F(CollectionCommands, EveryErrorCarriesThePrefix) {
  // A real collection is needed for the row with the bad colour, so that the colour is the one
  // thing wrong with that request.
  Json made = ok("create_collection", {{"name", "Work"}, {"color", ""}});
  struct Case {
    const char* cmd;
    Json args;
    std::string expected;
  };
  // Several rows break two rules at once to fix the order of checks. An empty name is reported
  // before the reserved id default. For memberships, a reserved collection is refused before the
  // missing block b is noticed, and the missing block is reported before the missing collection.
  const std::vector<Case> cases = {
      {"create_collection", {{"name", " "}, {"color", ""}}, "collection name is empty"},
      {"create_collection",
       {{"name", std::string(61, 'n')}, {"color", ""}},
       "collection name is longer than 60 characters"},
      {"create_collection", {{"name", "x"}, {"color", "#fff"}}, "invalid collection color \"#fff\""},
      // The name is checked first, then the colour.
      {"create_collection", {{"name", ""}, {"color", "#fff"}}, "collection name is empty"},
      {"rename_collection",
       {{"collectionId", "default"}, {"name", "Inbox"}},
       "the default collection can't be changed"},
      {"rename_collection", {{"collectionId", "vault"}, {"name", "Safe"}}, "the vault collection can't be changed"},
      {"rename_collection", {{"collectionId", "default"}, {"name", ""}}, "collection name is empty"},
      {"rename_collection", {{"collectionId", "nope"}, {"name", "x"}}, "collection nope not found"},
      {"set_collection_color",
       {{"collectionId", "default"}, {"color", "red"}},
       "the default collection can't be changed"},
      {"set_collection_color", {{"collectionId", "vault"}, {"color", "red"}}, "the vault collection can't be changed"},
      {"set_collection_color",
       {{"collectionId", made["collectionId"]}, {"color", "no good"}},
       "invalid collection color \"no good\""},
      {"set_collection_color", {{"collectionId", "nope"}, {"color", "red"}}, "collection nope not found"},
      {"delete_collection", {{"collectionId", "default"}}, "the default collection can't be deleted"},
      {"delete_collection", {{"collectionId", "vault"}}, "the vault collection can't be deleted"},
      {"set_block_collection",
       {{"blockId", "b"}, {"collectionId", "default"}, {"member", true}},
       "default has no stored memberships"},
      {"set_block_collection",
       {{"blockId", "b"}, {"collectionId", "vault"}, {"member", false}},
       "vault has no stored memberships"},
      {"set_block_collection", {{"blockId", "b"}, {"collectionId", "nope"}, {"member", true}}, "block b not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), "Collection change failed: " + c.expected) << c.cmd;
  // Identifiers that merely resemble the reserved ones are ordinary.
  EXPECT_EQ(err("rename_collection", {{"collectionId", "Default"}, {"name", "x"}}),
            "Collection change failed: collection Default not found");
  // The one row is the Work collection made at the start, so the refused create commands left
  // nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 1);
}

TEST_F(CollectionCommands, MembershipsAndTheirTombstonesInTheOutbox) {
  Json block = create("2026-03-05");
  const std::string b = block["blockId"];
  Json coll = ok("create_collection", {{"name", "Work"}, {"color", ""}});
  const std::string c = coll["collectionId"];
  // Now that the block exists, the check moves on to the collection, and the missing one is
  // reported.
  EXPECT_EQ(err("set_block_collection", {{"blockId", b}, {"collectionId", "nope"}, {"member", true}}),
            "Collection change failed: collection nope not found");
  // Drops the entries queued by the setup, so that the exact comparisons with outbox() below see
  // only what the next command adds.
  exec("DELETE FROM sync_outbox");

  Json added = ok("set_block_collection", {{"blockId", b}, {"collectionId", c}, {"member", true}});
  EXPECT_EQ(added["collectionIds"], Json::array({c}));
  const std::string mversion = text("SELECT version FROM block_collections");
  // A membership is queued under the block id and the collection id joined by a slash, followed by
  // its type, a deletion flag of 0 and the version of its row.
  EXPECT_EQ(outbox(), b + "/" + c + ":membership:0:" + mversion);

  // Adding again keeps the first version and queues nothing.
  exec("DELETE FROM sync_outbox");
  EXPECT_EQ(ok("set_block_collection", {{"blockId", b}, {"collectionId", c}, {"member", true}})["collectionIds"],
            Json::array({c}));
  EXPECT_EQ(text("SELECT version FROM block_collections"), mversion);
  EXPECT_EQ(outbox(), "");

  Json removed = ok("set_block_collection", {{"blockId", b}, {"collectionId", c}, {"member", false}});
  EXPECT_EQ(removed["collectionIds"], Json::array());
  // Removal queues the same record with the flag at 1 and the version of the removed row plus a
  // tilde, the same pattern as for a deleted collection.
  EXPECT_EQ(outbox(), b + "/" + c + ":membership:1:" + mversion + "~");

  // Removing what is not there succeeds; the read-back of a missing block fails.
  EXPECT_EQ(ok("set_block_collection", {{"blockId", b}, {"collectionId", c}, {"member", false}})["blockId"], b);
  // No membership has to exist for a removal, so the request gets as far as reading the block.
  // That is why this error has the block prefix and not the one for collection changes.
  EXPECT_EQ(err("set_block_collection", {{"blockId", "ghost"}, {"collectionId", c}, {"member", false}}),
            "Failed to get block: no rows returned by a query that expected to return at least one row");

  // Deleting the collection removes its memberships, each queued as a deletion; blocks stay.
  ok("set_block_collection", {{"blockId", b}, {"collectionId", c}, {"member", true}});
  // Adding the membership back made a new row, so its version is read again, and the collection's
  // with it, before the delete removes both rows.
  const std::string again = text("SELECT version FROM block_collections");
  const std::string cversion = text("SELECT version FROM collections");
  exec("DELETE FROM sync_outbox");
  ok("delete_collection", {{"collectionId", c}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM block_collections"), 0);
  // The membership's deletion is queued ahead of the collection's own. Each carries the version of
  // its own row with a tilde added.
  EXPECT_EQ(outbox(), b + "/" + c + ":membership:1:" + again + "~," + c + ":collection:1:" + cversion + "~");
  EXPECT_EQ(ok("get_block_by_id", {{"blockId", b}})["collectionIds"], Json::array());
}

TEST_F(CollectionCommands, LockedBlocksCanBeFiledWhileTheVaultIsLocked) {
  // The row is inserted directly, already marked as locked, and the test never unlocks the vault.
  // Filing therefore has to work without opening the content.
  exec(
      "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, version, isLocked) VALUES "
      "('locked', 'c2VhbGVk', 't', 't', '2026-03-05', 'v', 1)");
  Json coll = ok("create_collection", {{"name", "Work"}, {"color", ""}});
  Json filed =
      ok("set_block_collection", {{"blockId", "locked"}, {"collectionId", coll["collectionId"]}, {"member", true}});
  EXPECT_EQ(filed["collectionIds"], Json::array({coll["collectionId"]}));
  // The stored content isn't empty, so the blank text here shows that the reply withholds it,
  // while isSealed tells the caller why. The collection ids are still returned in full.
  EXPECT_EQ(filed["content"], "");
  EXPECT_EQ(filed["isSealed"], true);
}

}  // namespace
