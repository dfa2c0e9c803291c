// Rendering note rows as markdown: inline code in place of its tokens, collections in creation
// order, titles and trailing white space.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "mcp/render.h"
#include "tests/support/mcp_support.h"

namespace {

using mcp_test::add_block;
using mcp_test::add_collection;
using mcp_test::add_inline;
using mcp_test::add_member;

// The rows carry date, text and title, while inline code and collection names come from the
// database, so p2 is rendered although no such block is stored. The answer is compared as one
// whole string.
TEST(McpRender, ExpandsTokensAndListsCollections) {
  test_support::TempDir dir;
  auto db = test_support::migrated_db(dir.path() / "local.db");
  // Created out of name order: the names follow creation time.
  add_collection(db, "z", "Zeta", "2026-01-01T00:00:00Z");
  add_collection(db, "a", "Alpha", "2026-01-02T00:00:00Z");
  add_collection(db, "m", "", "2026-01-03T00:00:00Z");
  // x1 is expanded in both places, x2 leaves an empty line between its fences, and y1 stays a
  // token because it belongs to block q. The two leading spaces survive, the trailing white space
  // does not.
  const std::string content = "  Two: ```x1``` and ```x1```; empty: ```x2```; foreign: ```y1``` \t\n \n";
  add_block(db, "p", "2026-05-01", "a0", "t1", content, std::nullopt);
  add_inline(db, "x1", "p", "rust", "fn main() {}");
  add_inline(db, "x2", "p", "sql", "");
  add_inline(db, "x3", "p", "go", "unreferenced");
  // An empty title still prints a "### " line; a missing one, as in p, prints none.
  add_block(db, "q", "2026-05-01", "a1", "t2", "", "");
  add_inline(db, "y1", "q", "c", "int x;");
  add_member(db, "p", "a");
  add_member(db, "p", "m");
  add_member(db, "p", "z");
  // No collection has this id, so the membership leaves no trace in the header, unlike m, whose
  // empty name still takes its place after the last comma.
  add_member(db, "p", "gone");
  // U+3000 and U+2028 are trimmed too, so trimming covers Unicode white space and not just ASCII.
  add_block(db, "r", "2026-05-02", "a0", "t3", "line\u3000\u2028", "T");

  // Rows are printed in the order given: 2026-05-01 returns after 2026-05-02 and gets a second
  // heading.
  std::vector<mcp::NoteRow> rows = {
      {"p", "2026-05-01", "t1", content, std::nullopt},
      {"q", "2026-05-01", "t2", "", ""},
      {"r", "2026-05-02", "t3", "line\u3000\u2028", "T"},
      {"p2", "2026-05-01", "t4", "late", std::nullopt},
  };
  auto out = mcp::render(db, rows);
  ASSERT_TRUE(out.has_value()) << out.error().full();
  EXPECT_EQ(*out,
            "## 2026-05-01\n"
            "\n<!-- block p \u00B7 edited t1 \u00B7 collections: Zeta, Alpha,  -->\n"
            "  Two: \n```rust\nfn main() {}\n```\n and \n```rust\nfn main() {}\n```\n; empty: \n```sql\n\n```\n; "
            "foreign: ```y1```\n"
            "\n<!-- block q \u00B7 edited t2 -->\n### \n\n"
            "\n## 2026-05-02\n"
            "\n<!-- block r \u00B7 edited t3 -->\n### T\nline\n"
            "\n## 2026-05-01\n"
            "\n<!-- block p2 \u00B7 edited t4 -->\nlate\n");
}

TEST(McpRender, AnAnswerPastTheLimitIsCutWithANotice) {
  test_support::TempDir dir;
  auto db = test_support::migrated_db(dir.path() / "local.db");
  // One note holding 20,000 tokens of a 100 KB inline block would render about 2 GB.
  std::string tokens;
  for (int i = 0; i < 20'000; ++i) tokens += "```big``` ";
  add_block(db, "p", "2026-05-01", "a0", "t1", tokens, std::nullopt);
  add_inline(db, "big", "p", "text", std::string(100 * 1024, 'x'));
  // Many notes of multibyte text: the cut lands at the start of a character.
  std::vector<mcp::NoteRow> many;
  // One note adds 1,005 bytes of text: 1,000 letters, 2 bytes for é and 3 for 世.
  for (int i = 0; i < 5000; ++i) many.push_back({"n", "2026-05-02", "t", std::string(1000, 'a') + "é世", {}});
  add_block(db, "q", "2026-05-03", "a0", "t1", "small", std::nullopt);

  for (const auto& rows : {std::vector<mcp::NoteRow>{{"p", "2026-05-01", "t1", tokens, std::nullopt}}, many}) {
    auto out = mcp::render(db, rows);
    ASSERT_TRUE(out.has_value()) << out.error().full();
    EXPECT_LE(out->size(), mcp::kMaxRenderedBytes + std::string(mcp::kCutNotice).size());
    // Backing up to the start of a UTF-8 character drops at most three bytes, so a cut answer
    // stays close to the limit.
    EXPECT_GT(out->size(), mcp::kMaxRenderedBytes - 8);
    EXPECT_TRUE(out->ends_with(mcp::kCutNotice));
    EXPECT_TRUE(out->starts_with("## 2026-05-0"));
    EXPECT_TRUE(base::utf8::is_valid(*out));
  }
  auto small = mcp::render(db, {{"q", "2026-05-03", "t1", "small", std::nullopt}});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "## 2026-05-03\n\n<!-- block q \u00B7 edited t1 -->\nsmall\n");
}

TEST(McpRender, AStatementFailureIsTheFailure) {
  test_support::TempDir dir;
  auto db = test_support::migrated_db(dir.path() / "local.db");
  // Without this table the collection lookup fails, and render must return SQLite's message
  // instead of notes that lack their collections.
  mcp_test::exec_ok(db, "DROP TABLE block_collections");
  auto out = mcp::render(db, {{"p", "2026-05-01", "t1", "x", std::nullopt}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().full(), "no such table: block_collections");
}

}  // namespace
