// Pieces shared by the sync store's sources: prepared statements reused within one call, and
// outside ids shown bounded in logs and errors. Internal to the sync store; a cache belongs to
// the one thread that holds its connection.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_write.h"
#include "base/result.h"
#include "base/sqlite.h"

namespace qor_shared::sync_store::detail {

// Prepares each SQL text once per cache (keyed by the text's address: pass literals).
class StatementCache {
 public:
  explicit StatementCache(base::sqlite::Connection& conn) : conn_(conn) {}

  // Runs a statement to its end; the number of rows it changed.
  base::Result<std::int64_t> execute(const char* sql, std::initializer_list<base::sqlite::Param> params);

  // All rows of a query.
  base::Result<std::vector<base::sqlite::Row>> query(const char* sql,
                                                     std::initializer_list<base::sqlite::Param> params);

  base::sqlite::Connection& connection() { return conn_; }

 private:
  base::Result<base::sqlite::Statement*> bound(const char* sql, std::initializer_list<base::sqlite::Param> params);

  base::sqlite::Connection& conn_;
  std::unordered_map<const char*, base::sqlite::Statement> statements_;
};

// An id from outside as shown in a log record or error: at most 80 bytes, control bytes masked.
std::string shown(std::string_view id);

using base::json::append_list_row;
using base::json::listable;

// Column readers for rows of `StatementCache::query`; NULL and other types read as empty.
std::string text_at(const base::sqlite::Row& row, std::size_t i);
std::optional<std::string> optional_text_at(const base::sqlite::Row& row, std::size_t i);
std::int64_t int_at(const base::sqlite::Row& row, std::size_t i);

}  // namespace qor_shared::sync_store::detail
