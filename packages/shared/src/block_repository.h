// Statements on inline code blocks shared by the desktop commands, and the local time stamp
// that blocks and inline code blocks carry. The repository works on a connection the caller
// holds (so that a lock check and the write can share one transaction); it keeps no state and
// is thread-safe as long as each connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"

namespace qor_shared::block_repository {

// The database layer's text for a read that required a row and found none.
inline constexpr const char* kNoRows = "no rows returned by a query that expected to return at least one row";

// The current local time, "2026-03-05T14:07:09+09:00" (whole seconds, "+00:00" at UTC).
std::string now_local();

struct BlockRepository {
  // Inserts a new inline code block; `created_at` is written as created and updated time.
  static base::Status create_inline_block(base::sqlite::Connection& conn, std::string_view block_id,
                                          std::string_view parent_block_id, std::string_view content,
                                          std::string_view language, std::string_view created_at,
                                          std::string_view version);

  // Replaces the content of an inline code block (last write wins); answers the rows changed.
  static base::Result<std::int64_t> update_inline_block_content(base::sqlite::Connection& conn,
                                                                std::string_view block_id, std::string_view content,
                                                                std::string_view updated_at, std::string_view version);
};

}  // namespace qor_shared::block_repository
