// The AI tool access server answering request lines in process, against a notes database
// built here: the protocol, the four tools, their argument errors, the access switch and the
// database path rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mcp/catalog.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "tests/support/mcp_support.h"

namespace {

using mcp_test::add_block;
using mcp_test::add_collection;
using mcp_test::add_inline;
using mcp_test::add_member;
using mcp_test::answer;
using mcp_test::call_line;
using mcp_test::tool_line;

// Answer to a tool call while the stored switch is anything but exactly "true". Tests compare it
// in full, so a change of wording in the server must be repeated here.
constexpr const char* kAccessOff =
    "Access is turned off. Turn on \"AI tools (MCP)\" in Morvik \u2192 Settings to let this app read your notes.";

// Five blocks over three days: a titled block with an inline code block in two collections, a
// block of LIKE wild cards, a locked block, a blank block and an older block with an empty title.
void fill_notes(base::sqlite::Connection& db) {
  // Creation times fix the order Home, Errands, Empty, which the block headers, the collection
  // listing and the "No collection named" message all follow.
  add_collection(db, "c-home", "Home", "2026-01-01T00:00:00Z");
  add_collection(db, "c-errands", "Errands", "2026-01-02T00:00:00Z");
  add_collection(db, "c-empty", "Empty", "2026-01-03T00:00:00Z");
  // The token at the end of the text is replaced by the code stored as inl-1, so searches for
  // "print(1)" find this block although its own content does not hold those characters.
  add_block(db, "blk-a", "2026-11-17", "a0", "2026-11-17T10:00:00Z", "Buy milk\n```inl-1```", "Plan");
  add_inline(db, "inl-1", "blk-a", "python", "print(1)");
  // Errands is joined before Home, yet the header reads "Home, Errands": the order comes from the
  // collections and not from the memberships.
  add_member(db, "blk-a", "c-errands");
  add_member(db, "blk-a", "c-home");
  add_block(db, "blk-b", "2026-11-17", "a1", "2026-11-17T08:00:00Z", "Pay 50%_off \\o/  \n\n", std::nullopt);
  // No collection c-gone exists. The block's header therefore has no collections part, and the
  // block counts for the Inbox alone.
  add_member(db, "blk-b", "c-gone");
  // The last argument locks the block. It shares the word "milk" with blk-a and sits in Home, so a
  // leak would show up in searches, in the day's notes and in Home's count.
  add_block(db, "blk-c", "2026-11-18", "a0", "2026-11-18T09:00:00Z", "secret milk plan", "Hidden", true);
  add_inline(db, "inl-2", "blk-c", "text", "secret code");
  add_member(db, "blk-c", "c-home");
  // White space alone makes a blank block: get_notes_by_date shows it, but recent_notes and the
  // collection counts leave it out.
  add_block(db, "blk-d", "2026-11-18", "a1", "2026-11-18T07:00:00Z", "   ", std::nullopt);
  // This block has the oldest date but the newest edit, which tells apart tools that sort by date
  // from those that sort by edit time. Its upper-case MILK needs a case-insensitive match.
  add_block(db, "blk-e", "2026-11-16", "a0", "2026-11-18T11:00:00Z", "Old note about MILK", "");
  add_member(db, "blk-e", "c-errands");
}

// Expected text of a rendered block. The leading newline separates it from the date heading or the
// block before it, so tests can build a day by joining a heading and these strings.
const std::string kBlockA =
    "\n<!-- block blk-a \u00B7 edited 2026-11-17T10:00:00Z \u00B7 collections: Home, Errands -->\n### Plan\n"
    "Buy milk\n\n```python\nprint(1)\n```\n";
const std::string kBlockB = "\n<!-- block blk-b \u00B7 edited 2026-11-17T08:00:00Z -->\nPay 50%_off \\o/\n";
// Trimming leaves nothing of the three spaces, so the header is followed by a single empty line.
const std::string kBlockD = "\n<!-- block blk-d \u00B7 edited 2026-11-18T07:00:00Z -->\n\n";
const std::string kBlockE =
    "\n<!-- block blk-e \u00B7 edited 2026-11-18T11:00:00Z \u00B7 collections: Errands -->\n### \nOld note about "
    "MILK\n";

// Members are destroyed in reverse order: the server goes first, then the environment override and
// the connection, and the directory holding the database file last. Keep dir at the top and server
// at the bottom when adding members.
class McpServerTest : public ::testing::Test {
 protected:
  // A copy of the fixture database, its write-ahead log folded in first.
  void copy_db(const std::filesystem::path& to) {
    // copy_file takes just the main database file. Rows still waiting in the separate log file
    // would be missing from the copy without this checkpoint.
    mcp_test::exec_ok(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    // The target's directory must exist and the target itself must not, since copy_file throws in
    // both cases.
    std::filesystem::copy_file(db_path, to);
  }
  // The server member is already constructed when this runs, before MORVIK_DB is set. That works
  // because the server looks up the path when a tool is called, not in its constructor.
  void SetUp() override {
    db_path = dir.path() / "local.db";
    db.emplace(test_support::migrated_db(db_path));
    fill_notes(*db);
    // Without this the tool calls in the tests below would be answered with kAccessOff.
    mcp_test::set_switch(*db, "true");
    env.set("MORVIK_DB", db_path.string());
  }
  test_support::TempDir dir;
  std::filesystem::path db_path;
  std::optional<base::sqlite::Connection> db;
  mcp_test::EnvOverride env;
  mcp::Server server;
};

// A request line and the exact answer to it. Answers are compared as text, so key order and
// spacing count: object keys stand in alphabetical order, as in id, jsonrpc, result.
struct Exchange {
  std::string request;
  std::string expected;  // "" for no answer
};

// The rows go to one server in table order. EXPECT lets the remaining rows run after a mismatch,
// and the request is printed to identify the row that failed.
void expect_exchanges(mcp::Server& server, const std::vector<Exchange>& table) {
  for (const auto& row : table) EXPECT_EQ(answer(server, row.request), row.expected) << row.request;
}

// An id makes a message a request, and even a null id is echoed back. Without an id there is no
// answer, not even for a tools/call. The jsonrpc member is not checked: requests that omit it or
// say "1.0" are answered like the others.
TEST_F(McpServerTest, AnswersTheProtocolMethods) {
  const std::string instructions =
      "Morvik is the user's daily note app: notes are blocks grouped by date (YYYY-MM-DD). Use search_notes to find "
      "notes by keyword, get_notes_by_date for a day or range, and recent_notes for what the user worked on lately. "
      "Blocks can be grouped into collections: list_collections shows them (Inbox holds every note), and every note "
      "tool takes an optional `collection` to look only inside one. Locked notes are private and never returned.";
  // A different length stops the test here, before the long answers built from this text are
  // compared.
  ASSERT_EQ(instructions.size(), 432u);
  // The id is passed as JSON text, so "1" becomes the number 1 in the answer, while the version is
  // put between quotes.
  const auto init = [&](const std::string& id, const std::string& version) {
    // The instructions are inserted without escaping. This holds as long as they contain no double
    // quote, backslash or control character.
    return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"instructions\":\"" +
           instructions + "\",\"protocolVersion\":\"" + version +
           "\",\"serverInfo\":{\"name\":\"morvik\",\"version\":\"0.2.5\"}}}";
  };
  // The three listed protocol versions are echoed. An unknown version, one that is not a string
  // and a missing one get 2025-06-18. Parse errors answer with a null id and count columns from 1:
  // in the line with two objects the first takes 24 characters and the space is the 25th, so the
  // second brace is reported at column 26.
  expect_exchanges(
      server,
      {
          {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
           init("1", "2025-06-18")},
          {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})",
           init("2", "2025-03-26")},
          {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
           init("3", "2024-11-05")},
          {R"({"id":4,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", init("4", "2025-06-18")},
          {R"({"id":5,"method":"initialize","params":{"protocolVersion":20250618}})", init("5", "2025-06-18")},
          {R"({"id":6,"method":"initialize"})", init("6", "2025-06-18")},
          {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
          {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
          {R"({"id":"req-1","method":"ping","jsonrpc":"1.0"})", R"({"id":"req-1","jsonrpc":"2.0","result":{}})"},
          {R"(  {"method":"ping","id":{"b":1,"a":[2]}}  )", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
          {R"({"id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
          // Notifications and messages that are no request object get no answer.
          {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
          {R"({"method":"tools/call","params":{"name":"search_notes","arguments":{"query":"milk"}}})", ""},
          {R"([{"id":1,"method":"ping"}])", ""},
          {"42", ""},
          {R"("ping")", ""},
          // Unknown methods.
          {R"({"id":8})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":8,"jsonrpc":"2.0"})"},
          {R"({"id":9,"method":"Ping"})",
           R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":9,"jsonrpc":"2.0"})"},
          {R"({"id":10,"method":7})",
           R"({"error":{"code":-32601,"message":"Method not found: "},"id":10,"jsonrpc":"2.0"})"},
          {R"({"id":11,"method":"resources/list"})",
           R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":11,"jsonrpc":"2.0"})"},
          // Lines that are no JSON.
          {"not json",
           R"({"error":{"code":-32700,"message":"Parse error: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},"id":null,"jsonrpc":"2.0"})"},
          {R"({"id":1,)",
           R"({"error":{"code":-32700,"message":"Parse error: parse error at line 1, column 9: syntax error while parsing object key - unexpected end of input; expected string literal"},"id":null,"jsonrpc":"2.0"})"},
          {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
           R"({"error":{"code":-32700,"message":"Parse error: parse error at line 1, column 26: syntax error while parsing value - unexpected '{'; expected end of input"},"id":null,"jsonrpc":"2.0"})"},
          {"\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}",
           R"({"error":{"code":-32700,"message":"Parse error: syntax error at line 1, column 1: unexpected byte order mark"},"id":null,"jsonrpc":"2.0"})"},
      });
}

TEST_F(McpServerTest, ListsTheCatalogWhateverTheSwitch) {
  // The raw strings use the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a plain R"( string early.
  const std::string collection =
      R"j("collection":{"description":"Only notes in this collection (name or id from list_collections)","type":"string"})j";
  const std::string limit =
      R"j("limit":{"description":"Max blocks (default 20)","maximum":100,"minimum":1,"type":"integer"})j";
  // This piece also opens the tool's object. It can come first for all four tools because
  // "annotations" sorts before "description", "inputSchema" and "name".
  const std::string annotations = R"j({"annotations":{"openWorldHint":false,"readOnlyHint":true},)j";
  // Tools keep the catalog's order, while keys inside them are sorted: collection, limit, query. A
  // tool without required arguments has no "required" key at all.
  const std::string expected =
      R"j({"id":1,"jsonrpc":"2.0","result":{"tools":[)j" + annotations +
      R"j("description":"Search the user's notes for a keyword or phrase (case-insensitive). Returns matching note blocks with their dates, newest first.","inputSchema":{"properties":{)j" +
      collection + "," + limit +
      R"j(,"query":{"description":"Text to look for","type":"string"}},"required":["query"],"type":"object"},"name":"search_notes"},)j" +
      annotations +
      R"j("description":"Get all note blocks for a date or an inclusive date range, in the order the user wrote them.","inputSchema":{"properties":{)j" +
      collection +
      R"j(,"from":{"description":"Start date, YYYY-MM-DD","type":"string"},"to":{"description":"End date, YYYY-MM-DD (default: same as from)","type":"string"}},"required":["from"],"type":"object"},"name":"get_notes_by_date"},)j" +
      annotations + R"j("description":"Get the most recently edited note blocks.","inputSchema":{"properties":{)j" +
      collection + "," + limit + R"j(},"type":"object"},"name":"recent_notes"},)j" + annotations +
      R"j("description":"List the user's note collections (named groups of blocks) with how many notes each has. Inbox holds every note, whatever collections it is in.","inputSchema":{"properties":{},"type":"object"},"name":"list_collections"}]}})j";
  EXPECT_EQ(answer(server, R"j({"id":1,"method":"tools/list"})j"), expected);
  // With the switch row gone, tool calls are refused but the catalog is still listed. The cursor
  // in the second request changes nothing.
  mcp_test::set_switch(*db, std::nullopt);
  EXPECT_EQ(answer(server, R"j({"id":1,"method":"tools/list","params":{"cursor":"x"}})j"), expected);
}

// Matches are sorted by note date, newest first: blk-a of the 17th precedes blk-e of the 16th
// although blk-e was edited later. The query is trimmed before it is used and before it is quoted
// in the "No notes contain" answer.
TEST_F(McpServerTest, SearchesNotes) {
  // Query "5_%" must find nothing: as a LIKE pattern it would match the "50%" in blk-b. Query "o"
  // with limit 2 returns blk-b and blk-e; blk-a is not a match, although its inline code is marked
  // "python", so the language is not searched. A collection that is not a string is ignored, while
  // an unknown name is an error. "Default" fails because ids are matched by exact case.
  expect_exchanges(
      server,
      {
          {call_line("1", "search_notes", R"({"query":"milk"})"),
           tool_line("1", "## 2026-11-17\n" + kBlockA + "\n## 2026-11-16\n" + kBlockE)},
          {call_line("2", "search_notes", R"({"query":"  milk \t","limit":1})"),
           tool_line("2", "## 2026-11-17\n" + kBlockA)},
          // Through an inline code block, and through a title.
          {call_line("3", "search_notes", R"j({"query":"print(1)"})j"), tool_line("3", "## 2026-11-17\n" + kBlockA)},
          {call_line("4", "search_notes", R"({"query":"PLAN"})"), tool_line("4", "## 2026-11-17\n" + kBlockA)},
          // Wild cards and the escape character match themselves only.
          {call_line("5", "search_notes", R"({"query":"%"})"), tool_line("5", "## 2026-11-17\n" + kBlockB)},
          {call_line("6", "search_notes", R"({"query":"_"})"), tool_line("6", "## 2026-11-17\n" + kBlockB)},
          {call_line("7", "search_notes", R"({"query":"\\o"})"), tool_line("7", "## 2026-11-17\n" + kBlockB)},
          {call_line("8", "search_notes", R"({"query":"5_%"})"), tool_line("8", "No notes contain \"5_%\".")},
          {call_line("9", "search_notes", R"({"query":"0%_o"})"), tool_line("9", "## 2026-11-17\n" + kBlockB)},
          // The locked block is found neither by content, title nor inline code.
          {call_line("10", "search_notes", R"({"query":" secret "})"), tool_line("10", "No notes contain \"secret\".")},
          {call_line("11", "search_notes", R"({"query":"Hidden"})"), tool_line("11", "No notes contain \"Hidden\".")},
          // Collections by name in any case, by id, and the Inbox.
          {call_line("12", "search_notes", R"({"query":"milk","collection":"HOME"})"),
           tool_line("12", "## 2026-11-17\n" + kBlockA)},
          {call_line("13", "search_notes", R"({"query":"note","collection":" c-errands "})"),
           tool_line("13", "## 2026-11-16\n" + kBlockE)},
          {call_line("14", "search_notes", R"({"query":"o","collection":"inbox","limit":2})"),
           tool_line("14", "## 2026-11-17\n" + kBlockB + "\n## 2026-11-16\n" + kBlockE)},
          {call_line("15", "search_notes", R"({"query":"milk","collection":"default"})"),
           tool_line("15", "## 2026-11-17\n" + kBlockA + "\n## 2026-11-16\n" + kBlockE)},
          {call_line("16", "search_notes", R"({"query":"milk","collection":5})"),
           tool_line("16", "## 2026-11-17\n" + kBlockA + "\n## 2026-11-16\n" + kBlockE)},
          {call_line("17", "search_notes", R"({"query":"milk","collection":"Empty"})"),
           tool_line("17", "No notes contain \"milk\".")},
          // Argument errors.
          {call_line("18", "search_notes", R"({"query":"   "})"), tool_line("18", "`query` is required", true)},
          {call_line("19", "search_notes", R"({"query":5})"), tool_line("19", "`query` is required", true)},
          {call_line("20", "search_notes", R"(["milk"])"), tool_line("20", "`query` is required", true)},
          {call_line("21", "search_notes", R"({"query":"milk","collection":"Default"})"),
           tool_line("21", "No collection named \"Default\". Collections: \"Inbox\", \"Home\", \"Errands\", \"Empty\"",
                     true)},
      });
}

// Days run from oldest to newest, the reverse of search. Within a day the blocks follow their
// order key, so blk-a (a0) precedes blk-b (a1) although blk-b has the earlier edit time.
TEST_F(McpServerTest, GetsNotesByDate) {
  // A `from` that is missing or not a string is reported as required; a string that is no calendar
  // date gets the date message. A `to` that is missing or not a string falls back to `from`. A
  // range whose end lies before its start is no error and finds nothing.
  expect_exchanges(
      server,
      {
          {call_line("1", "get_notes_by_date", R"({"from":"2026-11-17"})"),
           tool_line("1", "## 2026-11-17\n" + kBlockA + kBlockB)},
          // A blank block shows an empty line; the locked one never shows.
          {call_line("2", "get_notes_by_date", R"({"from":"2026-11-18","to":"2026-11-18"})"),
           tool_line("2", "## 2026-11-18\n" + kBlockD)},
          {call_line("3", "get_notes_by_date", R"({"from":"2026-11-16","to":"2026-11-18"})"),
           tool_line("3", "## 2026-11-16\n" + kBlockE + "\n## 2026-11-17\n" + kBlockA + kBlockB + "\n## 2026-11-18\n" +
                              kBlockD)},
          {call_line("4", "get_notes_by_date", R"({"from":"2026-11-16","to":"2026-11-18","collection":"errands"})"),
           tool_line("4", "## 2026-11-16\n" + kBlockE + "\n## 2026-11-17\n" + kBlockA)},
          {call_line("5", "get_notes_by_date", R"({"from":"2026-11-18","to":"2026-11-16"})"),
           tool_line("5", "No notes between 2026-11-18 and 2026-11-16.")},
          {call_line("6", "get_notes_by_date", R"({"from":"2026-01-01"})"),
           tool_line("6", "No notes between 2026-01-01 and 2026-01-01.")},
          {call_line("7", "get_notes_by_date", R"({"from":"2026-02-30"})"),
           tool_line("7", "`from` must be a date like 2026-11-17", true)},
          {call_line("8", "get_notes_by_date", R"({"from":"2026-11-17","to":"2026-13-01"})"),
           tool_line("8", "`to` must be a date like 2026-11-17", true)},
          {call_line("9", "get_notes_by_date", R"({"to":"2026-11-17"})"), tool_line("9", "`from` is required", true)},
          {call_line("10", "get_notes_by_date", R"({"from":20261117})"), tool_line("10", "`from` is required", true)},
          {call_line("11", "get_notes_by_date", R"({"from":"2026-11-17","to":5})"),
           tool_line("11", "## 2026-11-17\n" + kBlockA + kBlockB)},
          {call_line("12", "get_notes_by_date", R"({"from":"2026-11-17","collection":"nope"})"),
           tool_line("12", "No collection named \"nope\". Collections: \"Inbox\", \"Home\", \"Errands\", \"Empty\"",
                     true)},
          {call_line("13", "get_notes_by_date", R"({"from":"2024-02-29"})"),
           tool_line("13", "No notes between 2024-02-29 and 2024-02-29.")},
          {call_line("14", "get_notes_by_date", R"({"from":"2026-1-17"})"),
           tool_line("14", "`from` must be a date like 2026-11-17", true)},
      });
}

// By edit time the order is blk-e, blk-c, blk-d, blk-a, blk-b. The locked blk-c and the blank
// blk-d drop out, which leaves the three blocks expected here. The same three make up the Inbox
// count.
TEST_F(McpServerTest, GetsRecentNotesAndCollections) {
  // Limits 0 and -5 are raised to 1. The limit 2.0 is not an integer, so the default of 20 applies
  // and three blocks come back instead of two. Arguments that are a string or null count as empty.
  // Tool names are matched by exact case, and a missing name is reported as an empty one.
  expect_exchanges(
      server,
      {
          // Newest edit first; a day that returns after another one opens a new heading.
          {call_line("1", "recent_notes", "{}"),
           tool_line("1", "## 2026-11-16\n" + kBlockE + "\n## 2026-11-17\n" + kBlockA + kBlockB)},
          {call_line("2", "recent_notes", R"({"limit":0})"), tool_line("2", "## 2026-11-16\n" + kBlockE)},
          {call_line("3", "recent_notes", R"({"limit":-5,"collection":"Home"})"),
           tool_line("3", "## 2026-11-17\n" + kBlockA)},
          {call_line("4", "recent_notes", R"({"limit":2.0})"),
           tool_line("4", "## 2026-11-16\n" + kBlockE + "\n## 2026-11-17\n" + kBlockA + kBlockB)},
          {call_line("5", "recent_notes", R"("text")"),
           tool_line("5", "## 2026-11-16\n" + kBlockE + "\n## 2026-11-17\n" + kBlockA + kBlockB)},
          {call_line("6", "recent_notes", R"({"collection":"Empty"})"), tool_line("6", "No notes yet.")},
          {call_line("7", "list_collections", R"({"ignored":true})"),
           tool_line("7",
                     "Collections (locked notes are not counted):\n- Inbox (id: default): 3 notes\n- Home (id: "
                     "c-home): 1 notes\n- Errands (id: c-errands): 2 notes\n- Empty (id: c-empty): 0 notes\n")},
          // Unknown tools, also without params.
          {call_line("8", "Search_notes", "{}"), tool_line("8", "Unknown tool: Search_notes", true)},
          {R"({"id":9,"method":"tools/call"})", tool_line("9", "Unknown tool: ", true)},
          {R"({"id":10,"method":"tools/call","params":["search_notes"]})", tool_line("10", "Unknown tool: ", true)},
          {R"({"id":11,"method":"tools/call","params":{"name":"recent_notes","arguments":null}})",
           tool_line("11", "## 2026-11-16\n" + kBlockE + "\n## 2026-11-17\n" + kBlockA + kBlockB)},
      });
}

TEST_F(McpServerTest, TheSwitchIsReadBeforeEveryCall) {
  // Just the exact text "true" turns access on. Other case, a leading space, "1" and a missing row
  // (nullopt) leave it off.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("false"), std::optional<std::string>("True"), std::optional<std::string>(" true"),
        std::optional<std::string>(), std::optional<std::string>("1")}) {
    // The value changes through the test's own connection while the server stays the same, so an
    // answer remembered from an earlier call would fail here.
    mcp_test::set_switch(*db, value);
    EXPECT_EQ(answer(server, call_line("1", "recent_notes", "{}")), tool_line("1", kAccessOff, true))
        << value.value_or("<no row>");
    // The switch is checked before the tool name, so an unknown tool gets the same refusal as a
    // known one. The name is reported once access is on.
    EXPECT_EQ(answer(server, call_line("2", "no_such_tool", "{}")), tool_line("2", kAccessOff, true));
  }
  mcp_test::set_switch(*db, "true");
  EXPECT_EQ(answer(server, call_line("3", "no_such_tool", "{}")), tool_line("3", "Unknown tool: no_such_tool", true));
}

