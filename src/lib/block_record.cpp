/*
 * Reads block and inline block rows from SQLite and turns them into records or JSON text. Block
 * rows are read by position in the column order set by select_blocks, inline block rows by column
 * name. A single block goes from read_block through fetch_block to reveal, after its connection is
 * released. Listed rows go through append_revealed_json, which builds a record if the block is
 * locked and otherwise copies the row's text straight to the output. The lock probes at the end
 * come in pairs, the pool versions borrowing a connection for the connection versions.
 */
#include "lib/block_record.h"

#include <array>
#include <cstring>

#include "base/json_write.h"
#include "block_repository.h"
#include "collections.h"
#include "lib/block_locking.h"
#include "lib/json_object.h"
#include "vault.h"
#include "vault/sealing.h"

namespace app_lib {
namespace {

using shell::Json;

Json text_value(std::string s) { return Json(std::move(s)); }

std::unexpected<base::Error> null_column(int index) {
  return base::fail("error occurred while decoding column " + std::to_string(index) +
                    ": unexpected null; try decoding as an `Option`");
}

// A column's text, read in place (valid until the statement steps again).
std::string_view column_view(const base::sqlite::Statement& row, int i) {
  // The text call comes before the byte count because SQLite may convert the value to UTF-8 first,
  // and the count must describe the converted text. NULL gives an empty view.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), i))) : std::string_view();
}

// Every column of a block row but `title` must hold a value.
base::Status check_block_row(const base::sqlite::Statement& row) {
  // The bounds follow select_blocks: 0 to 10 are its eleven columns, and 9 is the title.
  for (int i = 0; i <= 10; ++i) {
    if (i != 9 && row.column_is_null(i)) return null_column(i);
  }
  return {};
}

}  // namespace

Json to_json(BlockRecord r) {
  Json ids(Json::value_t::array);
  // Working on the underlying array allows one reservation up front, and the ids are moved in
  // rather than copied.
  auto& arr = ids.get_ref<Json::array_t&>();
  arr.reserve(r.collection_ids.size());
  for (auto& id : r.collection_ids) arr.emplace_back(std::move(id));
  return ordered_object(JsonField{"blockId", text_value(std::move(r.block_id))},
                        JsonField{"content", text_value(std::move(r.content))},
                        JsonField{"contentType", text_value(std::move(r.content_type))},
                        JsonField{"assignedDate", text_value(std::move(r.assigned_date))},
                        JsonField{"sortKey", text_value(std::move(r.sort_key))},
                        JsonField{"createdAt", text_value(std::move(r.created_at))},
                        JsonField{"updatedAt", text_value(std::move(r.updated_at))},
                        JsonField{"version", text_value(std::move(r.version))},
                        JsonField{"isLocked", Json(r.is_locked)}, JsonField{"isSealed", Json(r.is_sealed)},
                        JsonField{"title", r.title ? text_value(std::move(*r.title)) : Json(nullptr)},
                        JsonField{"collectionIds", std::move(ids)});
}

Json inline_block_json(InlineBlockRecord r) {
  // Byte order of the key names, not field order.
  return ordered_object(JsonField{"blockId", text_value(std::move(r.block_id))},
                        JsonField{"content", text_value(std::move(r.content))},
                        JsonField{"createdAt", text_value(std::move(r.created_at))},
                        JsonField{"language", text_value(std::move(r.language))},
                        JsonField{"parentBlockId", text_value(std::move(r.parent_block_id))},
                        JsonField{"updatedAt", text_value(std::move(r.updated_at))},
                        JsonField{"version", text_value(std::move(r.version))});
}

std::string now_timestamp() { return qor_shared::block_repository::now_local(); }

// The column order is a contract: block_from_row and append_revealed_json rely on 8 being
// isLocked, 9 the title and 10 the collection ids. A column added in the middle shifts them all.
// The tail is joined into the SQL as it stands, so values belong in bound parameters, as in
// read_block.
std::string select_blocks(std::string_view tail) {
  return "SELECT blockId, content, contentType, assignedDate, sortKey, createdAt, updatedAt, version, isLocked, "
         "title, " +
         qor_shared::collections::collection_ids_sql("blocks") + " FROM blocks " + std::string(tail);
}

base::Result<BlockRecord> block_from_row(const base::sqlite::Statement& row) {
  if (auto st = check_block_row(row); !st) return base::fail(st.error());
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
  // The view points into the current row, so it is parsed here, before the statement can step
  // again.
  r.collection_ids = qor_shared::collections::parse_collection_ids(column_view(row, 10));
  return r;
}

base::Status append_revealed_json(std::string& out, const shell::AppHandle& app, const base::sqlite::Statement& row,
                                  RecordForm form) {
  const bool full = form == RecordForm::kFull;
  // The lock flag is tested first because it chooses the path. A row with NULL in both columns 0
  // and 8 is therefore reported for column 8 here, but for column 0 by block_from_row.
  if (row.column_is_null(8)) return null_column(8);
  if (row.column_int64(8) != 0) {
    auto record = block_from_row(row);
    if (!record) return base::fail(record.error());
    Json json = to_json(reveal(app, std::move(*record)));
    if (!full) {
      for (const char* left_out : {"contentType", "createdAt", "updatedAt"}) json.erase(left_out);
    }
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
    // Appending comes last, so the earlier error returns leave the output untouched.
    out += json.dump(-1, ' ', false, Json::error_handler_t::replace);
    return {};
  }
  // An unlocked block leaves `reveal` unchanged: its text is written from the row's columns in
  // place, in the order and form of `to_json`. Each column is read once (every call into SQLite
  // takes the connection's lock); a NULL reads as a null pointer.
  std::array<std::string_view, 11> texts;
  // Tells a NULL title from an empty one, since both leave an empty view: NULL is written as null,
  // empty text as "".
  std::array<bool, 11> present{};
  for (int i = 0; i < 11; ++i) {
    if (i == 8) continue;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), i));
    if (!p) {
      // This return still precedes the first append, which is what keeps the output unchanged on
      // failure. Writing while reading would break that.
      if (i != 9) return null_column(i);
      continue;
    }
    const auto index = static_cast<std::size_t>(i);
    texts[index] = std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), i)));
    present[index] = true;
  }
  // The index here is also the column number. The punctuation is part of the key: the first opens
  // the object and the others start with a comma. That works in both forms because blockId, index
  // 0, is not among those skipped.
  static constexpr std::array<const char*, 8> kTextKeys = {
      "{\"blockId\":", ",\"content\":",   ",\"contentType\":", ",\"assignedDate\":",
      ",\"sortKey\":", ",\"createdAt\":", ",\"updatedAt\":",   ",\"version\":"};
  for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
    if (!full && (i == 2 || i == 5 || i == 6)) continue;  // contentType, createdAt, updatedAt
    out += kTextKeys[i];
    base::json::append_string(out, texts[i]);
  }
  // Both flags can be fixed text because locked rows have returned above and a record read from a
  // row starts out unsealed.
  out += ",\"isLocked\":false,\"isSealed\":false,\"title\":";
  if (present[9])
    base::json::append_string(out, texts[9]);
  else
    out += "null";
  out += ",\"collectionIds\":[";
  const std::string_view ids = texts[10];
  // An empty list needs no parsing. Other text goes through the same parser as in block_from_row,
  // so both paths yield the same ids.
  if (ids != "[]") {
    bool first = true;
    for (const auto& id : qor_shared::collections::parse_collection_ids(ids)) {
      if (!first) out += ',';
      first = false;
      base::json::append_string(out, id);
    }
  }
  out += "]}";
  return {};
}

