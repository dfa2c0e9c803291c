#include "base/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using base::json::parse_strict;

TEST(JsonRead, RefusesWhatALenientReaderAccepts) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"outer":{"k":1,"k":1}})", "duplicate key \"k\""},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate key \"k\""},
      {R"({"a":{"x":1},"a":[]})", "duplicate key \"a\""},  // the second value a container
      {R"({"a":[1],"b":2,"a":{"a":3}})", "duplicate key \"a\""},
      {R"({"a":1} x)", "syntax error"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"1e999", "overflow"},
      {"\"\xC3\x28\"", "syntax error"},
      {std::string(200, '[') + std::string(200, ']'), "nesting deeper than 128 levels at byte 129"},
      {std::string("{\"a\":1}\0junk", 12), "syntax error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().message().find(c.error_part), std::string::npos)
        << c.text << " -> " << parsed.error().message();
  }
}

TEST(JsonRead, AcceptsTheSameKeyInSiblingObjectsAndBracketsInStrings) {
  auto parsed = parse_strict(R"( [{"k":1},{"k":2},{"s":"[[[[{{{{"}] )", 2);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)[1]["k"], 2);
}

// Every value counts toward the bound, containers and member values alike; one more is refused
// where it is met, so a long text of tiny values is never read whole into a tree.
TEST(JsonRead, ABoundedReadingRefusesOneValueMoreThanItsBound) {
  struct Case {
    std::string text;
    std::size_t values;  // how many the text holds
  };
  const std::vector<Case> cases = {
      {"0", 1},
      {"[]", 1},
      {"[0,0,0]", 4},
      {R"({"records":[{"a":"x","b":true}]})", 5},
      {R"({"a":{"b":{"c":null}}})", 4},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::json::parse_strict_bounded(c.text, c.values)) << c.text;
    auto refused = base::json::parse_strict_bounded(c.text, c.values - 1);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message(), "more than " + std::to_string(c.values - 1) + " values") << c.text;
  }
  std::string packed = "[0";
  for (int i = 0; i < 1'000'000; ++i) packed += ",0";
  packed += "]";
  auto refused = base::json::parse_strict_bounded(packed, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "more than 100 values");
  // The other checks still hold.
  EXPECT_FALSE(base::json::parse_strict_bounded(R"({"a":1,"a":2})", 100));
}

TEST(JsonRead, IntegersMustBeWrittenAsIntegersThatFit) {
  struct Case {
    std::string text;
    bool i64_ok;
    bool u64_ok;
  };
  const Case cases[] = {
      {R"({"n":42})", true, true},
      {R"({"n":-1})", true, false},
      {R"({"n":-0})", true, true},
      {R"({"n":1.0})", false, false},
      {R"({"n":1e3})", false, false},
      {R"({"n":9223372036854775807})", true, true},
      {R"({"n":9223372036854775808})", false, true},
      {R"({"n":18446744073709551616})", false, false},
      {R"({"n":null})", false, false},
      {R"({"n":"1"})", false, false},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(base::json::required_i64(*parsed, "n", "answer").has_value(), c.i64_ok) << c.text;
    EXPECT_EQ(base::json::required_u64(*parsed, "n", "answer").has_value(), c.u64_ok) << c.text;
  }
  auto missing = base::json::required_i64(*parse_strict("{}"), "cursor", "pull answer");
  EXPECT_EQ(missing.error().message(), "pull answer: cursor: missing");
}

TEST(JsonRead, StringFields) {
  auto parsed = parse_strict(R"({"s":"x","n":null,"b":true,"i":1})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*base::json::required_string(*parsed, "s", "w"), "x");
  EXPECT_FALSE(base::json::required_string(*parsed, "n", "w"));
  EXPECT_EQ(*base::json::optional_string(*parsed, "n", "w"), std::nullopt);
  EXPECT_EQ(*base::json::optional_string(*parsed, "absent", "w"), std::nullopt);
  EXPECT_FALSE(base::json::optional_string(*parsed, "i", "w"));
  EXPECT_TRUE(*base::json::required_bool(*parsed, "b", "w"));
  EXPECT_FALSE(base::json::required_bool(*parsed, "i", "w"));
}

}  // namespace

namespace {

TEST(JsonRead, OrderedReadingKeepsTheMembersInTheOrderOfTheText) {
  auto parsed = base::json::parse_strict_ordered(R"({"z":1,"a":{"y":[true,null],"b":"x"},"m":-2.5})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":[true,null],"b":"x"},"m":-2.5})");
  for (const std::string bad : {R"({"a":1,"a":2})", R"([{"k":{}},{"k":1,"k":1}])", "1e999", "[1] [2]"}) {
    EXPECT_FALSE(base::json::parse_strict_ordered(bad)) << bad;
  }
}

TEST(JsonRead, TopLevelMemberTextAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> member;
  };
  const std::vector<Case> cases = {
      {R"({"id":-0,"x":1})", "-0"},
      {R"( { "x" : {"id":1} , "id" : 1E2 } )", "1E2"},
      {R"({"id":18446744073709551616})", "18446744073709551616"},
      {R"({"id":"a\"}","b":2})", R"("a\"}")"},
      {R"({"id":1,"id":2})", "2"},  // the last one, as the reader keeps
      {R"({"\u0069d":3})", "3"},    // an escaped key names the same member
      {R"({"x":[{"id":1}],"id":{"a":[1]}})", R"({"a":[1]})"},
      {R"({"idx":1})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":5,"cmd":)", "5"},  // found before the text breaks off
      {R"({"cmd":)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base::json::top_level_member(c.text, "id");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.member) << c.text;
  }
  // Deep text is walked without recursion.
  const std::string deep = R"({"a":)" + std::string(300'000, '[') + std::string(300'000, ']') + R"(,"id":7})";
  EXPECT_EQ(base::json::top_level_member(deep, "id"), "7");
}

}  // namespace
