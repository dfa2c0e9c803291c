#include "lib/block_record.h"

namespace app_lib {

shell::Json to_json(const BlockRecord& r) {
  shell::Json j;
  j["blockId"] = r.block_id;
  j["content"] = r.content;
  j["contentType"] = r.content_type;
  j["assignedDate"] = r.assigned_date;
  j["sortKey"] = r.sort_key;
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["version"] = r.version;
  j["isLocked"] = r.is_locked;
  j["isSealed"] = r.is_sealed;
  j["title"] = r.title ? shell::Json(*r.title) : shell::Json(nullptr);
  j["collectionIds"] = r.collection_ids;
  return j;
}

}  // namespace app_lib

#include "collections.h"
#include "vault.h"
#include "vault/sealing.h"

namespace app_lib {

std::string select_blocks(std::string_view tail) {
  return "SELECT blockId, content, contentType, assignedDate, sortKey, createdAt, updatedAt, version, isLocked, title, " +
         qor_shared::collections::collection_ids_sql("blocks") + " FROM blocks " + std::string(tail);
}

BlockRecord block_from_row(const base::sqlite::Statement& row) {
  BlockRecord r;
  r.block_id = row.column_text(0);
  r.content = row.column_text(1);
  r.content_type = row.column_text(2);
  r.assigned_date = row.column_text(3);
  r.sort_key = row.column_text(4);
  r.created_at = row.column_text(5);
  r.updated_at = row.column_text(6);
  r.version = row.column_text(7);
  r.is_locked = row.column_int64(8) != 0;
  r.title = row.column_optional_text(9);
  r.collection_ids = qor_shared::collections::parse_collection_ids(row.column_text(10));
  return r;
}

std::expected<BlockRecord, std::string> fetch_block(const shell::AppHandle& app,
                                                    const std::shared_ptr<base::sqlite::Pool>& pool,
                                                    const std::string& block_id) {
  const std::string prefix = "Failed to get block: ";
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(prefix + conn.error().message());
  auto stmt = (*conn)->prepare(select_blocks("WHERE blockId = ?"));
  if (!stmt) return std::unexpected(prefix + stmt.error().message());
  if (auto st = stmt->bind_all({block_id}); !st) return std::unexpected(prefix + st.error().message());
  auto has = stmt->step();
  if (!has) return std::unexpected(prefix + has.error().message());
  if (!*has) return std::unexpected(prefix + "no rows returned by a query that expected to return at least one row");
  BlockRecord record = block_from_row(*stmt);
  stmt = {};
  conn = base::fail("released");  // give the connection back before revealing
  return reveal(app, std::move(record));
}

std::expected<bool, std::string> block_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                              const std::string& block_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error().message());
  auto locked = qor_shared::vault::is_block_locked(**conn, block_id);
  if (!locked) return std::unexpected(locked.error().message());
  return locked->value_or(false);
}

std::expected<bool, std::string> inline_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                               const std::string& inline_block_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error().message());
  auto v = (*conn)->query_value(
      "SELECT b.isLocked FROM inline_blocks i JOIN blocks b ON b.blockId = i.parentBlockId WHERE i.blockId = ?",
      {inline_block_id});
  if (!v) return std::unexpected(v.error().message());
  if (!v->has_value()) return false;
  auto* i = std::get_if<std::int64_t>(&**v);
  return i && *i != 0;
}

}  // namespace app_lib
