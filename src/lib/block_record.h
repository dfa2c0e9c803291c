// The two records in which notes leave the back end, and the shared ways of reading them.
//
// `BlockRecord` is one note block; its JSON form has exactly twelve keys in the order of the
// fields below (`title` null when absent, `collectionIds` [] when none). `InlineBlockRecord` is
// one inline code block; its JSON object lists its seven string fields in byte order of their
// names. Stored text may hold invalid UTF-8: nothing here validates or throws on it (the bridge
// writes answers with replacement characters).
//
// The readers take a pool or a connection the caller holds; a connection is used by one thread
// at a time. Nothing here keeps state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "shell/app.h"

namespace app_lib {

struct BlockRecord {
  std::string block_id;
  std::string content;
  std::string content_type;
  std::string assigned_date;
  std::string sort_key;
  std::string created_at;
  std::string updated_at;
  std::string version;
  bool is_locked = false;
  bool is_sealed = false;
  std::optional<std::string> title;
  std::vector<std::string> collection_ids;
};

shell::Json to_json(BlockRecord record);

struct InlineBlockRecord {
  std::string block_id;
  std::string parent_block_id;
  std::string content;
  std::string language;
  std::string created_at;
  std::string updated_at;
  std::string version;
};

// Keys in byte order: blockId, content, createdAt, language, parentBlockId, updatedAt, version.
shell::Json inline_block_json(InlineBlockRecord record);

// The local time stamp of blocks and inline code blocks, "2026-03-05T14:07:09+09:00".
std::string now_timestamp();

// The block SELECT (eleven columns) followed by `tail` ("WHERE blockId = ?" or an ORDER BY).
std::string select_blocks(std::string_view tail);

// A record from the current row of a statement made from `select_blocks`; fails when a
// column other than `title` is NULL. `isSealed` is always false here.
base::Result<BlockRecord> block_from_row(const base::sqlite::Statement& row);

// The members a listed record is written with: every member of to_json, or the timeline's
// own short form, which leaves out what the timeline never reads (contentType, createdAt,
// updatedAt) and costs a long timeline's page that much less memory.
enum class RecordForm { kFull, kTimeline };

// Appends the JSON text of the current row of a `select_blocks` statement after `reveal`: the
// bytes that to_json(reveal(app, block_from_row(row))) is written as (invalid UTF-8 replaced),
// less the members the form leaves out, written straight from the row's text for unlocked
// blocks. Leaves `out` as it was on failure.
base::Status append_revealed_json(std::string& out, const shell::AppHandle& app, const base::sqlite::Statement& row,
                                  RecordForm form = RecordForm::kFull);

// A record from the current row of a statement that selects the seven inline block columns
// (found by name); fails when one is missing or NULL.
base::Result<InlineBlockRecord> inline_block_from_row(const base::sqlite::Statement& row);

// The one block with this id as stored (not revealed), or none.
base::Result<std::optional<BlockRecord>> read_block(base::sqlite::Connection& conn, const std::string& block_id);

// The one block with this id, revealed for the interface; "Failed to get block: ..." otherwise.
std::expected<BlockRecord, std::string> fetch_block(const shell::AppHandle& app,
                                                    const std::shared_ptr<base::sqlite::Pool>& pool,
                                                    const std::string& block_id);

// Whether the block (missing: false) / the parent of the inline block (missing: false) is locked.
std::expected<bool, std::string> block_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                              const std::string& block_id);
std::expected<bool, std::string> inline_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                               const std::string& inline_block_id);

// The same probes on a connection the caller holds, e.g. inside its transaction.
base::Result<bool> block_locked(base::sqlite::Connection& conn, const std::string& block_id);
base::Result<bool> inline_locked(base::sqlite::Connection& conn, const std::string& inline_block_id);

}  // namespace app_lib
