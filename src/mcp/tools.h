// The four read-only tools of the AI tool access server and their argument readers.
//
// Every block statement requires `isLocked = 0`, so no locked block is ever selected. The tools
// run their statements on one borrowed connection (`conn`); a `Connection` is used by one
// thread at a time. Failures are one message, or the database's failure with its causes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/sqlite.h"

namespace mcp {

using Json = nlohmann::json;

// `limit` as an integer clamped to 1..100; 20 when absent or not a 64-bit integer.
std::int64_t limit_arg(const Json& args);

// `key` as a date text "YYYY-MM-DD" (kept as given); absent when missing or not text; a
// failure when it is text that is no calendar date.
base::Result<std::optional<std::string>> date_arg(const Json& args, const std::string& key);

// `collection` resolved to a collection id (by id first, then by display name in any letter
// case); absent when missing, not text or blank.
base::Result<std::optional<std::string>> collection_arg(base::sqlite::Connection& conn, const Json& args);

// The SQL fragment restricting `b` to the collection bound to parameter `n` (NULL or the
// Inbox id restrict nothing).
std::string collection_filter(std::uint8_t n);

base::Result<std::string> search_notes(base::sqlite::Connection& conn, const Json& args);
base::Result<std::string> get_notes_by_date(base::sqlite::Connection& conn, const Json& args);
base::Result<std::string> recent_notes(base::sqlite::Connection& conn, const Json& args);
base::Result<std::string> list_collections(base::sqlite::Connection& conn);

}  // namespace mcp