TEST_F(McpServerTest, FindsTheDatabaseByTheEnvironment) {
  const std::string line = call_line("1", "list_collections", "{}");
  const std::string listing = tool_line(
      "1",
      "Collections (locked notes are not counted):\n- Inbox (id: default): 3 notes\n- Home (id: c-home): 1 notes\n- "
      "Errands (id: c-errands): 2 notes\n- Empty (id: c-empty): 0 notes\n");
  {
    // One server goes through all the failures below and then succeeds, which shows that a failed
    // lookup is not remembered and that the environment is read again on the next call.
    mcp::Server fresh;
    // A variable that is set but empty still counts as the path and does not fall back to HOME,
    // hence the two spaces in the message.
    env.set("MORVIK_DB", "");
    EXPECT_EQ(answer(fresh, line), tool_line("1", "No Morvik notes found at  (open the app once first)", true));
    env.set("MORVIK_DB", (dir.path() / "missing.db").string());
    EXPECT_EQ(answer(fresh, line), tool_line("1",
                                             "No Morvik notes found at " + (dir.path() / "missing.db").string() +
                                                 " (open the app once first)",
                                             true));
    // With MORVIK_DB and XDG_DATA_HOME both unset, HOME is the last source for the path, and its
    // absence is reported as an error of its own.
    env.set("MORVIK_DB", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_EQ(answer(fresh, line), tool_line("1", "HOME is not set", true));
    // The desktop mode's data directory under HOME, then under XDG_DATA_HOME.
    const auto home = dir.path() / "home";
    env.set("HOME", home.string());
    const auto home_db = home / ".local/share/io.morvik.desktop/local.db";
    EXPECT_EQ(answer(fresh, line),
              tool_line("1", "No Morvik notes found at " + home_db.string() + " (open the app once first)", true));
    // Created after a failed call: the next call opens it without a restart.
    std::filesystem::create_directories(home_db.parent_path());
    // The failed call above must not have created a file at this path, or the copy would throw.
    copy_db(home_db);
    EXPECT_EQ(answer(fresh, line), listing);
  }
  {
    // A new server is needed because the first one keeps the database it has opened and would not
    // look at the changed environment.
    mcp::Server fresh;
    env.set("MORVIK_DB", std::nullopt);
    // The application directory sits directly under XDG_DATA_HOME, without the ".local/share" that
    // is added under HOME.
    env.set("XDG_DATA_HOME", (dir.path() / "xdg").string());
    std::filesystem::create_directories(dir.path() / "xdg/io.morvik.desktop");
    copy_db(dir.path() / "xdg/io.morvik.desktop/local.db");
    EXPECT_EQ(answer(fresh, line), listing);
  }
}

TEST_F(McpServerTest, OpensTheNamedFileAsAPlainPath) {
  // With limit 1 the answer is the most recently edited block, blk-e, which is enough to show that
  // the right file was opened.
  const std::string line = call_line("1", "recent_notes", R"({"limit":1})");
  const std::string expected = tool_line("1", "## 2026-11-16\n" + kBlockE);
  // Characters that a URI reader would take apart are part of the file name.
  const auto odd = dir.path() / "we?ird#na%20me.db";
  // In a URI the "?" would start a query, "#" a fragment, and "%20" would stand for a space, so
  // the name would be cut short or changed.
  copy_db(odd);
  {
    mcp::Server fresh;
    env.set("MORVIK_DB", odd.string());
    EXPECT_EQ(answer(fresh, line), expected);
  }
  // A relative name that starts like a URI names a file too.
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. The checks below use EXPECT, which does
  // not return early, so the line that restores it is reached after a mismatch.
  std::filesystem::current_path(dir.path());
  copy_db(dir.path() / "file:notes.db?mode=ro");
  {
    mcp::Server fresh;
    env.set("MORVIK_DB", "file:notes.db?mode=ro");
    EXPECT_EQ(answer(fresh, line), expected);
    // Read as a URI, this would open local.db, which does exist in the working directory. Read as
    // a plain path it names no file, so the call must fail.
    env.set("MORVIK_DB", "file:local.db");
    // The server above has already opened its database and would go on answering from it.
    mcp::Server other;
    EXPECT_EQ(answer(other, line),
              tool_line("1", "No Morvik notes found at file:local.db (open the app once first)", true));
  }
  // Restored before the fixture removes the temporary directory, so that the process does not stay
  // in a deleted one.
  std::filesystem::current_path(previous);
}

TEST_F(McpServerTest, NeverWritesTheDatabase) {
  // This first call makes the server open its database; a successful answer has no isError member.
  EXPECT_EQ(answer(server, call_line("1", "list_collections", "{}")).find("isError"), std::string::npos);
  {
    // The inner scope ends the use of the borrowed connection before the next request goes to the
    // server.
    auto pool = server.pool();
    ASSERT_TRUE(pool.has_value());
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn.has_value());
    // The statement is valid and would change rows, so its failure comes from the connection
    // itself: SQLite reports an attempt to write a readonly database.
    auto write = (*conn)->execute("UPDATE blocks SET content = 'x'");
    ASSERT_FALSE(write.has_value());
    EXPECT_NE(write.error().full().find("readonly"), std::string::npos) << write.error().full();
  }
  // The pool is kept: the file moving away does not matter to later calls.
  std::filesystem::rename(db_path, dir.path() / "moved.db");
  // MORVIK_DB now names a file that is gone, so opening it again would fail. Handles that are
  // already open survive a rename on POSIX systems.
  EXPECT_EQ(answer(server, call_line("2", "recent_notes", R"({"limit":1})")),
            tool_line("2", "## 2026-11-16\n" + kBlockE));
}

