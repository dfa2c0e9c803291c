/*
 * Runs SQL for the sync store through statements prepared once per cache, and reads the resulting
 * rows with fallbacks instead of errors. `execute` and `query` both go through `bound`, which
 * finds or prepares the statement, rewinds it and binds the parameters; they then step it to its
 * end. A failed step returns at once without a reset, which the next `bound` for that text makes
 * up for.
 */
#include "sync_sql.h"

#include <algorithm>
#include <optional>
#include <variant>

namespace qor_shared::sync_store::detail {

// The pointer leads into the map, whose elements stay in place when it grows, so it holds as long
// as the cache does. A second call with the same text rebinds the same statement.
base::Result<base::sqlite::Statement*> StatementCache::bound(const char* sql,
                                                             std::initializer_list<base::sqlite::Param> params) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    auto prepared = conn_.prepare(sql);
    if (!prepared) return base::fail(prepared.error());
    it = statements_.emplace(sql, std::move(*prepared)).first;
  }
  base::sqlite::Statement& stmt = it->second;
  (void)stmt.reset();
  if (auto st = stmt.bind_all(params); !st) return base::fail(st.error());
  return &stmt;
}

base::Result<std::int64_t> StatementCache::execute(const char* sql, std::initializer_list<base::sqlite::Param> params) {
  auto stmt = bound(sql, params);
  if (!stmt) return base::fail(stmt.error());
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
  }
  // Read before another statement on this connection can replace the count.
  const std::int64_t changed = conn_.changes();
  (void)(*stmt)->reset();
  return changed;
}

base::Result<std::vector<base::sqlite::Row>> StatementCache::query(const char* sql,
                                                                   std::initializer_list<base::sqlite::Param> params) {
  auto stmt = bound(sql, params);
  if (!stmt) return base::fail(stmt.error());
  std::vector<base::sqlite::Row> rows;
  while (true) {
    auto has = (*stmt)->step();
    if (!has) return base::fail(has.error());
    if (!*has) break;
    base::sqlite::Row row;
    const int columns = (*stmt)->column_count();
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.push_back((*stmt)->column_value(i));
    rows.push_back(std::move(row));
  }
  (void)(*stmt)->reset();
  return rows;
}

// Cuts first and masks after: a 100-byte id comes out as 80 bytes plus "...", 83 in all.
std::string shown(std::string_view id) {
  constexpr std::size_t kMax = 80;
  std::string out(id.substr(0, kMax));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (id.size() > kMax) out += "...";
  return out;
}

std::string text_at(const base::sqlite::Row& row, std::size_t i) {
  if (i >= row.size()) return {};
  if (auto* s = std::get_if<std::string>(&row[i])) return *s;
  return {};
}

// Keeps NULL apart from an empty string, which `text_at` returns for both.
std::optional<std::string> optional_text_at(const base::sqlite::Row& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&row[i])) return *s;
  return std::nullopt;
}

std::int64_t int_at(const base::sqlite::Row& row, std::size_t i) {
  if (i >= row.size()) return 0;
  if (auto* n = std::get_if<std::int64_t>(&row[i])) return *n;
  return 0;
}

}  // namespace qor_shared::sync_store::detail
