/*
 * Answers note queries by turning JSON arguments into bound SQL parameters and the resulting rows
 * into text. The three note queries check their arguments first, then run one SELECT through
 * `note_rows` and hand the rows to `render`; the first failure on that path is returned to the
 * caller. `list_collections` takes no arguments and builds its text from counts and the collection
 * list. The number given to `collection_filter` must match the place of the collection in the list
 * of bound values. Nothing is kept between calls except the SQL texts, which are built once.
 */
#include "mcp/tools.h"

#include <chrono>
#include <limits>
#include <map>
#include <vector>

#include "base/utf8.h"
#include "collections.h"
#include "mcp/render.h"
#include "mcp/text.h"

namespace mcp {
namespace {

using base::sqlite::Connection;
using base::sqlite::Param;

// `note_rows` reads these by position, so a change of order here needs the same change there. The
// `b.` prefix obliges each statement to name the table `blocks b`.
constexpr const char* kColumns = "b.blockId, b.assignedDate, b.updatedAt, b.content, b.title";
constexpr std::int64_t kDateRowCap = 300;

// The member `key` when `args` is an object that has it.
const Json* member(const Json& args, const char* key) {
  // The returned pointer refers into `args` and is valid only while that object lives unchanged.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A text member, trimmed; absent when missing, not text or blank.
std::optional<std::string> trimmed_text(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = base::utf8::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string display_name(const qor_shared::collections::Collection& c) {
  // A name stored for the Inbox wins; the fallback applies only while it is empty.
  if (c.collection_id == qor_shared::collections::kInboxId && c.name.empty()) return "Inbox";
  return c.name;
}

// True for empty text as well, so callers must check the length themselves, as `is_date` does.
bool is_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Strictly "YYYY-MM-DD" naming a real calendar day.
bool is_date(std::string_view s) {
  // The length test comes first: it makes the indexing and the slices below stay in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!is_digits(s.substr(0, 4)) || !is_digits(s.substr(5, 2)) || !is_digits(s.substr(8, 2))) return false;
  // Builds the number digit by digit: "11" at offset 5 gives 1, then 11. The digit check above
  // must have passed.
  const auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day day{std::chrono::year{num(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  // Rejects days the calendar lacks: "2026-02-30" has the right shape but fails here, and so does
  // month 13.
  return day.ok();
}

// Runs a note statement (columns in the order of `kColumns`) and reads every row.
base::Result<std::vector<NoteRow>> note_rows(Connection& conn, const std::string& sql,
                                             std::initializer_list<Param> params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto st = stmt->bind_all(params); !st) return base::fail(st.error());
  std::vector<NoteRow> rows;
  while (true) {
    auto has = stmt->step();
    if (!has) return base::fail(has.error());
    // No row left is the normal end; a step that fails has already returned above, so a partial
    // result is never handed out.
    if (!*has) break;
    rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                    stmt->column_optional_text(4)});
  }
  return rows;
}

// Escapes LIKE's wild cards so that the pattern matches `query` literally, anywhere.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    // The backslash is escaped too, since it is the escape character itself: `50%_a` becomes
    // `%50\%\_a%`. The statement must say `ESCAPE '\'` for this to work.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += "%";
  return out;
}

}  // namespace

std::int64_t limit_arg(const Json& args) {
  const Json* v = member(args, "limit");
  if (v == nullptr) return 20;
  std::int64_t n = 0;
  // The unsigned case is tested first because `is_number_integer` is also true for unsigned
  // values, and one beyond the signed range must not be converted.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 20;
    n = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<std::int64_t>();
  } else {
    // Fractions and text land here, so 5.0 and "5" both give the default.
    return 20;
  }
  // 0 and -3 become 1, and 500 becomes 100.
  return std::clamp<std::int64_t>(n, 1, 100);
}

base::Result<std::optional<std::string>> date_arg(const Json& args, const std::string& key) {
  const Json* v = member(args, key.c_str());
  // A number such as 20261117 counts as absent, not as a bad date.
  if (v == nullptr || !v->is_string()) return std::optional<std::string>();
  const auto& s = v->get_ref<const std::string&>();
  if (!is_date(s)) return base::fail("`" + key + "` must be a date like 2026-11-17");
  return std::optional<std::string>(s);
}

base::Result<std::optional<std::string>> collection_arg(Connection& conn, const Json& args) {
  auto wanted = trimmed_text(args, "collection");
  if (!wanted) return std::optional<std::string>();
  auto all = qor_shared::collections::list(conn);
  if (!all) return base::fail(all.error());
  // An id wins over a name, wherever the name stands in the list.
  for (const auto& c : *all) {
    if (c.collection_id == *wanted) return std::optional<std::string>(c.collection_id);
  }
  const std::string lowered = text::to_lower(*wanted);
  for (const auto& c : *all) {
    // Comparing display names lets "inbox" find an Inbox without a stored name. If two names
    // match, the first in the list wins.
    if (text::to_lower(display_name(c)) == lowered) return std::optional<std::string>(c.collection_id);
  }
  std::string names;
  for (const auto& c : *all) {
    if (!names.empty()) names += ", ";
    names += "\"" + display_name(c) + "\"";
  }
  // Listing the names lets the caller retry with a valid one.
  return base::fail("No collection named \"" + *wanted + "\". Collections: " + names);
}

std::string collection_filter(std::uint8_t n) {
  // One bound value serves all three uses of the placeholder: for 3, each reads `?3`.
  const std::string p = "?" + std::to_string(n);
  return "AND (" + p + " IS NULL OR " + p + " = 'default' OR EXISTS (SELECT 1 FROM block_collections bc JOIN " +
         "collections c ON c.collectionId = bc.collectionId WHERE bc.blockId = b.blockId AND bc.collectionId = " + p +
         "))";
}

base::Result<std::string> search_notes(Connection& conn, const Json& args) {
  auto query = trimmed_text(args, "query");
  if (!query) return base::fail("`query` is required");
  auto collection = collection_arg(conn, args);
  if (!collection) return base::fail(collection.error());
  const std::string pattern = like_pattern(*query);
  // Only constants go into this text, so it can be shared by all calls; the caller's words arrive
  // as bound values.
  static const std::string sql =
      std::string("SELECT ") + kColumns +
      " FROM blocks b WHERE b.isLocked = 0 AND (b.content LIKE ?1 ESCAPE '\\' OR b.title LIKE ?1 ESCAPE '\\' OR "
      "EXISTS (SELECT 1 FROM inline_blocks i WHERE i.parentBlockId = b.blockId AND i.content LIKE ?1 ESCAPE '\\')) " +
      collection_filter(3) + " ORDER BY b.assignedDate DESC, b.sortKey LIMIT ?2";
  // Values stand in parameter order: ?1 pattern, ?2 limit, ?3 collection.
  auto rows = note_rows(conn, sql, {pattern, limit_arg(args), *collection});
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return "No notes contain \"" + *query + "\".";
  return render(conn, *rows);
}

base::Result<std::string> get_notes_by_date(Connection& conn, const Json& args) {
  auto from = date_arg(args, "from");
  if (!from) return base::fail(from.error());
  if (!*from) return base::fail("`from` is required");
  auto to_arg = date_arg(args, "to");
  if (!to_arg) return base::fail(to_arg.error());
  // Without `to`, the range is the single day `from`.
  const std::string to = to_arg->value_or(**from);
  auto collection = collection_arg(conn, args);
  if (!collection) return base::fail(collection.error());
  // `BETWEEN` includes both ends, and a `from` later than `to` matches nothing.
  static const std::string sql = std::string("SELECT ") + kColumns +
                                 " FROM blocks b WHERE b.isLocked = 0 AND b.assignedDate BETWEEN ?1 AND ?2 " +
                                 collection_filter(4) + " ORDER BY b.assignedDate, b.sortKey LIMIT ?3";
  auto rows = note_rows(conn, sql, {**from, to, kDateRowCap, *collection});
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return "No notes between " + **from + " and " + to + ".";
  auto rendered = render(conn, *rows);
  if (!rendered) return rendered;
  // A result that fills the limit may have been cut, so the reader is told to narrow the range.
  if (static_cast<std::int64_t>(rows->size()) == kDateRowCap) {
    *rendered += "\n\n(Showing the first " + std::to_string(kDateRowCap) + " blocks; ask for a shorter range.)";
  }
  return rendered;
}

base::Result<std::string> recent_notes(Connection& conn, const Json& args) {
  auto collection = collection_arg(conn, args);
  if (!collection) return base::fail(collection.error());
  // Blocks with blank content are skipped here, even when they have a title.
  static const std::string sql = std::string("SELECT ") + kColumns +
                                 " FROM blocks b WHERE b.isLocked = 0 AND trim(b.content) != '' " +
                                 collection_filter(2) + " ORDER BY b.updatedAt DESC LIMIT ?1";
  auto rows = note_rows(conn, sql, {limit_arg(args), *collection});
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return std::string("No notes yet.");
  return render(conn, *rows);
}

base::Result<std::string> list_collections(Connection& conn) {
  std::map<std::string, std::int64_t> counts;
  {
    // The first row is the total under the Inbox id, the others are counts by collection. With 5
    // notes, 2 of them in one collection, the rows hold 5 and 2; a note in two collections counts
    // in both.
    auto stmt = conn.prepare(
        "WITH notes AS (SELECT blockId FROM blocks WHERE isLocked = 0 AND trim(content) != '') "
        "SELECT ?1, COUNT(*) FROM notes UNION ALL "
        "SELECT bc.collectionId, COUNT(*) FROM block_collections bc JOIN notes n ON n.blockId = bc.blockId "
        "GROUP BY bc.collectionId");
    if (!stmt) return base::fail(stmt.error());
    if (auto st = stmt->bind_all({qor_shared::collections::kInboxId}); !st) return base::fail(st.error());
    while (true) {
      auto has = stmt->step();
      if (!has) return base::fail(has.error());
      if (!*has) break;
      counts[stmt->column_text(0)] = stmt->column_int64(1);
    }
  }
  auto all = qor_shared::collections::list(conn);
  if (!all) return base::fail(all.error());
  std::string out = "Collections (locked notes are not counted):\n";
  for (const auto& c : *all) {
    auto it = counts.find(c.collection_id);
    // A collection without countable notes has no row from the grouping, so it is shown as 0.
    const std::int64_t n = it == counts.end() ? 0 : it->second;
    out += "- " + display_name(c) + " (id: " + c.collection_id + "): " + std::to_string(n) + " notes\n";
  }
  return out;
}

}  // namespace mcp
