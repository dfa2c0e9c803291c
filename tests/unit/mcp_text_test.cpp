// The server's text helpers: strict UTF-8, lossy conversion, Unicode trimming and lower-casing.
#include <gtest/gtest.h>

#include "mcp/text.h"

namespace {

using namespace mcp::text;

TEST(McpText, Utf8CheckAndLossyConversion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x93\x9D", "caf\xC3\xA9 \xF0\x9F\x93\x9D"},
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong: each byte is its own fault
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x82"
       "x",
       "\uFFFDx"},                                       // a truncated sequence is one fault
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"end\xF0\x9F\x93", "end\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

TEST(McpText, TrimsUnicodeWhiteSpaceAndLowerCases) {
  EXPECT_EQ(trim(" \t\u00A0\u3000word \u2028\r\n"), "word");
  EXPECT_EQ(trim("\u200Bword\u200B"), "\u200Bword\u200B");  // a zero-width space is no White_Space
  EXPECT_EQ(trim_end("  lead stays \n\u2003"), "  lead stays");
  EXPECT_EQ(trim_end("x\xA0"), "x\xA0");  // a lone continuation byte is not a space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(to_lower("INBOX \u00C9T\u00C9"), "inbox \u00E9t\u00E9");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");                                     // full mapping, not the simple one
  EXPECT_EQ(to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
}

}  // namespace
