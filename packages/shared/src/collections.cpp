/*
 * Stores user collections and block memberships in SQLite, and cleans the names and colours that
 * go into them. The write functions refuse bad input or reserved ids before they take a pooled
 * connection, and stamp the rows they insert or update with a fresh version. Adding a membership
 * is the one write that opens an explicit transaction, because it checks two other tables first.
 * For reading, collection_ids_sql builds a subquery whose JSON text parse_collection_ids turns
 * back into a list, with a quick scan for plain ids and the JSON library for the rest.
 */
#include "collections.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/time.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "text.h"

namespace qor_shared::collections {
namespace {

constexpr std::size_t kMaxNameChars = 60;
constexpr std::size_t kMaxColorBytes = 20;

bool is_color_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether the statement answers a row (a failure of the statement is passed on).
base::Result<bool> exists(base::sqlite::Connection& conn, std::string_view sql, std::string_view id) {
  // The selected value does not matter: an empty optional means no row, and an error stays
  // distinct from "not found".
  auto v = conn.query_value(sql, {id});
  if (!v) return base::fail(v.error());
  return v->has_value();
}

// The array text that json_group_array writes for plain ids ("[\"a\",\"b\"]": no blanks, no
// escapes), read without a JSON parser; none for anything else, which the full reader handles.
std::optional<std::vector<std::string>> parse_plain_array(std::string_view text) {
  // The size test comes first because front() and back() need a non-empty view, and a lone bracket
  // is no array.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> ids;
  std::size_t pos = 1;
  // Each round starts with pos on an opening quote. For ["a","b"], pos goes from 1 to 4 after the
  // first id, then past the comma to 5, then to 8, where the last bracket ends the scan. A
  // trailing comma fails, as the next round finds a bracket instead of a quote.
  while (true) {
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    auto end = text.find('"', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    auto id = text.substr(pos + 1, end - pos - 1);
    for (char c : id) {
      // Escapes, control characters and bytes beyond ASCII go to the full reader.
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
        return std::nullopt;
    }
    ids.emplace_back(id);
    pos = end + 1;
    if (pos + 1 == text.size() && text[pos] == ']') return ids;
    if (pos >= text.size() || text[pos] != ',') return std::nullopt;
    ++pos;
  }
}

}  // namespace

bool is_reserved(std::string_view id) { return id == kInboxId || id == kVaultId; }

base::Result<std::vector<Collection>> list(base::sqlite::Connection& conn) {
  // The filter keeps a stored row with the Inbox id, should there be one, from appearing beside
  // the entry added by hand. The id as second sort key fixes the order of collections created at
  // the same time.
  auto stmt = conn.prepare(
      "SELECT collectionId, name, color, createdAt FROM collections WHERE collectionId != ? "
      "ORDER BY createdAt, collectionId");
  if (!stmt) return base::fail(stmt.error());
  if (auto st = stmt->bind_all({kInboxId}); !st) return base::fail(st.error());
  std::vector<Collection> out{Collection{kInboxId, "", "", ""}};
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    // A successful step with a false value means there are no more rows.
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

base::Result<Collection> create(const std::shared_ptr<base::sqlite::Pool>& pool, std::string_view name,
                                std::string_view color) {
  auto clean = clean_name(name);
  if (!clean) return base::fail(clean.error());
  auto colour = clean_color(color);
  if (!colour) return base::fail(colour.error());
  Collection made{base::uuid::v7(), std::move(*clean), std::move(*colour), now()};
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  auto done =
      (*conn)->execute("INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES (?, ?, ?, ?, ?)",
                       {made.collection_id, made.name, made.color, made.created_at, new_version()});
  if (!done) return base::fail(done.error());
  return made;
}

base::Status rename(const std::shared_ptr<base::sqlite::Pool>& pool, const std::string& collection_id,
                    std::string_view name) {
  auto clean = clean_name(name);
  if (!clean) return base::fail(clean.error());
  return update_user_collection(pool, collection_id, Column::name, *clean);
}

base::Status update_user_collection(const std::shared_ptr<base::sqlite::Pool>& pool, const std::string& collection_id,
                                    Column column, std::string_view value) {
  if (is_reserved(collection_id)) return base::fail("the " + collection_id + " collection can't be changed");
  // A column name cannot be bound as a parameter, so the enum picks between two fixed statements
  // and just the values are bound.
  const char* sql = column == Column::name ? "UPDATE collections SET name = ?, version = ? WHERE collectionId = ?"
                                           : "UPDATE collections SET color = ?, version = ? WHERE collectionId = ?";
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  auto changed = (*conn)->execute(sql, {value, new_version(), collection_id});
  if (!changed) return base::fail(changed.error());
  // SQLite counts matched rows even when the new value equals the old one, so 0 means that no row
  // has this id.
  if (*changed == 0) return base::fail("collection " + collection_id + " not found");
  return {};
}

base::Status set_membership(const std::shared_ptr<base::sqlite::Pool>& pool, const std::string& block_id,
                            const std::string& collection_id, bool member) {
  if (is_reserved(collection_id)) return base::fail(collection_id + " has no stored memberships");
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  // Removing a membership that does not exist succeeds, so the call can be repeated. A single
  // DELETE is atomic without an explicit transaction.
  if (!member) {
    auto removed = (*conn)->execute("DELETE FROM block_collections WHERE blockId = ? AND collectionId = ?",
                                    {block_id, collection_id});
    if (!removed) return base::fail(removed.error());
    return {};
  }
  // Both checks and the insert share one transaction, so the rows found are still there when the
  // pair is written. The returns below that report a failure leave before commit.
  auto tx = base::sqlite::Transaction::begin(**conn);
  if (!tx) return base::fail(tx.error());
  auto block = exists(**conn, "SELECT 1 FROM blocks WHERE blockId = ?", block_id);
  if (!block) return base::fail(block.error());
  auto collection = exists(**conn, "SELECT 1 FROM collections WHERE collectionId = ?", collection_id);
  if (!collection) return base::fail(collection.error());
  // Both lookups have run by now; if both rows are missing, the block is the one reported.
  if (!*block) return base::fail("block " + block_id + " not found");
  if (!*collection) return base::fail("collection " + collection_id + " not found");
  // An existing pair stays as it is, with its first version, and queues nothing.
  auto added =
      (*conn)->execute("INSERT OR IGNORE INTO block_collections (blockId, collectionId, version) VALUES (?, ?, ?)",
                       {block_id, collection_id, new_version()});
  if (!added) return base::fail(added.error());
  return tx->commit();
}

base::Result<std::string> clean_name(std::string_view name) {
  auto trimmed = base::utf8::trim(name);
  if (trimmed.empty()) return base::fail("collection name is empty");
  // The limit counts characters, so a name in a multi-byte script gets the same room as an ASCII
  // one.
  if (text::char_count(trimmed) > kMaxNameChars) return base::fail("collection name is longer than 60 characters");
  return std::string(trimmed);
}

base::Result<std::string> clean_color(std::string_view color) {
  auto trimmed = base::utf8::trim(color);
  // Counting bytes is enough here because the permitted characters are all ASCII. An empty colour
  // passes both tests and is stored as empty text.
  bool ok = trimmed.size() <= kMaxColorBytes;
  for (char c : trimmed) ok = ok && is_color_char(c);
  if (!ok) return base::fail("invalid collection color " + text::debug_quote(trimmed));
  return std::string(trimmed);
}

// Versions minted by one process sort as text in the order they were made, because v7 is
// monotonic.
std::string new_version() { return base::uuid::v7(); }

std::string now() { return base::time::utc_millis(std::chrono::system_clock::now()); }

// The join drops memberships whose collection row is gone. A block with no memberships yields "[]"
// and not NULL, because json_group_array aggregates zero rows to an empty array.
std::string collection_ids_sql(std::string_view table) {
  return "(SELECT json_group_array(bc.collectionId) FROM block_collections bc JOIN collections c ON c.collectionId = "
         "bc.collectionId WHERE bc.blockId = " +
         std::string(table) + ".blockId)";
}

std::vector<std::string> parse_collection_ids(std::string_view text) {
  if (text == "[]") return {};
  if (auto quick = parse_plain_array(text)) return std::move(*quick);
  // With the last argument false, malformed text gives a discarded value instead of an exception.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> ids;
  ids.reserve(parsed.size());
  for (auto& v : parsed) {
    // One element of another type empties the whole result: ["a",1] gives no ids, not just "a".
    if (!v.is_string()) return {};
    // The strings are moved out of `parsed`, which is not read again.
    ids.push_back(std::move(v.get_ref<std::string&>()));
  }
  return ids;
}

}  // namespace qor_shared::collections
