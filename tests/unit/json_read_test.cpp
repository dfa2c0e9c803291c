/*
 * Checks strict JSON reading through tables of short texts, each paired with the answer it must
 * get. The first tests use the public functions: refusals with their messages, the bounds on depth
 * and on values, typed field access, member order and the raw text of one top-level member. The
 * later ones read the same text with both a fast reader and the library's reader, with the library
 * as the reference for value and error text. That comparison runs in reads_alike, which is fed
 * first by a hand-written table and then by randomly edited documents, for sorted and ordered
 * trees alike.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using base::json::parse_strict;

// Each text must fail and its message must contain the given part, so a text refused for the wrong
// reason fails the test too.
TEST(JsonRead, RefusesWhatALenientReaderAccepts) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The nesting case opens 200 arrays. The first bracket past 128 levels is the 129th byte, which
  // is the position the message names. In the last case the explicit length 12 counts 7 bytes of
  // object, the NUL and 4 bytes of junk; without it the string would end at the NUL and hold a
  // valid object.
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
  // The depth limit of 2 is just enough for an array holding objects. The eight brackets inside
  // the string would break it if they were counted as nesting.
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
  // The root counts as a value and keys do not. The records case holds the outer object, the
  // array, the inner object, "x" and true, which makes 5.
  const std::vector<Case> cases = {
      {"0", 1},
      {"[]", 1},
      {"[0,0,0]", 4},
      {R"({"records":[{"a":"x","b":true}]})", 5},
      {R"({"a":{"b":{"c":null}}})", 4},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::json::parse_strict_bounded(c.text, c.values)) << c.text;
    // The smallest count in the table is 1, so the subtraction cannot wrap. For "0" the bound
    // becomes 0, which refuses even a lone scalar.
    auto refused = base::json::parse_strict_bounded(c.text, c.values - 1);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message(), "more than " + std::to_string(c.values - 1) + " values") << c.text;
  }
  std::string packed = "[0";
  for (int i = 0; i < 1'000'000; ++i) packed += ",0";
  packed += "]";
  // The text holds 1,000,001 zeros and their array, far past the bound of 100. The message names
  // the bound, not the number of values found.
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
  // The way a number is written matters, not only its value: 1.0 and 1e3 are whole but refused by
  // both readers, while -0 passes as unsigned too. 9223372036854775807 is the largest signed
  // value, so one more fits only the unsigned reader, and 18446744073709551616 is 2^64, one past
  // the unsigned range.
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
    // Every text here is valid JSON, so the refusals below come from the field readers and not
    // from parsing.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(base::json::required_i64(*parsed, "n", "answer").has_value(), c.i64_ok) << c.text;
    EXPECT_EQ(base::json::required_u64(*parsed, "n", "answer").has_value(), c.u64_ok) << c.text;
  }
  // The third argument names the source of the text and leads the message, followed by the key and
  // the reason.
  auto missing = base::json::required_i64(*parse_strict("{}"), "cursor", "pull answer");
  EXPECT_EQ(missing.error().message(), "pull answer: cursor: missing");
}

TEST(JsonRead, StringFields) {
  auto parsed = parse_strict(R"({"s":"x","n":null,"b":true,"i":1})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*base::json::required_string(*parsed, "s", "w"), "x");
  EXPECT_FALSE(base::json::required_string(*parsed, "n", "w"));
  // The single star opens only the result and leaves the inner optional to compare. Null and an
  // absent key are both a success without a value, while a value of another type, as with "i"
  // below, is an error.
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
  // With sorted keys the dump would begin with "a", so an equal text proves that order is kept at
  // both levels.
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
  // The expected texts are raw slices: -0, 1E2 and a number too big for 64 bits keep their
  // spelling, and white space around a value is dropped. An "id" inside another member's value or
  // inside a top-level array does not count, nor does a longer key such as "idx".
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
  // The nesting of 300,000 levels is far past the 128 that parsing allows, so this lookup has no
  // such limit. It must also find the exact end of the nested value to reach "id" after it.
  EXPECT_EQ(base::json::top_level_member(deep, "id"), "7");
}

}  // namespace

namespace {

using base::json::Json;
using base::json::OrderedJson;
// Stands for no bound at all; read_public compares against it to tell whether a bound was asked
// for.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The same value with the same type at every place: an unsigned 1 is not an integer 1, nor is
// -0.0 the same as 0.0, though nlohmann's == says so.
template <class J>
bool same_value(const J& a, const J& b) {
  // Types come first because the library's comparison converts between number types, which would
  // hide a reader that picked the wrong one.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.template get<double>(), y = b.template get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (!a.is_structured()) return a == b;
  // Equal sizes let the loop below test only one iterator for the end without the other running
  // past its own.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), k = b.begin(); i != a.end(); ++i, ++k) {
    // The members are compared pairwise by position, so for the ordered type a different member
    // order counts as a different value.
    if (a.is_object() && i.key() != k.key()) return false;
    if (!same_value(*i, *k)) return false;
  }
  return true;
}

// The public reading of J: the ordered one has no bound of values.
template <class J>
std::optional<base::Result<J>> read_public(const std::string& text, int max_depth, std::size_t max_values) {
  // The two branches return results of different types, so the choice must be made at compile
  // time; a plain if would not compile for either J.
  if constexpr (std::is_same_v<J, OrderedJson>) {
    // An empty optional means there is no public reading to compare, not that the text was
    // refused.
    if (max_values != kUnbounded) return std::nullopt;
    return base::json::parse_strict_ordered(text, max_depth);
  } else {
    // The bound of values comes before the depth here, while the detail readers take the depth
    // first. Both are integers, so a swap would compile without an error.
    return base::json::parse_strict_bounded(text, max_values, max_depth);
  }
}

// Our reader takes a text only when the library's reader takes it too, with the same value; the
// public reading answers what the library's answers, value or error text.
template <class J>
testing::AssertionResult reads_alike(const std::string& text, int max_depth, std::size_t max_values,
                                     bool* fast_took = nullptr) {
  const auto fast = base::json::detail::read_fast<J>(text, max_depth, max_values);
  const auto library = base::json::detail::read_with_library<J>(text, max_depth, max_values);
  const std::string shown = testing::PrintToString(text);
  // Set before the first return, so the caller gets the verdict even when the comparison fails.
  if (fast_took != nullptr) *fast_took = fast.has_value();
  // Only this direction is a failure. The fast reader may decline a text that the library takes,
  // as it does with 1e-400.
  if (fast && !library) {
    return testing::AssertionFailure() << shown << ": read fast, refused by the library: " << library.error().message();
  }
  if (fast && !same_value(*fast, *library)) {
    return testing::AssertionFailure() << shown << ": " << fast->dump() << " read fast, " << library->dump();
  }
  if (const auto parsed = read_public<J>(text, max_depth, max_values)) {
    // Once both are known to agree on success, the checks below can open the value or the error of
    // both sides.
    if (parsed->has_value() != library.has_value()) return testing::AssertionFailure() << shown << ": public reading";
    if (library && !same_value(**parsed, *library)) return testing::AssertionFailure() << shown << ": public value";
    if (!library && parsed->error().message() != library.error().message()) {
      return testing::AssertionFailure() << shown << ": " << parsed->error().message() << " vs "
                                         << library.error().message();
    }
  }
  return testing::AssertionSuccess();
}

// The inner text adds its own levels: 128 objects around {} make 129.
std::string nested(int levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonRead, TheFastReaderTakesWhatTheLibraryTakesAndNothingElse) {
  // kRefused means that both readers refuse and kRead that both accept. With kReadByLibraryOnly
  // the fast reader declines, yet the public reading must still give the library's value.
  enum Reading { kRefused, kRead, kReadByLibraryOnly };
  struct Case {
    std::string text;
    Reading reading;
    int max_depth = base::json::kMaxNesting;
    std::size_t max_values = kUnbounded;
  };
  // Scalars add no level, so "1" passes at depth 0 while "[]" does not. At depth 2, "[[],[[]]]"
  // fails at its innermost array, on level 3. The no-break space is split from its "1" because a
  // hex escape takes in every hex digit that follows. Texts holding a NUL need an explicit length,
  // or they would be cut there. Integers beyond 64 bits are read as doubles, but a double that
  // overflows is refused.
  const std::vector<Case> cases = {
      // Escapes.
      {R"("\"\\\/\b\f\n\r\t")", kRead},
      {R"("\u0041\u00e9\u20AC\uFFFF\u07FF\u0800")", kRead},
      {R"(["\u0000", "a\u0000b"])", kRead},
      {R"("\ud83d\ude00\uD83D\uDE00\udbff\udfff")", kRead},
      {R"({"\u0061":1,"b\n":2})", kRead},
      {R"("\ud83d")", kRefused},
      {R"("\ud83dx")", kRefused},
      {R"("\ud83d\u0041")", kRefused},
      {R"("\ud83d\ud83d")", kRefused},
      {R"("\ude00")", kRefused},
      {R"("\u12")", kRefused},
      {R"("\u12G4")", kRefused},
      {R"("\x")", kRefused},
      {R"("\')", kRefused},
      {"\"\\", kRefused},
      {"\"abc", kRefused},
      {"\"a\tb\"", kRefused},
      {"\"a\x1f\"", kRefused},
      {"\"a\x7f\"", kRead},
      // UTF-8 in strings and outside them.
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\"", kRead},
      {"{\"\xC3\xA9\":\"\xC2\x80\"}", kRead},
      {"\"\xC0\xAF\"", kRefused},
      {"\"\xC1\xBF\"", kRefused},
      {"\"\xE0\x80\xAF\"", kRefused},
      {"\"\xE0\x9F\xBF\"", kRefused},
      {"\"\xF0\x80\x80\xAF\"", kRefused},
      {"\"\xF0\x8F\xBF\xBF\"", kRefused},
      {"\"\xED\xA0\x80\"", kRefused},
      {"\"\xED\xBF\xBF\"", kRefused},
      {"\"\xF4\x90\x80\x80\"", kRefused},
      {"\"\xF5\x80\x80\x80\"", kRefused},
      {"\"\x80\"", kRefused},
      {"\"\xC3\"", kRefused},
      {"\"\xE2\x82\"", kRefused},
      {"\"\xF0\x9F\x98\"", kRefused},
      {"\"\xFF\"", kRefused},
      {"\"\xC3", kRefused},
      {"\xC3\xA9", kRefused},
      {"[1]\xC3\xA9", kRefused},
      // Numbers at the edges of their types.
      {"[0, 1, 9223372036854775807, 9223372036854775808, 18446744073709551615]", kRead},
      {"18446744073709551616", kRead},  // too big for an integer: a double
      {"-9223372036854775808", kRead},
      {"-9223372036854775809", kRead},
      {"[-0, -0.0, 0.0, -1, 1.5, -2.5e-3]", kRead},
      {"[1e308, 1.7976931348623157e308, -1.7976931348623157e308]", kRead},
      {"[1E+2, 1e-2, 1E-0, 1e+0, 123.456e-7, 100000000000000000000000]", kRead},
      {"[2.2250738585072014e-308, 0.1, 0.30000000000000004, 9007199254740993]", kRead},
      {"1e309", kRefused},
      {"-1e309", kRefused},
      {"[1.8e308]", kRefused},
      {"1e-400", kReadByLibraryOnly},  // rounds to zero
      {"01", kRefused},
      {"-01", kRefused},
      {"00", kRefused},
      {"1.", kRefused},
      {".5", kRefused},
      {"-", kRefused},
      {"+1", kRefused},
      {"1e", kRefused},
      {"1e+", kRefused},
      {"0x10", kRefused},
      {"1.e3", kRefused},
      {"-.5", kRefused},
      {"Infinity", kRefused},
      {"NaN", kRefused},
      // Literals.
      {"[true,false,null]", kRead},
      {"tru", kRefused},
      {"nul", kRefused},
      {"truex", kRefused},
      {"True", kRefused},
      {"[nulls]", kRefused},
      // Structure.
      {"[1,2,]", kRefused},
      {R"({"a":1,})", kRefused},
      {"[,1]", kRefused},
      {"{,}", kRefused},
      {"[", kRefused},
      {"]", kRefused},
      {"{", kRefused},
      {R"({"a"})", kRefused},
      {R"({"a":})", kRefused},
      {R"({"a" 1})", kRefused},
      {R"({"a":1 "b":2})", kRefused},
      {"{1:2}", kRefused},
      {"[1 2]", kRefused},
      {"[1:2]", kRefused},
      {R"({"a":1])", kRefused},
      {"[}", kRefused},
      {"{}", kRead},
      {"[]", kRead},
      {R"([[],{},[[]],{"a":{}}])", kRead},
      {R"({"z":1,"a":2,"m":[3]})", kRead},
      // Keys given twice, at the top and deeper, and in siblings (allowed).
      {R"({"a":1,"a":2})", kRefused},
      {R"([{"x":{"k":1,"k":[]}}])", kRefused},
      {R"({"a":1,"\u0061":2})", kRefused},
      {R"([{"k":1},{"k":2}])", kRead},
      // White space: only its four kinds.
      {" \t\n\r[ 1 , { \"k\" : [ ] } ]\r\n\t ", kRead},
      {"\f1", kRefused},
      {"\v1", kRefused},
      {"1\f", kRefused},
      {"\xC2\xA0"
       "1",
       kRefused},
      // Trailing text, empty text, a byte order mark, NUL bytes.
      {"1 2", kRefused},
      {"{} x", kRefused},
      {"[]]", kRefused},
      {"{}}", kRefused},
      {R"("a""b")", kRefused},
      {"", kRefused},
      {"   ", kRefused},
      {"\xEF\xBB\xBF{}", kRefused},
      {std::string("{}\0", 3), kRefused},
      {std::string("\"a\0b\"", 5), kRefused},
      {std::string("\0", 1), kRefused},
      // Depth.
      {nested(128, "[", "1", "]"), kRead},
      {nested(129, "[", "1", "]"), kRefused},
      {nested(128, R"({"a":)", "{}", "}"), kRefused},  // the inner {} is level 129
      {nested(127, R"({"a":)", "{}", "}"), kRead},
      {"[[1]]", kRead, 2},
      {"[[],[[]]]", kRefused, 2},
      {R"({"a":[],"b":{}})", kRead, 2},
      {"[[[1]]]", kRefused, 2},
      {"1", kRead, 0},
      {"[]", kRefused, 0},
      {R"(["[[[", "{{{"])", kRead, 1},
      // The bound of values, exactly at it and one past.
      {"[0,0,0]", kRead, base::json::kMaxNesting, 4},
      {"[0,0,0]", kRefused, base::json::kMaxNesting, 3},
      {R"({"a":{"b":[null]}})", kRead, base::json::kMaxNesting, 4},
      {R"({"a":{"b":[null]}})", kRefused, base::json::kMaxNesting, 3},
      {"0", kRefused, base::json::kMaxNesting, 0},
  };
  for (const auto& c : cases) {
    for (const bool ordered : {false, true}) {
      bool fast_took = false;
      const auto alike = ordered ? reads_alike<OrderedJson>(c.text, c.max_depth, c.max_values, &fast_took)
                                 : reads_alike<Json>(c.text, c.max_depth, c.max_values, &fast_took);
      EXPECT_TRUE(alike);
      // Equality in both directions: a fast reader that declined an ordinary text would still pass
      // reads_alike, but fails here.
      EXPECT_EQ(fast_took, c.reading == kRead) << testing::PrintToString(c.text) << (ordered ? " ordered" : "");
      // Asked again because reads_alike reports only the fast reader's verdict.
      const bool library_took =
          ordered ? base::json::detail::read_with_library<OrderedJson>(c.text, c.max_depth, c.max_values).has_value()
                  : base::json::detail::read_with_library<Json>(c.text, c.max_depth, c.max_values).has_value();
      EXPECT_EQ(library_took, c.reading != kRefused) << testing::PrintToString(c.text);
    }
  }
}

// Texts near valid ones, as a broken or hostile sender makes them: a byte replaced, inserted or
// dropped, a few at a time, from a fixed seed.
TEST(JsonRead, TheFastReaderAgreesWithTheLibraryOnMutatedTexts) {
  const std::string records = [] {
    std::string text = R"({"device":"d-1","cursor":18446744073709551615,"records":[)";
    for (int i = 0; i < 3; ++i) {
      text += (i ? "," : "");
      text += R"({"id":"r-)" + std::to_string(i) + R"(","ciphertext":")" + std::string(60, "QUJD"[i % 4]) +
              R"(==","version":)" + std::to_string(i * 7) + R"(,"deleted":false})";
    }
    return text + "]}";
  }();
  // The second document is pieced together because raw strings do not interpret hex escapes, so
  // its UTF-8 bytes sit in an ordinary literal between raw ones.
  const std::vector<std::string> documents = {
      records,
      R"({"s":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t","u":")"
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
      R"(","n":[-0,0,-1.5e-3,1E+2,9223372036854775807,-9223372036854775808],"e":{},"a":[[],[{}]],)"
      R"("t":true,"f":false,"z":null})",
      R"([[[[{"a":[1,{"b":[2.5,"x"]}]}]]]])",
  };
  // The NUL is appended on its own, since one inside the literal would end the string early.
  const std::string interesting = std::string("\"\\{}[],:0123456789-+.eEu \t\n\xC3\xA9\x80\xED\xF4\xFF\xEF") + '\0';
  std::mt19937 random(20261227);
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap and allow any index.
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 4000; ++round) {
    std::string text = documents[below(documents.size())];
    // One to three edits. The check for an empty text keeps below from being called with 0.
    for (std::size_t edits = 1 + below(3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = below(text.size());
      // Half of the bytes come from those with a meaning in JSON or UTF-8 and half from all 256,
      // so that edits often land near the grammar's edges.
      const char byte = below(2) ? interesting[below(interesting.size())] : static_cast<char>(below(256));
      switch (below(3)) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          text.erase(at, 1);
      }
    }
    // A quarter of the rounds draw a depth limit from 0 to 6; the third document is eight levels
    // deep and exceeds each of them before any edit.
    const int max_depth = below(4) == 0 ? static_cast<int>(below(7)) : base::json::kMaxNesting;
    // Drawn independently of the depth, from 0 to 39. The first document holds 19 values, so
    // bounds fall on both sides of it.
    const std::size_t max_values = below(4) == 0 ? below(40) : kUnbounded;
    ASSERT_TRUE(reads_alike<Json>(text, max_depth, max_values)) << "round " << round;
    // When a bound was drawn, only the two detail readers are compared here, because read_public
    // has no ordered reading with a bound.
    ASSERT_TRUE(reads_alike<OrderedJson>(text, max_depth, max_values)) << "round " << round;
  }
}

}  // namespace
