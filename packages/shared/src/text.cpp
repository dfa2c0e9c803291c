#include "text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace qor_shared::text {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Characters written as \u{..} in a quoted literal: separators other than the blank, format
// characters, private use, non-characters and the common combining marks.
constexpr std::array<Range, 44> kEscaped = {{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},     {0x0483, 0x0489},     {0x0591, 0x05BD},
    {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},     {0x05C7, 0x05C7},     {0x0600, 0x0605},
    {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},     {0x0670, 0x0670},     {0x06D6, 0x06DD},
    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},     {0x070F, 0x070F},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},     {0x2000, 0x200F},     {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},     {0x3000, 0x3000},     {0x302A, 0x302F},
    {0x3099, 0x309A},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},     {0xFDD0, 0xFDEF},     {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},     {0xE0001, 0xE0001},   {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0x10FFFE, 0x10FFFF},
}};

bool needs_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF are non-characters
  auto it =
      std::upper_bound(kEscaped.begin(), kEscaped.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != kEscaped.begin() && c <= std::prev(it)->second;
}

}  // namespace

std::optional<char32_t> next_char(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return c;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (!next_char(s, pos)) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto c = next_char(s, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  // Scan forward once more, remembering where the last non-space character ends.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    auto c = next_char(s, pos);
    if (!c || !is_white_space(*c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    auto c = next_char(s, pos);
    char32_t v = c.value_or(0xFFFD);
    switch (v) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (!c || needs_escape(v)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(v));
      out += buf;
    } else if (c) {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qor_shared::text
