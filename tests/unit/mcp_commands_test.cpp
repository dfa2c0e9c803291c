// The desktop side of AI tool access: the two commands through the router, a running server
// following the switch without a restart, and tool calls reading while the desktop writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/schema.h"
#include "mcp/setup.h"
#include "tests/support/host_fixture.h"
#include "tests/support/mcp_support.h"

namespace {

using shell::Json;

// MORVIK_DB points a server created in the test at the host's own database file, so both sides
// share the setting and the notes.
class McpCommandsTest : public test_support::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    env.set("MORVIK_DB", (dir.path() / "local.db").string());
  }
  std::shared_ptr<base::sqlite::Pool> desktop_pool() { return host->app().sql().get(app_lib::schema::kDatabaseKey); }
  // Gives the row count, then value and time stamp, each followed by "|", as in
  // "1:false|2000-01-01 00:00:00|". The leading count reveals a second row for the key. Both
  // columns must hold text, or std::get throws.
  std::string setting_row() {
    auto conn = desktop_pool()->acquire();
    auto rows = (*conn)->query("SELECT value, updated_at FROM app_settings WHERE key = 'mcp_enabled'");
    if (!rows || rows->empty()) return "<none>";
    std::string out = std::to_string(rows->size()) + ":";
    for (const auto& v : rows->front()) out += std::get<std::string>(v) + "|";
    return out;
  }

  mcp_test::EnvOverride env;
};

TEST_F(McpCommandsTest, ShowsAndSwitchesAccess) {
  Json setup = ok("mcp_get_setup");
  EXPECT_EQ(setup["enabled"], false);
  EXPECT_EQ(setup["executablePath"], mcp::setup::executable_path().value());
  EXPECT_EQ(setup["stableLocation"], false);  // the test binary lies in a build folder
  // Compares the raw text because the order of keys would not show in a comparison of parsed
  // values.
  EXPECT_EQ(setup.dump().rfind("{\"enabled\":", 0), 0u);
  // Reading the setup does not create the row; a missing row counts as off.
  EXPECT_EQ(setting_row(), "<none>");

  EXPECT_EQ(ok("mcp_set_enabled", {{"enabled", true}}), Json(nullptr));
  EXPECT_EQ(ok("mcp_get_setup")["enabled"], true);
  // Each write renews the time stamp of the one row.
  {
    // Setting the stamp far back makes a renewal visible without waiting for the clock to move on.
    // The scope gives the connection up before the next command runs.
    auto conn = desktop_pool()->acquire();
    ASSERT_TRUE(
        (*conn)->execute("UPDATE app_settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'mcp_enabled'"));
  }
  EXPECT_EQ(ok("mcp_set_enabled", {{"enabled", false}}), Json(nullptr));
  const std::string row = setting_row();
  EXPECT_EQ(row.substr(0, 8), "1:false|");
  EXPECT_EQ(row.find("2000-01-01"), std::string::npos) << row;
  EXPECT_EQ(ok("mcp_get_setup")["enabled"], false);

  // Only the exact text "true" counts as on.
  {
    auto conn = desktop_pool()->acquire();
    ASSERT_TRUE((*conn)->execute("UPDATE app_settings SET value = 'TRUE' WHERE key = 'mcp_enabled'"));
  }
  EXPECT_EQ(ok("mcp_get_setup")["enabled"], false);

  // A missing or mistyped argument is refused before anything is written.
  auto refused = host->call("mcp_set_enabled", {{"enabled", "true"}});
  ASSERT_TRUE(refused && refused->contains("err"));
  EXPECT_EQ((*refused)["err"],
            "invalid args `enabled` for command `mcp_set_enabled`: invalid type: string \"true\", expected a boolean");
  // The value is still the "TRUE" written directly above, so the refused call changed nothing.
  EXPECT_EQ(setting_row().substr(0, 7), "1:TRUE|");
}

