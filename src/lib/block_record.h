// A note block as the interface receives it. Its JSON form has exactly twelve keys, in the
// order of the fields below; `title` is null when absent.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

shell::Json to_json(const BlockRecord& record);

// The block SELECT (eleven columns) followed by `tail` ("WHERE blockId = ?" or an ORDER BY).
std::string select_blocks(std::string_view tail);

// A record from the current row of a statement made from `select_blocks`.
BlockRecord block_from_row(const base::sqlite::Statement& row);

// The one block with this id, revealed for the interface; "Failed to get block: ..." otherwise.
std::expected<BlockRecord, std::string> fetch_block(const shell::AppHandle& app,
                                                    const std::shared_ptr<base::sqlite::Pool>& pool,
                                                    const std::string& block_id);

// Whether the block (missing: false) / the parent of the inline block (missing: false) is locked.
std::expected<bool, std::string> block_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                              const std::string& block_id);
std::expected<bool, std::string> inline_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                               const std::string& inline_block_id);

}  // namespace app_lib
