#include "collections.h"

#include <nlohmann/json.hpp>

namespace qor_shared::collections {

base::Result<std::vector<Collection>> list(base::sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT collectionId, name, color, createdAt FROM collections WHERE collectionId != ? "
      "ORDER BY createdAt, collectionId");
  if (!stmt) return base::fail(stmt.error());
  if (auto st = stmt->bind_all({kInboxId}); !st) return base::fail(st.error());
  std::vector<Collection> out{Collection{kInboxId, "", "", ""}};
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    out.push_back(Collection{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
  }
  return out;
}

base::Result<std::vector<Collection>> list(const std::shared_ptr<base::sqlite::Pool>& pool) {
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  return list(**conn);
}

std::string collection_ids_sql(std::string_view table) {
  return "(SELECT json_group_array(bc.collectionId) FROM block_collections bc JOIN collections c ON c.collectionId = "
         "bc.collectionId WHERE bc.blockId = " +
         std::string(table) + ".blockId)";
}

std::vector<std::string> parse_collection_ids(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> ids;
  ids.reserve(parsed.size());
  for (const auto& v : parsed) {
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

}  // namespace qor_shared::collections
