// Rendering selected note rows as one markdown text for the AI assistant: day headings, a
// comment line per block (id, edit time, collections), the title, and inline code blocks
// written in place of their tokens as fenced code.
//
// Reads the inline code blocks and collection names with two statements on `conn`, whatever
// the number of rows. A `Connection` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace mcp {

// One selected block, never a locked one.
struct NoteRow {
  std::string block_id;
  std::string assigned_date;
  std::string updated_at;
  std::string content;
  std::optional<std::string> title;
};

// A longer text is cut at this many bytes (at a character's start), followed by the notice.
inline constexpr std::size_t kMaxRenderedBytes = 4 * 1024 * 1024;
inline constexpr const char* kCutNotice =
    "\n\n[The rest of this answer was cut: it was longer than 4 MiB. Ask for fewer notes, for example a "
    "shorter date range or a narrower search.]\n";

// The markdown of `rows` (at least one), in their order, cut after kMaxRenderedBytes; or the
// failure of a statement.
base::Result<std::string> render(base::sqlite::Connection& conn, const std::vector<NoteRow>& rows);

}  // namespace mcp
