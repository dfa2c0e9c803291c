// Full Unicode lower-casing for the AI tool access server's name matching (reading, trimming
// and the lossy form of UTF-8 are base/utf8.h). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mcp::text {

// The full Unicode lower-case mapping of the whole text (final sigma included).
std::string to_lower(std::string_view text);

}  // namespace mcp::text
