/*
 * Decodes UTF-8 strictly and builds validation and trimming on that one decoder. `next_scalar`
 * moves the index only on success, and both callers rely on this to notice malformed input.
 */
#include "unicode.h"

namespace qor_shared::unicode {

bool next_scalar(std::string_view s, std::size_t& i, char32_t& out) {
  if (i >= s.size()) return false;
  auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE2 starts three bytes, while a continuation byte or 0xF8 and
  // above gives 0 and is refused.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || len > s.size() - i) return false;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return false;
    c = (c << 6) | (b & 0x3f);
  }
  // Smallest value allowed for each length, which refuses overlong forms: C0 AF decodes to 0x2F,
  // below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
  i += len;
  out = c;
  return true;
}

bool is_valid_utf8(std::string_view text) {
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII runs are the common case
      ++i;
      continue;
    }
    if (!next_scalar(text, i, c)) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // `begin` at the text's size means no text was found yet. For " a b " the loop ends with begin 1
  // and end 4, giving "a b".
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c;
    bool space = next_scalar(text, i, c) && is_white_space(c);
    if (i == at) ++i;  // a malformed byte is text
    if (!space) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

}  // namespace qor_shared::unicode
