// The real executable in its "--mcp" mode: line handling on standard input, and the exit code
// and the one line on standard error for each way the loop ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "mcp/server.h"
#include "tests/support/mcp_support.h"

namespace {

using mcp_test::run_process;

const std::vector<std::string> kServer = {MORVIK_EXECUTABLE, "--mcp"};

TEST(McpProcess, EndOfInputExitsCleanly) {
  struct Case {
    std::string input;
    std::string output;
  };
  const std::string pong1 = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  const std::string pong2 = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  const std::vector<Case> cases = {
      {"", ""},
      {"\n\n", ""},
      // Carriage returns, blank lines (also Unicode white space) and a last line without a line feed.
      {"{\"id\":1,\"method\":\"ping\"}\r\n \t \n\xC2\xA0\xE3\x80\x80\r\n{\"id\":2,\"method\":\"ping\"}", pong1 + pong2},
      {"{\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n", pong2},
      {"oops\n{\"id\":1,\"method\":\"ping\"}\n",
       "{\"error\":{\"code\":-32700,\"message\":\"Parse error: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: 'o'\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n" +
           pong1},
  };
  for (const auto& c : cases) {
    auto r = run_process(kServer, c.input, {{"MORVIK_DB", "/nonexistent/local.db"}});
    EXPECT_EQ(r.exit_code, 0) << c.input;
    EXPECT_EQ(r.out, c.output) << c.input;
    EXPECT_EQ(r.err, "") << c.input;
  }
}

std::string parse_error_line(const std::string& message) {
  return "{\"error\":{\"code\":-32700,\"message\":\"Parse error: " + message + "\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
}

TEST(McpProcess, OddLinesAreAnsweredAndTheServerGoesOn) {
  const std::string pong = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  const std::string next = "\n{\"id\":2,\"method\":\"ping\"}\n";
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      // Numbers beyond a double are a fault of the line, not of the server.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":1e999})",
       parse_error_line("parse error at line 1, column 54: number overflow parsing '1e999'")},
      {"1e999", parse_error_line("parse error at line 1, column 5: number overflow parsing '1e999'")},
      {"[-1e400]", parse_error_line("parse error at line 1, column 7: number overflow parsing '-1e400'")},
      // The whole line is read: what follows a NUL byte is part of it.
      {std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0junk", 45),
       parse_error_line("parse error at line 1, column 41: unexpected NUL byte")},
      // A number id comes back as it was written.
      {R"({"id":-0,"method":"ping"})", "{\"id\":-0,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"id":1E2,"method":"ping"})", "{\"id\":1E2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"id" : 1.50 , "method":"ping"})", "{\"id\":1.50,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"id":18446744073709551616,"method":"x"})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: x\"},\"id\":18446744073709551616,\"jsonrpc\":"
       "\"2.0\"}\n"},
      {R"({"id":"\u00e9","method":"ping"})", "{\"id\":\"\u00e9\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
  };
  for (const auto& c : cases) {
    auto r = run_process(kServer, c.line + next, {{"MORVIK_DB", "/nonexistent/local.db"}});
    EXPECT_EQ(r.exit_code, 0) << c.line;
    EXPECT_EQ(r.out, c.answer + pong) << c.line;
    EXPECT_EQ(r.err, "") << c.line;
  }
}

TEST(McpProcess, AnOverlongLineIsAnsweredUnreadAndTheNextOneServed) {
  const std::string too_long = parse_error_line("line longer than 4194304 bytes");
  const std::string pong = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  const std::string ping = "{\"id\":2,\"method\":\"ping\"}";
  const std::string huge(mcp::kMaxLineBytes + 1, 'x');
  // Up to the limit a line is read; one byte more, with or without a line feed, is not.
  auto r = run_process(kServer, huge + "\n" + ping + "\n" + huge, {{"MORVIK_DB", "/nonexistent/local.db"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, too_long + pong + too_long);
  const std::string padded = ping + std::string(mcp::kMaxLineBytes - ping.size(), ' ');
  r = run_process(kServer, padded + "\n", {{"MORVIK_DB", "/nonexistent/local.db"}});
  EXPECT_EQ(r.out, pong);
}

TEST(McpProcess, ReadingMakesNoFileOthersCanRead) {
  // A database that an earlier edition left readable to others, under the usual umask: what the
  // read-only server makes beside it (the -shm file of the write-ahead log) is the user's alone.
  test_support::TempDir dir;
  const auto db_file = dir.path() / "local.db";
  {
    auto db = test_support::migrated_db(db_file);
    mcp_test::set_switch(db, "true");
  }
  std::filesystem::permissions(db_file, std::filesystem::perms(0644));
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "local.db-shm"));
  const mode_t old_mask = ::umask(022);
  auto r = run_process(kServer, mcp_test::call_line("1", "list_collections", "{}") + "\n",
                       {{"MORVIK_DB", db_file.string()}});
  ::umask(old_mask);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "local.db-shm"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path() == db_file) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }
}

TEST(McpProcess, InvalidUtf8EndsWithCodeOne) {
  const std::string pong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // A stray continuation byte, an overlong slash, an encoded surrogate, a truncated last line.
  for (const std::string bad : {"\x80", "{\"id\":\"\xC0\xAF\"}", "{\"id\":\"\xED\xA0\x80\"}", "{\"id\":\"\xE2\x82"}) {
    auto r = run_process(kServer, "{\"id\":1,\"method\":\"ping\"}\n" + bad + "\n{\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, pong);
    EXPECT_EQ(r.err, "morvik mcp: failed to read standard input: stream did not contain valid UTF-8\n");
  }
}

TEST(McpProcess, AClosedOutputEndsWithCodeOne) {
  auto r = run_process(kServer, "{\"id\":1,\"method\":\"ping\"}\n", {}, /*close_output=*/true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "morvik mcp: failed to write standard output: Broken pipe\n");
  // Notifications write nothing, so a closed output goes unnoticed until the input ends.
  r = run_process(kServer, "{\"method\":\"ping\"}\n", {}, /*close_output=*/true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(McpProcess, AnswersTheToolsAndIgnoresFurtherArguments) {
  test_support::TempDir dir;
  {
    auto db = test_support::migrated_db(dir.path() / "local.db");
    mcp_test::add_block(db, "b1", "2026-11-17", "a0", "2026-11-17T10:00:00Z", "caf\u00E9 \u2014 na\u00EFve", "T");
    mcp_test::add_block(db, "b2", "2026-11-17", "a1", "2026-11-17T11:00:00Z", "locked caf\u00E9", "L", true);
    mcp_test::set_switch(db, "true");
  }
  auto r = run_process({MORVIK_EXECUTABLE, "--mcp", "--ignored"},
                       mcp_test::call_line("1", "search_notes", R"({"query":"café"})") + "\n",
                       {{"MORVIK_DB", (dir.path() / "local.db").string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Non-ASCII text is written as UTF-8, not escaped.
  EXPECT_EQ(
      r.out,
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"## 2026-11-17\\n\\n<!-- block b1 "
      "\u00B7 edited 2026-11-17T10:00:00Z -->\\n### T\\ncaf\u00E9 \u2014 na\u00EFve\\n\",\"type\":\"text\"}]}}\n");
}

}  // namespace
