#include "base/json_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// What the JSON library writes for the same text, invalid UTF-8 replaced.
std::string library_form(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string written(const std::string& text) {
  std::string out = "[";  // after other text, as in a list
  base::json::append_string(out, text);
  return out.substr(1);
}

TEST(JsonWrite, StringsAreWrittenByteForByteAsTheLibraryWritesThem) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<std::string> cases = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      controls,
      std::string("nul \0 inside", 12),
      "\x7f del stays",
      "\xC3\xA9 \xED\x95\x9C \xF0\x9F\x93\x9D",  // two, three and four bytes
      "\x80",                                    // a lone continuation byte
      "a\xC3",                                   // cut short at the end
      "\xE2\x82 x",                              // cut short before a plain byte
      "\xF0\x90\x80\x41",                        // cut short before a letter
      "\xC0\xAF \xE0\x80\x80",                   // overlong forms
      "\xED\xA0\x80",                            // a surrogate
      "\xF4\x90\x80\x80",                        // past U+10FFFF
      "\xF5\xFF\xFE",                            // bytes that never start a sequence
      "ok\xFF!\n\xC3\xA9\"",                     // invalid next to escapes and valid text
  };
  for (const auto& text : cases) EXPECT_EQ(written(text), library_form(text)) << testing::PrintToString(text);
}

TEST(JsonWrite, RandomBytesAreWrittenAsTheLibraryWritesThem) {
  // Short strings over the bytes that matter: escapes, leads and continuations of every length.
  const std::string alphabet =
      std::string("a\"\\\n\x01\x7f", 6) + "\x80\xBF\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF";
  std::mt19937 random(27);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 10);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    ASSERT_EQ(written(text), library_form(text)) << testing::PrintToString(text);
  }
}

TEST(JsonWrite, EveryByteToEscapeIsFoundAtEveryPlaceOfALongText) {
  // Long plain texts are read eight bytes at a time: each kind of byte that ends a plain run,
  // and the plain bytes on either side of the limits of that test, at every offset.
  const std::vector<std::string> bytes = {std::string(1, '\0'), "\x1f", "\x20", "\"", "\\", "\x7f", "\x80",
                                          "\xC3\xA9",           "\xFF", "!",    "#",  "[",  "]",    "~"};
  for (const auto& b : bytes) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'x');
      text.replace(at, 1, b);
      ASSERT_EQ(written(text), library_form(text)) << testing::PrintToString(text);
    }
  }
}

}  // namespace
