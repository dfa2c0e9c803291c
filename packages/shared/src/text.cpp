/*
 * Counts characters and writes text in escaped form for messages and logs. Each function walks the
 * bytes with `next_char`, which moves the position on and gives no value for an invalid byte. The
 * two escaping functions then either write an escape or copy the original bytes of that character.
 */
#include "text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "base/utf8.h"

namespace qor_shared::text {
namespace {

using base::utf8::next_char;

// Characters written as \u{..} in a quoted literal, by their Unicode general category: every
// control, format, surrogate, private-use and unassigned code point (non-characters included),
// every combining mark (nonspacing, spacing and enclosing), and the line, paragraph and space
// separators other than the blank itself.
bool needs_escape(char32_t c) {
  if (c == ' ') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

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

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    auto c = next_char(s, pos);
    const char32_t v = c.value_or(0xFFFD);
    if (v == '\t') {
      out += "\\t";
    } else if (v == '\r') {
      out += "\\r";
    } else if (v == '\n') {
      out += "\\n";
    } else if (!c || v < 0x20 || (v >= 0x7F && v <= 0x9F) || v == 0x2028 || v == 0x2029 || v == 0x061C || v == 0x200E ||
               v == 0x200F || (v >= 0x202A && v <= 0x202E) || (v >= 0x2066 && v <= 0x2069)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(v));
      out += buf;
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace qor_shared::text
