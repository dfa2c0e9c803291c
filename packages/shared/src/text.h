// Text helpers of the notes store: counting and quoting for messages and logs (reading, trimming
// and validity are base/utf8.h). Every function accepts arbitrary bytes:
// stored text may hold invalid UTF-8 (from sync or an import), and nothing here throws on it.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qor_shared::text {

// The number of characters; an invalid byte counts as one.
std::size_t char_count(std::string_view s);

// A double-quoted literal of `s` for messages and logs: quote and backslash escaped, tab, CR,
// LF and NUL as \t \r \n \0, other control, format, unassigned, non-printable and combining
// characters (by their Unicode general category) as \u{hex}; an invalid byte is written as
// \u{fffd}.
std::string debug_quote(std::string_view s);

// Outside text made safe to log or show as one line: tab, CR and LF as \t \r \n, every other
// control character, the line and paragraph separators and the bidirectional controls as
// \u{hex}, an invalid byte as \u{fffd}; everything else unchanged.
std::string escape_controls(std::string_view s);

}  // namespace qor_shared::text
