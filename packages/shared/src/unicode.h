// Small UTF-8 helpers: reading scalar values, the Unicode White_Space property, trimming.
// Pure functions; malformed input is reported, never read past its end.
#pragma once

#include <string_view>

namespace qor_shared::unicode {

// Reads one scalar value at byte `i` and advances `i`; false (and `i` unchanged) for a
// malformed, truncated, overlong or surrogate sequence.
bool next_scalar(std::string_view text, std::size_t& i, char32_t& out);

bool is_valid_utf8(std::string_view text);

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end (a malformed byte counts as text).
std::string_view trim_white_space(std::string_view text);

}  // namespace qor_shared::unicode
