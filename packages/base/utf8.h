// UTF-8 text as bytes: reading scalar values, validity, the Unicode White_Space property,
// trimming, and the one lossy form every caller uses. Every function accepts arbitrary bytes
// (stored or received text may hold invalid UTF-8) and never reads past the end.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

// One step of reading at byte `pos` (< s.size()): the scalar value and its length in bytes, or,
// with no value, the length of the maximal ill-formed subsequence there (at least one byte).
// Overlong forms, surrogates, values past U+10FFFF and truncated sequences are ill-formed.
struct Step {
  std::optional<char32_t> value;
  std::size_t length = 1;
};
Step decode(std::string_view s, std::size_t pos);

// The scalar value that starts at `pos`, advancing `pos` past it; none for a byte that does not
// start a well-formed sequence (then `pos` moves by one byte). `pos` must be < s.size().
std::optional<char32_t> next_char(std::string_view s, std::size_t& pos);

bool is_valid(std::string_view s);

// Whether the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at both ends / at the end only; a malformed byte counts as
// text.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// `s` without the given ASCII bytes at either end (safe on UTF-8: no ASCII byte is part of a
// longer sequence).
std::string_view trim_ascii(std::string_view s, std::string_view bytes);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The first `limit` characters of `s`, ending early at the first ill-formed byte.
std::string_view first_chars(std::string_view s, std::size_t limit);

}  // namespace base::utf8