TEST(McpSetup, StableLocations) {
  const std::optional<std::string_view> home = "/home/ana";
  // The false cases mark the limits: the AppImage-style mount contains "/usr/bin" but does not
  // start with it, "/usr/binx" shares only part of a folder name, case matters, and another user's
  // home does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/morvik", true},
      {"/usr/local/bin/morvik", true},
      {"/usr/lib/morvik/morvik", true},
      {"/usr/libexec/morvik", true},
      {"/opt/Morvik/morvik", true},
      {"/bin/morvik", true},
      {"/home/ana/.local/bin/morvik", true},
      {"/home/ana/bin/morvik", true},
      {"/home/ana/.local/opt/morvik/current/bin/morvik", true},
      {"/home/ana/src/morvik/build/morvik", false},
      {"/home/ana/Downloads/morvik", false},
      {"/tmp/.mount_MorvikXyz/usr/bin/morvik", false},
      {"/tmp/morvik", false},
      {"/home/bob/.local/bin/morvik", false},
      {"/USR/BIN/morvik", false},
      {"/usr/binx/morvik", false},
      {"relative/usr/bin/morvik", false},
  };
  for (const auto& [path, stable] : cases) EXPECT_EQ(mcp::setup::stable_location(path, home), stable) << path;
  // A trailing slash on the home folder makes no difference. Without a home, or with a relative
  // one, paths below it are not stable, even where the text would match.
  EXPECT_TRUE(mcp::setup::stable_location("/home/ana/.local/bin/m", "/home/ana/"));
  EXPECT_FALSE(mcp::setup::stable_location("/home/ana/.local/bin/m", std::nullopt));
  EXPECT_FALSE(mcp::setup::stable_location("./.local/bin/m", "."));
}

TEST_F(McpCommandsTest, ARunningServerFollowsTheSwitch) {
  // One server object lives through every switch, so a changed answer has to come from reading the
  // setting anew for the call.
  mcp::Server server;
  const std::string line = mcp_test::call_line("1", "list_collections", "{}");
  const std::string off = mcp_test::tool_line(
      "1",
      "Access is turned off. Turn on \"AI tools (MCP)\" in Morvik \u2192 Settings to let this app read your notes.",
      true);
  const std::string on =
      mcp_test::tool_line("1", "Collections (locked notes are not counted):\n- Inbox (id: default): 0 notes\n");
  EXPECT_EQ(mcp_test::answer(server, line), off);
  ok("mcp_set_enabled", {{"enabled", true}});
  EXPECT_EQ(mcp_test::answer(server, line), on);
  ok("mcp_set_enabled", {{"enabled", false}});
  EXPECT_EQ(mcp_test::answer(server, line), off);
  ok("mcp_set_enabled", {{"enabled", true}});
  EXPECT_EQ(mcp_test::answer(server, line), on);
}

TEST_F(McpCommandsTest, ToolCallsReadWhileTheDesktopWrites) {
  ok("mcp_set_enabled", {{"enabled", true}});
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // A plain string is enough here: only the writer sets it, and it is read after join().
  std::string writer_error;
  // The desktop's own pool writes blocks in short transactions, as its commands do.
  std::thread writer([&] {
    auto pool = desktop_pool();
    // The deadline and the cap on rounds end the writer even if `stop` is never set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; !stop && i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
      auto conn = pool->acquire();
      if (!conn) return void(writer_error = conn.error().full());
      auto tx = base::sqlite::Transaction::begin(**conn);
      if (!tx) return void(writer_error = tx.error().full());
      for (int k = 0; k < 5; ++k) {
        const std::string id = "w-" + std::to_string(i) + "-" + std::to_string(k);
        auto done = (*conn)->execute(
            "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version) "
            "VALUES (?, 'busy desk', 't', ?, '2026-11-17', ?, 'v1')",
            {id, "2026-11-17T10:" + std::to_string(10000 + i), id});
        if (!done) return void(writer_error = done.error().full());
      }
      if (auto st = tx->commit(); !st) return void(writer_error = st.error().full());
      // Counted only after the commit, five rows at a time.
      written += 5;
    }
  });

  mcp::Server server;
  int previous = 0, failures = 0;
  for (int call = 0; call < 60; ++call) {
    auto line = mcp_test::answer(server, mcp_test::call_line("1", "list_collections", "{}"));
    auto text = nlohmann::json::parse(line)["result"]["content"][0]["text"].get<std::string>();
    // The marker is 21 characters long, so the number starts at `at + 21`; stoi reads its digits
    // and stops at the space before "notes".
    const auto at = text.find("Inbox (id: default): ");
    if (at == std::string::npos) {
      ++failures;
      ADD_FAILURE() << text;
      continue;
    }
    // Each call sees a committed state: whole transactions only, never fewer rows than before.
    const int seen = std::stoi(text.substr(at + 21));
    // A count such as 12 would mean that two rows of an unfinished transaction were visible.
    EXPECT_EQ(seen % 5, 0) << seen;
    EXPECT_GE(seen, previous);
    previous = seen;
    auto search = mcp_test::answer(server, mcp_test::call_line("2", "search_notes", R"({"query":"busy","limit":3})"));
    EXPECT_EQ(search.find("isError"), std::string::npos) << search;
  }
  // Must come before join(), which would otherwise wait for the writer to reach its own limits.
  stop = true;
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(failures, 0);
  // Guards against a pass in which nothing was written and the reads met no competition.
  EXPECT_GT(written.load(), 0);
}

}  // namespace
