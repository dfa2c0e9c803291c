#include "mcp/render.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/utf8.h"

namespace mcp {
namespace {

struct InlineBlock {
  std::string block_id;
  std::string language;
  std::string content;
};

// Every occurrence of `token`, from the start and without overlaps, replaced by `with`. Stops
// once the result is longer than `limit`: what follows would be cut anyway, and a content full
// of tokens of one large inline block would otherwise grow without bound.
std::string replace_all(const std::string& text, const std::string& token, const std::string& with, std::size_t limit) {
  std::string out;
  std::size_t from = 0;
  while (out.size() <= limit) {
    const std::size_t at = text.find(token, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += with;
    from = at + token.size();
  }
  if (out.size() <= limit) out.append(text, from, std::string::npos);
  return out;
}

// Cuts `out` to at most `limit` bytes at the start of a character and says so.
void cut(std::string& out, std::size_t limit) {
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  out += kCutNotice;
}

// Runs `sql` with the id list bound to its one parameter and hands each row to `on_row`.
template <class OnRow>
base::Status for_each_row(base::sqlite::Connection& conn, const char* sql, const std::string& ids, OnRow on_row) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto st = stmt->bind_all({ids}); !st) return st;
  while (true) {
    auto has = stmt->step();
    if (!has) return base::fail(has.error());
    if (!*has) return {};
    on_row(*stmt);
  }
}

}  // namespace

base::Result<std::string> render(base::sqlite::Connection& conn, const std::vector<NoteRow>& rows) {
  // The ids travel as one JSON array, so two statements serve any number of rows.
  nlohmann::json id_list = nlohmann::json::array();
  for (const auto& row : rows) id_list.push_back(row.block_id);
  const std::string ids = id_list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::unordered_map<std::string, std::vector<InlineBlock>> inlines;
  auto read_inlines = for_each_row(
      conn,
      "SELECT parentBlockId, blockId, language, content FROM inline_blocks "
      "WHERE parentBlockId IN (SELECT value FROM json_each(?))",
      ids, [&](base::sqlite::Statement& row) {
        inlines[row.column_text(0)].push_back({row.column_text(1), row.column_text(2), row.column_text(3)});
      });
  if (!read_inlines) return base::fail(read_inlines.error());

  std::unordered_map<std::string, std::vector<std::string>> collections;
  auto read_collections = for_each_row(
      conn,
      "SELECT bc.blockId, c.name FROM block_collections bc JOIN collections c "
      "ON c.collectionId = bc.collectionId "
      "WHERE bc.blockId IN (SELECT value FROM json_each(?)) ORDER BY c.createdAt",
      ids, [&](base::sqlite::Statement& row) { collections[row.column_text(0)].push_back(row.column_text(1)); });
  if (!read_collections) return base::fail(read_collections.error());

  std::string out;
  std::optional<std::string> current_day;
  for (const auto& row : rows) {
    if (!current_day || *current_day != row.assigned_date) {
      if (!out.empty()) out += "\n";
      out += "## " + row.assigned_date + "\n";
      current_day = row.assigned_date;
    }

    std::string content = row.content;
    if (auto it = inlines.find(row.block_id); it != inlines.end()) {
      for (const auto& code : it->second) {
        content = replace_all(content, "```" + code.block_id + "```",
                              "\n```" + code.language + "\n" + code.content + "\n```\n", kMaxRenderedBytes);
      }
      inlines.erase(it);
    }

    std::string collections_part;
    if (auto it = collections.find(row.block_id); it != collections.end()) {
      collections_part = " \u00B7 collections: ";
      for (std::size_t i = 0; i < it->second.size(); ++i) {
        if (i > 0) collections_part += ", ";
        collections_part += it->second[i];
      }
      collections.erase(it);
    }

    const std::string title_line = row.title ? "### " + *row.title + "\n" : std::string();
    out += "\n<!-- block " + row.block_id + " \u00B7 edited " + row.updated_at + collections_part + " -->\n" +
           title_line + std::string(base::utf8::trim_end(content)) + "\n";
    if (out.size() > kMaxRenderedBytes) {
      cut(out, kMaxRenderedBytes);
      break;
    }
  }
  return out;
}

}  // namespace mcp
