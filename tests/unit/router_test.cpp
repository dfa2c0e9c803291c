/*
 * Sends commands to a running host as the page would and checks how they are answered: the name is
 * looked up, the arguments are checked, the grant is applied, and just then does a body run. Most
 * tests go through the fixture's host with ready JSON, while raw() sends message text so that the
 * bridge's own limits and parsing are reached. The last three tests need no host and call the
 * reply, link and permission code directly. Many expected texts are compared word for word, so
 * rewording an error breaks them.
 */
#include "app/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "shell/services.h"
#include "tests/support/host_fixture.h"

namespace {

using shell::Json;

class RouterTest : public test_support::HostTest {
 protected:
  // The answer line to one raw message, as the page would receive it.
  std::string raw(const std::string& message) {
    // The promise is shared with the callback, so an answer that arrives after the wait has given
    // up still finds it alive. The wait is bounded, and the "<no answer>" it then returns fails
    // the caller's comparison instead of hanging the run.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto future = answered->get_future();
    host->send(message, [answered](std::string line) { answered->set_value(std::move(line)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<no answer>";
    return future.get();
  }
};

// The thirty-six commands of the page, and the timeline's own two reads beside them.
TEST_F(RouterTest, KnowsExactlyTheThirtySixNamesAndTheTimelinesReads) {
  const auto& names = app_lib::command_names();
  // 36 page commands and 2 timeline reads. Adding or removing a command means changing this
  // number.
  EXPECT_EQ(names.size(), 38u);
  for (const char* own : {"load_timeline_start", "load_timeline_blocks"})
    EXPECT_NE(std::find(names.begin(), names.end(), own), names.end()) << own;
  for (auto name : app_lib::command_names()) {
    // The bounds are the shortest and longest names in use: sync_now has 8 characters and
    // create_inline_block_with_parent has 31.
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 31u) << name;
  }
}

TEST_F(RouterTest, UnknownOrMiscasedNamesAreNotFound) {
  // Names are matched whole and by exact case. The empty name shows up in its message as two
  // spaces in a row.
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
  // Values are not converted: neither 1 nor "true" passes for a boolean. An optional argument may
  // be left out, but if given it must have the right type, as the number for insertAfterBlockId
  // shows. The ids used here name no block, and no expected text mentions that, so the check came
  // first.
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
  // Looking for the absence of the prefix, and not for an exact text, leaves the body free to
  // succeed or to fail in its own words.
  EXPECT_EQ(err.find("invalid args"), std::string::npos) << err;
  // The command does not know beforeContent, so its number must not be reported as a wrong type.
  err = error_of("update_inline_block_content", Json{{"blockId", "i"}, {"content", "x"}, {"beforeContent", 1}});
  EXPECT_EQ(err.find("invalid args"), std::string::npos) << err;
}

TEST_F(RouterTest, TitlebarColorAnswersNullWithoutAWindow) {
  auto answer = host->call("update_titlebar_color", Json{{"isDark", true}});
  ASSERT_TRUE(answer.has_value());
  // A command without a result answers "ok" with null, so having no window counts as success and
  // not as an error.
  EXPECT_EQ((*answer)["ok"], Json(nullptr));
}

TEST_F(RouterTest, SyncStatusReportsSyncOff) {
  auto answer = host->call("sync_status");
  ASSERT_TRUE(answer.has_value());
  const Json& s = (*answer)["ok"];
  // The keys are collected in the order they are stored, so the comparison pins their order as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "pendingCount", "cursor", "lastSyncAt", "lastError", "online",
                                            "signedOut", "accountId", "deviceName", "serverUrl"}));
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["pendingCount"], 0);
  EXPECT_EQ(s["lastSyncAt"], Json(nullptr));
  // With sync off, asking for a sync is answered with null and not with an error.
  EXPECT_EQ(host->call("sync_now").value()["ok"], Json(nullptr));
}

TEST_F(RouterTest, ShellOperationsFollowTheGrant) {
  auto answer = host->call("plugin:app|version");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["ok"], "0.2.5");
  // Compare three kinds of refusal here: the write to the database and the log call are turned
  // down, while the opener call gets as far as the opener's own check of the link, as its message
  // shows.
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

TEST_F(RouterTest, BridgeRefusesDeepLargeOrMalformedMessagesAnsweringTheirId) {
  // 200,000 nested arrays, far past the limit of 128 levels, so the parser has to stop early and
  // not follow them down.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string large(shell::Bridge::kMaxMessageBytes, 'a');
  struct Case {
    std::string message;
    std::string answer;
  };
  // The byte numbers can be worked out. In the first case 45 bytes come before the brackets and
  // two levels are already open, so the 127th bracket is level 129, at byte 45 + 127 = 172. The
  // bare brackets reach level 129 at byte 129. The id is still found in messages that are too
  // deep, too large or cut short; 1e999 does not fit a double, so that id becomes null.
  const std::vector<Case> cases = {
      {R"({"id":7,"cmd":"get_app_settings","args":{"x":)" + deep + "}}",
       R"({"id":7,"err":"malformed request: nesting deeper than 128 levels at byte 172"})"},
      {R"({"id":"big","cmd":"get_app_settings","args":{"x":")" + large + "\"}}",
       R"x({"id":"big","err":"request too large (over 16777216 bytes)"})x"},
      {R"({"id":9,"cmd":"get_app_settings","args":{"a":1,"a":2}})",
       R"({"id":9,"err":"malformed request: duplicate key \"a\""})"},
      {R"({"id":10,"cmd":)", R"({"id":10,"err":"malformed request: )"},
      {R"({"id":1e999,"cmd":"x"})", R"({"id":null,"err":"malformed request: )"},
      {deep, R"({"id":null,"err":"malformed request: nesting deeper than 128 levels at byte 129"})"},
      {R"([1,2])", R"({"id":null,"err":"malformed request"})"},
  };
  for (const auto& c : cases) {
    // Some expected answers stop in the middle, where the parser's own wording begins, so they are
    // compared as prefixes. The text after << is evaluated only on failure, which sends the
    // message again, and the cuts keep megabytes out of the log.
    EXPECT_TRUE(raw(c.message).starts_with(c.answer))
        << c.message.substr(0, 80) << " -> " << raw(c.message).substr(0, 200);
  }
  // The window goes on answering.
  EXPECT_EQ(raw(R"({"id":11,"cmd":"plugin:app|version"})"), R"({"id":11,"ok":"0.2.5"})");
}