base::Result<InlineBlockRecord> inline_block_from_row(const base::sqlite::Statement& row) {
  // This order must match the field order of InlineBlockRecord, because the values are placed in
  // it by position at the end.
  static constexpr std::array<const char*, 7> kNames = {"blockId",   "parentBlockId", "content", "language",
                                                        "createdAt", "updatedAt",     "version"};
  std::array<std::string, 7> values;
  for (std::size_t n = 0; n < kNames.size(); ++n) {
    int found = -1;
    for (int i = 0; i < row.column_count(); ++i) {
      const char* name = sqlite3_column_name(row.raw(), i);
      // The search does not stop at a match, so if a name occurs twice, say at columns 2 and 5,
      // column 5 is used. The comparison is case-sensitive.
      if (name && std::strcmp(name, kNames[n]) == 0) found = i;
    }
    if (found < 0) return base::fail(std::string("no column found for name: ") + kNames[n]);
    if (row.column_is_null(found)) return null_column(found);
    values[n] = row.column_text(found);
  }
  return InlineBlockRecord{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3]),
                           std::move(values[4]), std::move(values[5]), std::move(values[6])};
}

base::Result<std::optional<BlockRecord>> read_block(base::sqlite::Connection& conn, const std::string& block_id) {
  // Built on the first call and then kept, so the cached statement is looked up with the same text
  // each time.
  static const std::string sql = select_blocks("WHERE blockId = ?");
  auto stmt = conn.cached(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto st = stmt->bind_all({block_id}); !st) return base::fail(st.error());
  auto has = stmt->step();
  if (!has) return base::fail(has.error());
  // A missing block is a success holding no record, which lets callers tell it from a failed read.
  if (!*has) return std::optional<BlockRecord>();
  auto record = block_from_row(*stmt);
  if (!record) return base::fail(record.error());
  return std::optional<BlockRecord>(std::move(*record));
}

