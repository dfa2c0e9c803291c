/*
 * Walks UTF-8 text one code point at a time and builds validation, trimming, cutting and repair on
 * that walk. Every function but the byte-based ASCII trim and the white space test goes through
 * one strict decoder, directly or by way of the stepping helper. The views handed back point into
 * the caller's text, so that text must outlive them; only the repair returns a new string.
 */
#include "base/utf8.h"

namespace base::utf8 {

// `pos` must be below `s.size()`, since the first byte is read unchecked. On failure the length
// covers the lead byte and the continuation bytes accepted before the fault: E2 82 41 gives 2,
// leaving 41 to be decoded next.
Step decode(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Step{b0, 1};
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return Step{std::nullopt, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return Step{std::nullopt, k};
    const unsigned char b = byte(pos + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return Step{std::nullopt, k};
    value = (value << 6) | (b & 0x3F);
  }
  return Step{value, need + 1};
}

std::optional<char32_t> next_char(std::string_view s, std::size_t& pos) {
  const Step step = decode(s, pos);
  // A malformed sequence advances one byte, not `step.length`, so callers always make progress and
  // its remaining bytes are tried again singly.
  pos += step.value ? step.length : 1;
  return step.value;
}

bool is_valid(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {  // runs of ASCII are the common case
      ++pos;
      continue;
    }
    if (!next_char(s, pos)) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view s) {
  // Forward, remembering where the last character that is not white space ends.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = next_char(s, pos);
    // Malformed bytes count as content and are kept.
    if (!c || !is_white_space(*c)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto c = next_char(s, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  return trim_end(s.substr(begin));
}

std::string_view trim_ascii(std::string_view s, std::string_view bytes) {
  const auto begin = s.find_first_not_of(bytes);
  // When everything is stripped, the empty view still points at the end of `s`.
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(bytes) - begin + 1);
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = decode(bytes, pos);
    if (step.value) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // One replacement character stands for the whole failed prefix, so E2 82 41 becomes U+FFFD and
    // "A".
    pos += step.length;
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < s.size(); ++n) {
    const Step step = decode(s, pos);
    // The result ends before the first malformed sequence, even below `limit`.
    if (!step.value) break;
    pos += step.length;
  }
  return s.substr(0, pos);
}

}  // namespace base::utf8
