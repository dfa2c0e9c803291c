#include "mcp/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdint>
#include <optional>

namespace mcp::text {
namespace {

// Decodes one character at `i`; answers its value and length, or nothing when the bytes at `i`
// are not the start of a well-formed sequence (then `bad_len` is the maximal ill-formed prefix).
struct Decoded {
  char32_t value;
  std::size_t length;
};

std::optional<Decoded> decode(std::string_view s, std::size_t i, std::size_t* bad_len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  *bad_len = 1;
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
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
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return std::nullopt;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
    *bad_len = k + 1;
  }
  return Decoded{value, need + 1};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the longest suffix of `s` made of white space characters.
std::size_t white_suffix(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    auto d = decode(s, start, &bad);
    if (!d || start + d->length != end || !is_white_space(d->value)) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    auto d = decode(bytes, i, &bad);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    if (auto d = decode(bytes, i, &bad)) {
      out.append(bytes.substr(i, d->length));
      i += d->length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string_view trim_end(std::string_view text) { return text.substr(0, text.size() - white_suffix(text)); }

std::string_view trim(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    auto d = decode(text, i, &bad);
    if (!d || !is_white_space(d->value)) break;
    i += d->length;
  }
  return trim_end(text.substr(i));
}

std::string to_lower(std::string_view text) {
  // The root locale gives the language-neutral full mapping, with the final-sigma rule.
  std::string out;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace mcp::text
