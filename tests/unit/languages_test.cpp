// The preferred languages that the window hands to the web view, read from the environment.
#include "shell/languages.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The map stands in for the environment: a name missing from it yields null, as an unset variable
// would, while an empty value yields a pointer to "". The returned pointers go into strings owned
// by env, which outlives the call.
std::vector<std::string> languages_of(const std::map<std::string, std::string>& env) {
  return shell::preferred_languages([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(PreferredLanguages, FromTheEnvironmentInPosixOrder) {
  using Env = std::map<std::string, std::string>;
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    Env env;
    List want;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG alone, locale not generated", {{"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {"LC_MESSAGES before LANG", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {"LC_ALL before LC_MESSAGES",
       {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", "ko_KR.eucKR"}},
       {"ko-KR"}},
      {"an empty LC_ALL does not count", {{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {"LANGUAGE list first, then the locale",
       {{"LANGUAGE", "ko:en_GB"}, {"LANG", "de_DE.UTF-8"}},
       {"ko", "en-GB", "de-DE"}},
      {"repeats kept once", {{"LANGUAGE", "ko_KR:ko_KR:"}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {"C and POSIX name no language", {{"LANGUAGE", "C:POSIX"}, {"LANG", "C.UTF-8"}}, {}},
      {"modifier and codeset dropped", {{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {"malformed entries skipped",
       {{"LANGUAGE", "k:ko\"KR:../x:_KR:ko__KR:ko_:abcdefghi:ko_Hang_KR"}},
       {"ko-Hang-KR"}},
      {"an empty LANGUAGE falls through", {{"LANGUAGE", ""}, {"LC_MESSAGES", "ko_KR"}}, {"ko-KR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(languages_of(c.env), c.want) << c.what;
}

TEST(PreferredLanguages, ALongListIsCut) {
  std::string list;
  // These 20,000 entries name only two languages. Finding "de" in third place afterwards shows
  // that repeats do not use up room in the result.
  for (int i = 0; i < 10000; ++i) list += "ko_KR:en_US:";
  list += "de";
  // The letter runs from 'a' to 'z' and starts over, so this adds 26 distinct codes, "lax" to
  // "lzx". That is well over the eight places allowed, so the list has to be cut even after
  // repeats are dropped.
  for (int i = 0; i < 100; ++i) list += ":l" + std::string(1, static_cast<char>('a' + i % 26)) + "x";
  auto got = languages_of({{"LANGUAGE", list}, {"LANG", "fr_FR.UTF-8"}});
  ASSERT_LE(got.size(), 8u);
  EXPECT_EQ(got[0], "ko-KR");
  EXPECT_EQ(got[1], "en-US");
  EXPECT_EQ(got[2], "de");
}

}  // namespace