TEST_F(McpServerTest, DeepNestingIsAParseError) {
  // Builds matched brackets: nested(3) is "[[[]]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 levels in all are accepted (the object itself is one of them).
  EXPECT_EQ(answer(server, "{\"id\":" + nested(127) + ",\"method\":\"ping\"}"),
            "{\"id\":" + nested(127) + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
  // One bracket more is refused. The object is level 1, so the 128th bracket opens level 129; the
  // six characters before the brackets put it at column 134.
  EXPECT_EQ(
      answer(server, "{\"id\":" + nested(128) + ",\"method\":\"ping\"}"),
      R"({"error":{"code":-32700,"message":"Parse error: nesting deeper than 128 levels at line 1, column 134"},"id":null,"jsonrpc":"2.0"})");
  // Without an enclosing object the 129th bracket is the first one too deep. The error names that
  // column even though a million brackets follow, so the depth is limited before the input can use
  // up the stack.
  EXPECT_EQ(
      answer(server, std::string(1000000, '[')),
      R"({"error":{"code":-32700,"message":"Parse error: nesting deeper than 128 levels at line 1, column 129"},"id":null,"jsonrpc":"2.0"})");
  // Brackets inside strings do not count.
  const std::string text_id = "\"" + std::string(500, '[') + "\\\"{\"";
  EXPECT_EQ(answer(server, "{\"id\":" + text_id + ",\"method\":\"ping\"}"),
            "{\"id\":" + text_id + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
}

TEST_F(McpServerTest, DateRangesStopAtThreeHundredBlocks) {
  for (int i = 0; i < 300; ++i) {
    char key[16];
    // Zero padding makes text order equal number order: k002 sorts before k010, while k2 would
    // sort after k10. That keeps n299 as the last block.
    std::snprintf(key, sizeof key, "k%03d", i);
    add_block(*db, "many-" + std::to_string(i), "2027-03-01", key, "2027-03-01T00:00:00Z", "n" + std::to_string(i),
              std::nullopt);
  }
  const std::string note = "\n\n(Showing the first 300 blocks; ask for a shorter range.)";
  // Exactly 300 blocks exist for this day and the note already appears, so reaching the cap is
  // enough; a 301st block is not needed.
  auto at_cap = answer(server, call_line("1", "get_notes_by_date", R"({"from":"2027-03-01"})"));
  auto text = nlohmann::json::parse(at_cap)["result"]["content"][0]["text"].get<std::string>();
  EXPECT_TRUE(text.ends_with("n299\n" + note)) << text.substr(text.size() - 100);
  // The first and the last match are at the same place, so the final block is printed once.
  EXPECT_EQ(text.find("n299\n"), text.rfind("n299\n"));

  // Removing the first block leaves 299. The text still ends with n299 but no longer carries the
  // note.
  mcp_test::exec_ok(*db, "DELETE FROM blocks WHERE blockId = 'many-0'");
  auto below = answer(server, call_line("2", "get_notes_by_date", R"({"from":"2027-03-01"})"));
  text = nlohmann::json::parse(below)["result"]["content"][0]["text"].get<std::string>();
  EXPECT_TRUE(text.ends_with("n299\n")) << text.substr(text.size() - 100);
  EXPECT_EQ(text.find("(Showing"), std::string::npos);
}

// Collection lookup rules that need collections of their own.
TEST(McpCollectionArg, ResolvesByIdThenByName) {
  // The collections are made to collide with the built-in Inbox, with one another and with an id,
  // so that the order of the lookup rules decides the result.
  test_support::TempDir dir;
  auto db = test_support::migrated_db(dir.path() / "local.db");
  add_collection(db, "c1", "inbox", "2026-01-01T00:00:00Z");
  add_collection(db, "c2", "Work", "2026-01-02T00:00:00Z");
  add_collection(db, "c3", "WORK", "2026-01-03T00:00:00Z");
  // The id of this collection equals the name of c2. "Work" therefore resolves here by id, while
  // "work" matches no id and goes on to the names.
  add_collection(db, "Work", "Other", "2026-01-04T00:00:00Z");
  // Greek capitals ending in sigma. Lower-casing letter by letter would give the ordinary small
  // sigma at the end, and the name would not match the spelling with the final form used below.
  add_collection(db, "c5", "\u03A3\u039F\u03A6\u0399\u0391\u03A3", "2026-01-05T00:00:00Z");
  // An empty name appears as "" in the error's list, but a blank argument means no collection was
  // asked for and does not select this one.
  add_collection(db, "c6", "", "2026-01-06T00:00:00Z");
  struct Case {
    // Held as JSON so that the table can also pass null and a number, which count as no
    // collection.
    nlohmann::json collection;
    std::string expected;  // the id, "<none>", or the failure
  };
  // The argument is trimmed, then tried as the Inbox or an id, then as a name in lower case. For "
  // wOrK  " no id fits, c2 and c3 both match by name, and the older c2 wins.
  const std::vector<Case> cases = {
      {"INBOX", "default"},
      {"default", "default"},
      {"c1", "c1"},      // a stored "inbox" is only reachable by its id
      {"work", "c2"},    // the older of two names that differ in case
      {"Work", "Work"},  // an id wins over an earlier name
      {"  wOrK  ", "c2"},
      {"\u03C3\u03BF\u03C6\u03B9\u03B1\u03C2", "c5"},  // full lower-casing, final sigma
      {"   ", "<none>"},
      {nullptr, "<none>"},
      {12, "<none>"},
      {"Default",
       "No collection named \"Default\". Collections: \"Inbox\", \"inbox\", \"Work\", \"WORK\", \"Other\", "
       "\"\u03A3\u039F\u03A6\u0399\u0391\u03A3\", \"\""},
  };
  for (const auto& c : cases) {
    auto got = mcp::collection_arg(db, nlohmann::json{{"collection", c.collection}});
    const std::string text = got ? got->value_or("<none>") : got.error().full();
    EXPECT_EQ(text, c.expected) << c.collection.dump();
  }
  // The argument is the number of the SQL parameter, used in each place so that one bound value
  // serves them all. The surrounding query must name the blocks table b. The join with collections
  // makes a membership whose collection no longer exists count for nothing.
  EXPECT_EQ(mcp::collection_filter(3),
            "AND (?3 IS NULL OR ?3 = 'default' OR EXISTS (SELECT 1 FROM block_collections bc JOIN collections c ON "
            "c.collectionId = bc.collectionId WHERE bc.blockId = b.blockId AND bc.collectionId = ?3))");
}

TEST(McpArgs, LimitAndDates) {
  using nlohmann::json;
  // Integers are clamped to 1..100 and everything else gives the default of 20. 1e1 is read as a
  // floating-point number, so it gives 20 and not 10. The largest signed 64-bit value is clamped
  // to 100, but one more no longer fits that type and falls back to 20.
  const std::vector<std::pair<json, std::int64_t>> limits = {
      {json::object(), 20},
      {json{{"limit", 0}}, 1},
      {json{{"limit", -7}}, 1},
      {json{{"limit", 1000}}, 100},
      {json{{"limit", 42}}, 42},
      {json{{"limit", 2.0}}, 20},
      {json{{"limit", "10"}}, 20},
      {json{{"limit", true}}, 20},
      {json::parse(R"({"limit":1e1})"), 20},
      {json::parse(R"({"limit":9223372036854775807})"), 100},
      {json::parse(R"({"limit":9223372036854775808})"), 20},
      {json::parse(R"({"limit":-9223372036854775808})"), 1},
      {json::array({5}), 20},
  };
  for (const auto& [args, expected] : limits) EXPECT_EQ(mcp::limit_arg(args), expected) << args.dump();

  // 2024 is a leap year, so February 29 is accepted; the last two dates are the ends of the
  // four-digit year range.
  for (const char* good : {"2026-11-17", "2024-02-29", "0001-01-01", "9999-12-31"}) {
    auto got = mcp::date_arg(json{{"from", good}}, "from");
    ASSERT_TRUE(got.has_value()) << good;
    EXPECT_EQ(got->value_or("<none>"), good);
  }
  // 2025 is no leap year. Surrounding spaces are refused here, although queries and collection
  // names are trimmed. The last entry starts with full-width digits, which are not ASCII digits.
  for (const char* bad : {"2026-02-30", "2025-02-29", "2026-13-01", "2026-00-10", "2026-11-00", "2026-1-17",
                          " 2026-11-17", "2026-11-17 ", "2026/11/17", "20261117", "", "２０２６-11-17"}) {
    auto got = mcp::date_arg(json{{"to", bad}}, "to");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().full(), "`to` must be a date like 2026-11-17");
  }
  // A value that is not a string is a success holding no date, not an error. The caller can then
  // decide: get_notes_by_date reports a missing `from` but lets a missing `to` default. Arguments
  // that are no object behave the same way.
  EXPECT_FALSE(mcp::date_arg(json{{"from", 5}}, "from")->has_value());
  EXPECT_FALSE(mcp::date_arg(json::array(), "from")->has_value());
}

}  // namespace
