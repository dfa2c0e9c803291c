/*
 * Checks the text keys that order items, where a new key can be made after, before or between
 * existing ones without changing them. Fixed examples pin the exact answers, and a sweep over many
 * keys checks that the answers sort where they should under plain string comparison. The digits
 * run 0-9, A-Z, a-z, in byte order, which is what lets string comparison serve as the order. An
 * empty string stands for a missing neighbour.
 */
#include "fractional_index.h"

#include <gtest/gtest.h>

namespace {

namespace fi = qor_shared::fractional_index;

struct Example {
  const char* call;  // "after", "before" or "between"
  const char* a;
  const char* b;
  const char* answer;
};

// "V" is digit 31, the middle of 62, so it is appended when a key must grow. "az" carries to "b0",
// while "zz" cannot carry and becomes "zzV". Between "a0V" and "a1" the room runs from 31 to 62,
// and the middle, 46, is "k". Equal or reversed neighbours do not fail: ("a1", "a0") answers as if
// only the first were given, "a2".
TEST(FractionalIndex, WorkedExamples) {
  const std::vector<Example> examples = {
      {"after", "a0", "", "a1"},        {"after", "a9", "", "aA"},       {"after", "aZ", "", "aa"},
      {"after", "ay", "", "az"},        {"after", "az", "", "b0"},       {"after", "Zz", "", "a0"},
      {"after", "zz", "", "zzV"},       {"after", "a!", "", "b!"},       {"after", "z!", "", "z!V"},
      {"after", "", "", "a0"},          {"before", "a1", "", "a0V"},     {"before", "a0", "", "ZV"},
      {"before", "b", "", "aV"},        {"before", "1", "", "0V"},       {"before", "0", "", "00"},
      {"before", "00", "", "000"},      {"before", "", "", "a0"},        {"between", "a0", "a1", "a0V"},
      {"between", "a0", "a2", "a1"},    {"between", "a0", "b0", "a0V"},  {"between", "a0", "c0", "b"},
      {"between", "a0V", "a1", "a0k"},  {"between", "a0", "a0V", "a0F"}, {"between", "az", "b", "azV"},
      {"between", "a0", "a01", "a00V"}, {"between", "a0", "a0", "a1"},   {"between", "a1", "a0", "a2"},
      {"between", "", "a1", "a0V"},     {"between", "a0", "", "a1"},     {"between", "", "", "a0"},
      {"between", "b", "b0", "b0V"},    {"between", "a0", "a~", "aU"},
  };
  for (const auto& e : examples) {
    // string_view compares the text, where two const char pointers would compare addresses. The
    // field b is used only for "between".
    std::string got = std::string_view(e.call) == "after"    ? fi::generate_key_after(e.a)
                      : std::string_view(e.call) == "before" ? fi::generate_key_before(e.a)
                                                             : fi::generate_key_between(e.a, e.b);
    EXPECT_EQ(got, e.answer) << e.call << " " << e.a << " " << e.b;
  }
  EXPECT_EQ(fi::generate_first_key(), "a0");
}

// Each answer becomes the next upper neighbour, the worst case for key growth. The last digit goes
// 31, 15, 7, 3, 1; below 1 no whole digit is left, so the key grows by one character to "a00V" and
// halving starts again.
TEST(FractionalIndex, RepeatedInsertionAfterTheSameKeyHalvesTheRoom) {
  std::string upper = "a1";
  std::vector<std::string> made;
  for (int i = 0; i < 7; ++i) {
    upper = fi::generate_key_between("a0", upper);
    made.push_back(upper);
  }
  EXPECT_EQ(made, (std::vector<std::string>{"a0V", "a0F", "a07", "a03", "a01", "a00V", "a00F"}));
}

TEST(FractionalIndex, AnswersSortWhereTheyBelong) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Keys of one and two alphabet characters, plus keys with foreign bytes after them.
  std::vector<std::string> keys;
  for (char x : alphabet) {
    keys.push_back(std::string(1, x));
    // These second characters cover both ends of the alphabet, their direct neighbours and the
    // middle, where carrying and growing happen.
    for (char y : {'0', '1', 'V', 'y', 'z'}) keys.push_back(std::string{x, y});
  }
  for (const auto& k : keys) {
    EXPECT_GT(fi::generate_key_after(k), k) << k;
    EXPECT_GT(fi::generate_key_after(k + "!"), k + "!") << k;
    // Keys with some alphabet character other than "0" have room below them.
    if (k.find_first_not_of('0') != std::string::npos) EXPECT_LT(fi::generate_key_before(k), k) << k;
  }
  // The steps of 7 and 11 take a spread sample of pairs instead of each one, which keeps the run
  // short.
  for (std::size_t i = 0; i + 1 < keys.size(); i += 7) {
    for (std::size_t j = i + 1; j < keys.size(); j += 11) {
      const auto& [lo, hi] = std::minmax(keys[i], keys[j]);
      if (lo == hi) continue;
      std::string mid = fi::generate_key_between(lo, hi);
      // Checked before the skip below, because the answer must stay above the lower key even where
      // there is no room: "b" and "b0" give "b0V", which lies above both.
      EXPECT_GT(mid, lo) << lo << " " << hi;
      // No key lies between a key and the same key followed by "0" characters only.
      if (hi.substr(0, lo.size()) == lo && hi.find_first_not_of('0', lo.size()) == std::string::npos) continue;
      EXPECT_LT(mid, hi) << lo << " " << hi;
      // Neighbours made only of alphabet characters must not lead to a key with any other byte.
      EXPECT_EQ(mid.find_first_not_of(alphabet), std::string::npos) << mid;
    }
  }
}

TEST(FractionalIndex, NeverEndsAKeyInsideAMultiByteCharacter) {
  // "한" is three bytes; the neighbours leave no room until just after its first byte.
  const std::string lower = "a0\xED\x95\x9C";
  // Sorts just above lower, since "1" follows "0" in the second place.
  const std::string upper = "a10";
  // With no room that keeps the character whole, the answer falls back to the key after lower.
  // "a1" followed by the three bytes sorts above "a10", so valid text is kept at the cost of the
  // upper bound.
  EXPECT_EQ(fi::generate_key_between(lower, upper), fi::generate_key_after(lower));
  EXPECT_EQ(fi::generate_key_after(lower), "a1\xED\x95\x9C");
}

}  // namespace
