// UUID version 7 text (lower case, hyphenated, 36 characters): 48 bits of Unix milliseconds,
// then random bits; monotonic within one process even when several are minted in the same
// millisecond. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::uuid {

std::string v7();

// True for 36-character hyphenated hex text in the 8-4-4-4-12 layout (any version).
bool is_uuid_text(std::string_view text);

// Any usual UUID text (hyphenated, 32 hex digits, braced, "urn:uuid:" in any case) in the
// lower-case hyphenated form; none for anything else.
std::optional<std::string> canonical(std::string_view text);

}  // namespace base::uuid
