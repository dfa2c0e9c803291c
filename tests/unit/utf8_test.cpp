// The UTF-8 module every layer reads text with, and the UUID text forms.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace {

using namespace std::string_literals;
namespace u = base::utf8;

// Each input with its lossy form: valid input comes back unchanged, and is_valid agrees.
TEST(Utf8, ValidityAndTheLossyForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x93\x9D \xED\x9F\xBF \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xF0\x9F\x93\x9D \xED\x9F\xBF \xF4\x8F\xBF\xBF"},
      {"nul\0in"s, "nul\0in"s},
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\x80", "\uFFFD"},                                // a lone continuation byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong: each byte is its own fault
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong four-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},            // the last surrogate
      {"\xE2\x82"
       "x",
       "\uFFFDx"},  // a truncated sequence is one fault
      {"\xF0\x9F\x93"
       "\xC3\xA9",
       "\uFFFD\xC3\xA9"},                                // cut short by the start of the next
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF5\x80", "\uFFFD\uFFFD"},                      // no lead byte at all
      {"end\xF0\x9F\x93", "end\uFFFD"},                  // truncated by the end of the text
      {"end\xE2", "end\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(u::lossy(in), out) << testing::PrintToString(in);
    EXPECT_EQ(u::is_valid(in), in == out) << testing::PrintToString(in);
  }
}

TEST(Utf8, DecodeGivesTheValueOrTheLengthOfTheFault) {
  struct Case {
    std::string in;
    std::optional<char32_t> value;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE3\x80\x80", U'\u3000', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC1\xBF", std::nullopt, 1},
      {"\xE0\x9F\x80", std::nullopt, 1},
      {"\xED\xA0\x80", std::nullopt, 1},
      {"\xE2\x82", std::nullopt, 2},
      {"\xF0\x9F\x98", std::nullopt, 3},
      {"\xF0\x9F\x98!", std::nullopt, 3},
      {"\xBF", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const auto step = u::decode(c.in, 0);
    EXPECT_EQ(step.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.in);
    // next_char steps over a character whole, over a fault one byte at a time.
    std::size_t pos = 0;
    EXPECT_EQ(u::next_char(c.in, pos), c.value);
    EXPECT_EQ(pos, c.value ? c.length : 1u);
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(u::is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\0', U'x', U'\u0008', U'\u001F', U'\u00AD', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF'}) {
    EXPECT_FALSE(u::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, TrimByWhiteSpaceWithMalformedBytesAsText) {
  struct Case {
    std::string in, both, end;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t ", "", ""},
      {" \t\u00A0\u3000word \u2028\r\n", "word", " \t\u00A0\u3000word"},
      {"\u3000\u00a0 x y \n\u2029", "x y", "\u3000\u00a0 x y"},
      {"\u200Bword\u200B", "\u200Bword\u200B", "\u200Bword\u200B"},  // a zero-width space is no White_Space
      {"  lead stays \n\u2003", "lead stays", "  lead stays"},
      {"\xFF ", "\xFF", "\xFF"},
      {" \xA0x", "\xA0x", " \xA0x"},  // a lone continuation byte is not a space
      {"x\xA0", "x\xA0", "x\xA0"},
      {"x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},  // nor is a U+3000 cut short
      {"\xC2\xA0\xC2\xA0", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::trim(c.in), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(u::trim_end(c.in), c.end) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(u::trim_ascii(" \t1.2.3.4\t ", " \t"), "1.2.3.4");
  EXPECT_EQ(u::trim_ascii("\u00A0x\u00A0", " \t"), "\u00A0x\u00A0");
  EXPECT_EQ(u::trim_ascii(" \t ", " \t"), "");
}

TEST(Utf8, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(u::first_chars("한글 text", 2), "한글");
  EXPECT_EQ(u::first_chars("ab", 5), "ab");
  EXPECT_EQ(u::first_chars("ab\xFF"
                           "cd",
                           5),
            "ab");
  EXPECT_EQ(u::first_chars("😀x", 1), "😀");
}

TEST(Uuid, CanonicalFormOfEveryUsualSpelling) {
  const std::string want = "0191f0a2-7c3e-7d4b-8a1e-3f6b9c2d4e5f";
  for (const std::string in :
       {"0191f0a2-7c3e-7d4b-8a1e-3f6b9c2d4e5f", "0191F0A2-7C3E-7D4B-8A1E-3F6B9C2D4E5F",
        "0191f0a27c3e7d4b8a1e3f6b9c2d4e5f", "{0191f0a2-7c3e-7d4b-8a1e-3f6b9c2d4e5f}",
        "urn:uuid:0191f0a2-7c3e-7d4b-8a1e-3f6b9c2d4e5f", "URN:UUID:0191F0A2-7C3E-7D4B-8A1E-3F6B9C2D4E5F"}) {
    EXPECT_EQ(base::uuid::canonical(in), want) << in;
  }
  for (const std::string in : {"", "abc", "0191f0a2-7c3e-7d4b-8a1e-3f6b9c2d4e5", "0191f0a2x7c3e-7d4b-8a1e-3f6b9c2d4e5f",
                               "0191f0a2-7c3e-7d4b-8a1e-3f6b9c2d4e5g", "{0191f0a27c3e7d4b8a1e3f6b9c2d4e5f}",
                               "urn:uuid:0191f0a27c3e7d4b8a1e3f6b9c2d4e5f", "0191f0a2-7c3e7-d4b-8a1e-3f6b9c2d4e5f",
                               " 0191f0a2-7c3e-7d4b-8a1e-3f6b9c2d4e5f"}) {
    EXPECT_EQ(base::uuid::canonical(in), std::nullopt) << in;
  }
  const std::string minted = base::uuid::v7();
  EXPECT_EQ(base::uuid::canonical(minted), minted);
}

}  // namespace