std::expected<BlockRecord, std::string> fetch_block(const shell::AppHandle& app,
                                                    const std::shared_ptr<base::sqlite::Pool>& pool,
                                                    const std::string& block_id) {
  const std::string prefix = "Failed to get block: ";
  std::optional<BlockRecord> found;
  {
    // The connection goes back to the pool before the record is revealed.
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(prefix + conn.error().message());
    auto read = read_block(**conn, block_id);
    if (!read) return std::unexpected(prefix + read.error().message());
    found = std::move(*read);
  }
  // Here the missing block does become an error, unlike in read_block.
  if (!found) return std::unexpected(prefix + qor_shared::block_repository::kNoRows);
  return reveal(app, std::move(*found));
}

base::Result<bool> block_locked(base::sqlite::Connection& conn, const std::string& block_id) {
  auto locked = qor_shared::vault::is_block_locked(conn, block_id);
  if (!locked) return base::fail(locked.error());
  // The inner optional is empty when there is no answer for the id, which counts as not locked.
  return locked->value_or(false);
}

base::Result<bool> inline_locked(base::sqlite::Connection& conn, const std::string& inline_block_id) {
  auto v = conn.query_value(
      "SELECT b.isLocked FROM inline_blocks i JOIN blocks b ON b.blockId = i.parentBlockId WHERE i.blockId = ?",
      {inline_block_id});
  if (!v) return base::fail(v.error());
  // The join gives no row when either the inline block or its parent is missing, and both cases
  // answer false.
  if (!v->has_value()) return false;
  // The two dereferences unwrap the result and then the optional, leaving a pointer to the stored
  // value for get_if to test as an integer.
  auto* i = std::get_if<std::int64_t>(&**v);
  return i && *i != 0;
}

// Inside a transaction use the connection version instead: a connection borrowed here may be a
// different one, which does not see uncommitted changes.
std::expected<bool, std::string> block_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                              const std::string& block_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error().message());
  auto locked = block_locked(**conn, block_id);
  if (!locked) return std::unexpected(locked.error().message());
  return *locked;
}

std::expected<bool, std::string> inline_locked(const std::shared_ptr<base::sqlite::Pool>& pool,
                                               const std::string& inline_block_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error().message());
  auto locked = inline_locked(**conn, inline_block_id);
  if (!locked) return std::unexpected(locked.error().message());
  return *locked;
}

}  // namespace app_lib
