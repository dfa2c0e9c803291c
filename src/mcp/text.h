// Text helpers of the AI tool access server: strict UTF-8 checks, lossy conversion, trimming by
// the Unicode White_Space property and full Unicode lower-casing.
//
// Plain functions over byte strings holding UTF-8; all are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mcp::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes leading and trailing White_Space characters (both ends / the end only). Input that is
// not valid UTF-8 is trimmed only as far as its valid characters reach.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The full Unicode lower-case mapping of the whole text (final sigma included).
std::string to_lower(std::string_view text);

}  // namespace mcp::text
