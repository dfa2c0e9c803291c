// The store of long answers waiting for their page: each token reads its answer once, for
// its own window only, and nothing waits past its lifetime or its page.
#include "shell/answer_store.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using shell::AnswerStore;
using namespace std::chrono_literals;

const AnswerStore::Clock::time_point t0{};

TEST(AnswerStore, ServesEachAnswerOnceToItsOwnWindow) {
  AnswerStore store(60s);
  const std::string text = "{\"id\":7,\"ok\":[\"\xea\xb0\x80\xeb\x82\x98 \xf0\x9f\x93\x9d\"]}";
  auto token = store.put("main", text, t0);
  ASSERT_TRUE(token) << token.error().full();
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;

  struct Case {
    const char* what;
    std::string owner;
    std::string token;
  };
  const Case refused[] = {
      {"another window", "settings", *token},
      {"no window", "", *token},
      {"a wrong token", "main", std::string(32, '0')},
      {"a token cut short", "main", token->substr(0, 31)},
      {"the token with more after it", "main", *token + "0"},
      {"the token in upper case", "main",
       [&] {
         std::string up = *token;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }()},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(store.take(c.owner, c.token, t0 + 1s)) << c.what;
  }
  // None of the refusals used the answer up.
  auto got = store.take("main", *token, t0 + 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
  EXPECT_FALSE(store.take("main", *token, t0 + 1s)) << "served twice";
  EXPECT_TRUE(store.empty());
}

TEST(AnswerStore, TokensDifferAndKeepTheirOwnAnswers) {
  AnswerStore store(60s);
  std::set<std::string> tokens;
  std::vector<std::pair<std::string, std::string>> kept;
  for (int i = 0; i < 64; ++i) {
    std::string text = "answer " + std::to_string(i);
    auto token = store.put("main", text, t0);
    ASSERT_TRUE(token);
    EXPECT_TRUE(tokens.insert(*token).second) << "token repeated: " << *token;
    kept.emplace_back(*token, text);
  }
  // Read back in the reverse order: each token gives its own answer.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    auto got = store.take("main", it->first, t0 + 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, it->second);
  }
}

TEST(AnswerStore, NothingWaitsPastItsLifetimeOrItsPage) {
  AnswerStore store(60s);
  auto early = store.put("main", "early", t0);
  auto late = store.put("main", "late", t0 + 30s);
  auto other = store.put("settings", "other", t0 + 30s);
  ASSERT_TRUE(early && late && other);

  // Just before the lifetime the first is still there; at it, it is gone.
  store.expire(t0 + 59s);
  EXPECT_FALSE(store.empty());
  EXPECT_FALSE(store.take("main", *early, t0 + 60s)) << "read after its lifetime";
  // A put sweeps what expired, too.
  auto next = store.put("main", "next", t0 + 90s);
  ASSERT_TRUE(next);
  EXPECT_FALSE(store.take("main", *late, t0 + 90s));
  EXPECT_FALSE(store.take("settings", *other, t0 + 90s));

  // A reload or close of a window's page forgets its answers, and only its own.
  auto mine = store.put("main", "mine", t0 + 100s);
  auto theirs = store.put("settings", "theirs", t0 + 100s);
  ASSERT_TRUE(mine && theirs);
  store.drop_owner("main");
  EXPECT_FALSE(store.take("main", *mine, t0 + 101s));
  EXPECT_FALSE(store.take("main", *next, t0 + 101s));
  auto kept = store.take("settings", *theirs, t0 + 101s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "theirs");

  auto left = store.put("main", "left", t0 + 102s);
  ASSERT_TRUE(left);
  store.clear();
  EXPECT_TRUE(store.empty());
  EXPECT_FALSE(store.take("main", *left, t0 + 102s));
}

TEST(AnswerStore, WipeOverwritesTheText) {
  std::string text = "plain text of a locked note";
  const std::size_t size = text.size();
  shell::wipe(text);
  EXPECT_EQ(text, std::string(size, '\0'));
  std::string empty;
  shell::wipe(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