TEST_F(RouterTest, BridgeReadsAnObjectOfManyKeys) {
  // 100,000 keys (1.6 MB) in `args`: read in one pass, the command is answered as usual.
  std::string message = R"({"id":12,"cmd":"plugin:app|version","args":{)";
  // A comma goes before each key but the first. The keys all differ, so the duplicate check has to
  // carry the whole set, and a slow one would run into the time limit of raw().
  for (int i = 0; i < 100'000; ++i) message += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  message += "}}";
  EXPECT_EQ(raw(message), R"({"id":12,"ok":"0.2.5"})");
}

TEST(ShellReply, TextAnswersReachTextSinksAsTheyAreAndValueSinksAsTheirValue) {
  // The key b comes before a, and the raw string keeps the escape as six characters. Parsing and
  // dumping must give back both unchanged for the comparison below to hold.
  const std::string text = R"([{"b":1,"a":"x\u0001"},null])";
  std::vector<std::pair<bool, Json>> values;
  shell::Reply to_value([&](bool ok, Json value) { values.emplace_back(ok, std::move(value)); });
  to_value.resolve(shell::JsonText{text});
  to_value.resolve(Json("later"));  // the first answer wins
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].first);
  EXPECT_EQ(values[0].second.dump(), text);  // keys keep their order

  std::vector<std::string> texts;
  // With a second sink for text, a JsonText goes there unparsed and the value sink stays unused;
  // the count of 1 below is still the answer from to_value. The later reject is dropped, as a
  // reply is answered once.
  shell::Reply to_text([&](bool ok, Json value) { values.emplace_back(ok, std::move(value)); },
                       [&](shell::JsonText answer) { texts.push_back(std::move(answer.text)); });
  to_text.resolve(shell::JsonText{text});
  to_text.reject("later");
  EXPECT_EQ(texts, std::vector<std::string>{text});
  EXPECT_EQ(values.size(), 1u);

  // A text that is not JSON is a fault of its writer: answered as a failure, not passed on.
  values.clear();
  shell::Reply broken([&](bool ok, Json value) { values.emplace_back(ok, std::move(value)); });
  // This reply has no text sink, so the text must be parsed to become a value, and that is where
  // the fault is noticed.
  broken.resolve(shell::JsonText{"[1,"});
  ASSERT_EQ(values.size(), 1u);
  EXPECT_FALSE(values[0].first);
  EXPECT_TRUE(values[0].second.get<std::string>().starts_with("internal error: an answer that is not JSON"))
      << values[0].second;
}

TEST(ShellOpener, AcceptsOnlyCleanWebAndMailLinks) {
  struct Case {
    std::string url;
    bool openable;
  };
  // The entry with the zero byte gives its length, 20 characters up to the slash plus the zero,
  // because a string built from the bare literal would end before it. The byte 0xff is not valid
  // UTF-8 and is refused, while an accented letter is accepted. Schemes and mail field names match
  // in either case.
  const std::vector<Case> cases = {
      {"https://example.org/a?b=c#d", true},
      {"HTTP://example.org", true},
      {"mailto:me@example.org", true},
      {"mailto:me@example.org?subject=Hi&body=Text&cc=a@b.c&bcc=d@e.f", true},
      {"mailto:me@example.org?Subject=Hi&BODY=x", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      // White space and control characters anywhere: another program may split or hide them.
      {"https://example.org/a b", false},
      {"https://example.org/\tx", false},
      {" https://example.org", false},
      {"https://example.org\n", false},
      {std::string("https://example.org/\0x", 21), false},
      {"https://example.org/\x7f", false},
      {"https://example.org/\u0085", false},
      {"https://example.org/\u00a0", false},
      {"https://example.org/\u2028", false},
      {"https://example.org/\u3000", false},
      {"https://example.org/\xff", false},
      {"https://example.org/\u00e9", true},
      // Mail fields other than subject, body, cc and bcc.
      {"mailto:me@example.org?attach=/home/me/.ssh/id_ed25519", false},
      {"mailto:me@example.org?subject=x&attachment=file:///etc/passwd", false},
      {"mailto:me@example.org?to=other@example.org", false},
      {"mailto:?from=boss@example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::services::is_openable_url(c.url), c.openable) << c.url;
}

TEST(ShellPermissions, OnlyTheMainWindowHoldsTheGrant) {
  auto ctx = shell::packaged_context();
  ASSERT_TRUE(ctx.has_value());
  // The same permission is tried on two windows, then the same window with a permission outside
  // the grant. That last one matches the log call refused in ShellOperationsFollowTheGrant.
  EXPECT_TRUE(shell::permitted(*ctx, "main", "os:allow-hostname"));
  EXPECT_FALSE(shell::permitted(*ctx, "other", "os:allow-hostname"));
  EXPECT_FALSE(shell::permitted(*ctx, "main", "log:allow-log"));
  EXPECT_EQ(ctx->identifier.size(), 17u);
}

}  // namespace
