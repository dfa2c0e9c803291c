#include <gtest/gtest.h>

#include "lib/router.h"
#include "tests/host/headless.h"
#include "tests/unit/test_support.h"

namespace {

using shell::Json;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test_host::Host::start({dir.path()});
    ASSERT_TRUE(started.has_value()) << started.error().full();
    host = std::move(*started);
    ASSERT_TRUE(host->wait_for_event("startupSyncCompleted"));
  }
  std::string error_of(const std::string& cmd, const Json& args) {
    auto answer = host->call(cmd, args);
    if (!answer) return "<no answer>";
    if (!answer->contains("err")) return "<ok: " + answer->dump() + ">";
    return (*answer)["err"].get<std::string>();
  }
  test_support::TempDir dir;
  std::unique_ptr<test_host::Host> host;
};

TEST_F(RouterTest, KnowsExactlyTheThirtySixNames) {
  EXPECT_EQ(app_lib::command_names().size(), 36u);
  for (auto name : app_lib::command_names()) {
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 31u) << name;
  }
}

TEST_F(RouterTest, UnknownOrMiscasedNamesAreNotFound) {
  EXPECT_EQ(error_of("load_all_block", Json::object()), "Command load_all_block not found");
  EXPECT_EQ(error_of("Load_All_Blocks", Json::object()), "Command Load_All_Blocks not found");
  EXPECT_EQ(error_of("", Json::object()), "Command  not found");
}

TEST_F(RouterTest, ArgumentErrorsAreAnsweredBeforeTheBodyRuns) {
  struct Case {
    const char* cmd;
    Json args;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"delete_block", Json::object(),
       "invalid args `blockId` for command `delete_block`: command delete_block missing required key blockId"},
      {"save_block_immediate", Json{{"blockId", "b"}, {"content", "x"}},
       "invalid args `version` for command `save_block_immediate`: command save_block_immediate missing required key "
       "version"},
      {"create_block", Json{{"assignedDate", "2026-01-01"}, {"insertAfterBlockId", 5}},
       "invalid args `insertAfterBlockId` for command `create_block`: invalid type: integer `5`, expected a string"},
      {"set_block_collection", Json{{"blockId", "b"}, {"collectionId", "c"}, {"member", "true"}},
       "invalid args `member` for command `set_block_collection`: invalid type: string \"true\", expected a boolean"},
      {"update_titlebar_color", Json{{"isDark", nullptr}},
       "invalid args `isDark` for command `update_titlebar_color`: invalid type: null, expected a boolean"},
      // The first bad argument in table order is the one reported.
      {"sync_setup_pair", Json{{"deviceName", 3}},
       "invalid args `code` for command `sync_setup_pair`: command sync_setup_pair missing required key code"},
      {"mcp_set_enabled", Json{{"enabled", 1}},
       "invalid args `enabled` for command `mcp_set_enabled`: invalid type: integer `1`, expected a boolean"},
      {"get_block_by_id", Json{{"blockId", Json::array()}},
       "invalid args `blockId` for command `get_block_by_id`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, c.args), c.expected) << c.cmd;
}

TEST_F(RouterTest, OptionalTextAcceptsNullAndIgnoresUnknownKeys) {
  // Both reach the body (which answers its own text), not an argument error.
  auto err = error_of("create_block", Json{{"assignedDate", "2026-01-01"}, {"insertAfterBlockId", nullptr}});
  EXPECT_EQ(err.find("invalid args"), std::string::npos) << err;
  err = error_of("update_inline_block_content", Json{{"blockId", "i"}, {"content", "x"}, {"beforeContent", 1}});
  EXPECT_EQ(err.find("invalid args"), std::string::npos) << err;
}

TEST_F(RouterTest, TitlebarColorAnswersNullWithoutAWindow) {
  auto answer = host->call("update_titlebar_color", Json{{"isDark", true}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["ok"], Json(nullptr));
}

TEST_F(RouterTest, SyncStatusReportsSyncOff) {
  auto answer = host->call("sync_status");
  ASSERT_TRUE(answer.has_value());
  const Json& s = (*answer)["ok"];
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "pendingCount", "cursor", "lastSyncAt", "lastError", "online",
                                            "signedOut", "accountId", "deviceName", "serverUrl"}));
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["pendingCount"], 0);
  EXPECT_EQ(s["lastSyncAt"], Json(nullptr));
  EXPECT_EQ(host->call("sync_now").value()["ok"], Json(nullptr));
}

TEST_F(RouterTest, ShellOperationsFollowTheGrant) {
  auto answer = host->call("plugin:app|version");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["ok"], "0.2.5");
  answer = host->call("plugin:sql|execute", Json{{"db", "sqlite:local.db"}, {"query", "DELETE FROM blocks"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->contains("err"));
  answer = host->call("plugin:log|log", Json{{"message", "x"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["err"], "log.log not allowed on window \"main\"");
  answer = host->call("plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["err"], "only http, https and mailto links can be opened");
}

TEST(ShellPermissions, OnlyTheMainWindowHoldsTheGrant) {
  auto ctx = shell::packaged_context();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(shell::permitted(*ctx, "main", "os:allow-hostname"));
  EXPECT_FALSE(shell::permitted(*ctx, "other", "os:allow-hostname"));
  EXPECT_FALSE(shell::permitted(*ctx, "main", "log:allow-log"));
  EXPECT_EQ(ctx->identifier.size(), 17u);
}

}  // namespace
