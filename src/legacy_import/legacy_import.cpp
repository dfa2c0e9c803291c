/*
 * Brings the notes of one earlier database into the notes database and records the result.
 * run_once decides whether to import and from which file; with_source then makes a private copy,
 * attaches it as "src" and hands the connection to the import that fits the file's schema. Each
 * import writes blocks before inline blocks, in one transaction, and skips rows the target refuses
 * as duplicates. The flag is written last, so a failed import leaves it unset and the next call
 * tries again.
 */
#include "legacy_import/legacy_import.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
#include "base/uuid.h"
#include "build_config.h"
#include "fractional_index.h"
#include "text.h"

namespace app_lib::legacy_import {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// Empty items are dropped, so "a;;b" gives "a" and "b" and an empty list gives none. Spaces are
// kept as part of an item.
std::vector<std::string> split_identifiers(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto cut = list.find(';');
    auto item = list.substr(0, cut);
    if (!item.empty()) out.emplace_back(item);
    // The last item has no separator after it; npos plus one would wrap to zero, remove nothing
    // and loop for ever.
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return out;
}

// Errors, such as a missing folder or one that may not be read, come back as false and not as an
// exception.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// The path as text for messages, invalid UTF-8 replaced.
std::string shown(const fs::path& path) { return base::utf8::lossy(path.native()); }

// A private copy of an earlier database (with its journal files, so that committed work in a
// write-ahead log is seen), in a folder of its own that is removed with this value.
class SourceCopy {
 public:
  static base::Result<SourceCopy> make(const fs::path& source, const fs::path& work_root) {
    SourceCopy copy;
    // Set before the folder is made, so that a return on failure below lets the destructor remove
    // whatever was already copied. The fresh identifier in the name keeps two copies apart.
    copy.dir_ = work_root / (".legacy-import-" + base::uuid::v7());
    std::error_code ec;
    fs::create_directory(copy.dir_, ec);
    if (ec) return base::fail(ec.message());
    fs::permissions(copy.dir_, fs::perms::owner_all, ec);
    copy.file_ = copy.dir_ / "source.db";
    // SQLite finds journal files by the database's name plus suffix, so the copies must be called
    // source.db-wal and source.db-journal. The "-shm" file is not needed, as SQLite rebuilds it
    // from the log.
    for (const char* suffix : {"", "-wal", "-journal"}) {
      fs::path from = source;
      from += suffix;
      // Only the journal files may be absent; a main file that can't be copied fails the whole
      // copy.
      if (*suffix && !is_file(from)) continue;
      fs::path to = copy.file_;
      to += suffix;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return base::fail(ec.message());
    }
    return copy;
  }
  SourceCopy(SourceCopy&& other) noexcept : dir_(std::move(other.dir_)), file_(std::move(other.file_)) {
    // A moved-from path has no specified content. Cleared, it keeps the old value's destructor
    // from removing the folder that the new value now owns.
    other.dir_.clear();
  }
  SourceCopy(const SourceCopy&) = delete;
  SourceCopy& operator=(const SourceCopy&) = delete;
  SourceCopy& operator=(SourceCopy&&) = delete;
  ~SourceCopy() {
    std::error_code ec;
    // Errors go into `ec` and are dropped, since a destructor has no way to report them.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& file() const { return file_; }

 private:
  SourceCopy() = default;
  fs::path dir_;
  fs::path file_;
};

// Rows really inserted; those skipped by INSERT OR IGNORE are not counted.
struct Counts {
  std::uint64_t blocks = 0;
  std::uint64_t inline_blocks = 0;
};

// Runs `import` on one pooled connection with a copy of `path` attached as "src"; the source
// is detached again (after the import's transaction has ended) on every path.
template <class Import>
base::Result<Counts> with_source(const std::shared_ptr<base::sqlite::Pool>& pool, const fs::path& path,
                                 Import&& import) {
  // An attached database is known only to the connection that attached it, so attach, import and
  // detach must share this one.
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  const std::string name = shown(path);
  // The copy's folder is made beside the notes database, not beside the source.
  auto copy = SourceCopy::make(path, pool->path().parent_path());
  if (!copy) return base::fail(copy.error().context("can't open " + name));
  if (auto st = attach(**conn, copy->file(), name); !st) return base::fail(st.error());
  // The import's transaction and statements are local to it and gone when it returns. SQLite
  // refuses to detach a database still in use, so the detach has to follow, and the copy's files
  // are removed only after that.
  auto counts = import(**conn);
  detach(**conn);
  return counts;
}

// For a source that already has sortKey and version columns: its rows go over unchanged in two
// statements, with no need to read them into memory.
base::Result<Counts> import_current_schema(Connection& conn) {
  auto tx = base::sqlite::Transaction::begin(conn);
  if (!tx) return base::fail(tx.error());
  auto blocks = conn.execute(
      "INSERT OR IGNORE INTO blocks (blockId, contentType, content, createdAt, updatedAt, assignedDate, sortKey, "
      "version) SELECT blockId, contentType, content, createdAt, updatedAt, assignedDate, sortKey, version FROM "
      "src.blocks");
  if (!blocks) return base::fail(blocks.error());
  // Needs the blocks in place first: an inline block is taken only when its parent is in the notes
  // database by now. "main." names that table explicitly, because "src" has a blocks table too.
  auto inlines = conn.execute(
      "INSERT OR IGNORE INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version) "
      "SELECT blockId, parentBlockId, content, language, createdAt, updatedAt, version FROM src.inline_blocks WHERE "
      "parentBlockId IN (SELECT blockId FROM main.blocks)");
  if (!inlines) return base::fail(inlines.error());
  if (auto st = tx->commit(); !st) return base::fail(st.error());
  return Counts{static_cast<std::uint64_t>(*blocks), static_cast<std::uint64_t>(*inlines)};
}

// Reads all rows of `sql`; the columns at `required` may not be NULL, the others read NULL as none.
base::Result<std::vector<std::vector<std::optional<std::string>>>> read_rows(Connection& conn, std::string_view sql,
                                                                             std::initializer_list<int> required) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  std::vector<std::vector<std::optional<std::string>>> rows;
  while (true) {
    auto has = stmt->step();
    if (!has) return base::fail(has.error());
    if (!*has) break;
    for (int i : required) {
      // import_legacy_schema dereferences these columns without a test of its own, so its list of
      // required columns must cover each one it uses that way. A single NULL there refuses the
      // whole read.
      if (stmt->column_is_null(i)) {
        return base::fail("error occurred while decoding column " + std::to_string(i) + ": unexpected null");
      }
    }
    std::vector<std::optional<std::string>> row;
    row.reserve(static_cast<std::size_t>(stmt->column_count()));
    for (int i = 0; i < stmt->column_count(); ++i) row.push_back(stmt->column_optional_text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// For a source that orders blocks by a blockOrder column and has no sort keys: rows are read in
// display order and given new keys in that order. All reading is done before the transaction
// begins, so a bad row is found before anything is written.
base::Result<Counts> import_legacy_schema(Connection& conn) {
  // blockId, contentType, content, createdAt, updatedAt, assignedDate, version
  auto blocks = read_rows(conn,
                          "SELECT blockId, contentType, content, createdAt, updatedAt, assignedDate, version FROM "
                          "src.blocks ORDER BY assignedDate, blockOrder, createdAt",
                          {0, 3, 4, 5});
  if (!blocks) return base::fail(blocks.error());
  // The source may lack this table; the list of inline blocks then stays empty and only blocks are
  // imported.
  auto has_inline =
      conn.query_value("SELECT name FROM src.sqlite_master WHERE type = 'table' AND name = 'inline_blocks'");
  if (!has_inline) return base::fail(has_inline.error());
  // blockId, parentBlockId, content, language, createdAt, updatedAt
  std::vector<std::vector<std::optional<std::string>>> inlines;
  if (has_inline->has_value()) {
    auto read = read_rows(conn,
                          "SELECT blockId, parentBlockId, content, language, createdAt, updatedAt FROM "
                          "src.inline_blocks ORDER BY parentBlockId, inlineOrder",
                          {0, 1, 4, 5});
    if (!read) return base::fail(read.error());
    inlines = std::move(*read);
  }

  auto tx = base::sqlite::Transaction::begin(conn);
  if (!tx) return base::fail(tx.error());
  Counts counts;
  auto insert_block = conn.prepare(
      "INSERT OR IGNORE INTO blocks (blockId, contentType, content, createdAt, updatedAt, assignedDate, sortKey, "
      "version) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert_block) return base::fail(insert_block.error());
  std::string key;
  // Points into a row of `blocks`, which is not changed during the loop, so it stays valid from
  // one round to the next.
  const std::string* previous_date = nullptr;
  for (const auto& row : *blocks) {
    const std::string& date = *row[5];
    // Each day starts again at the first key; the key made for the row before counts whether
    // or not that row was inserted.
    key = previous_date && *previous_date == date ? qor_shared::fractional_index::generate_key_after(key)
                                                  : qor_shared::fractional_index::generate_first_key();
    previous_date = &date;
    // A stored version is kept; NULL or empty text is replaced by a new identifier.
    const std::string version = row[6] && !row[6]->empty() ? *row[6] : base::uuid::v7();
    // The statement was stepped in the round before, and SQLite takes no new bindings until it is
    // reset.
    insert_block->reset();
    if (auto st = insert_block->bind_all(
            {*row[0], row[1].value_or("markdown"), row[2].value_or(""), *row[3], *row[4], date, key, version});
        !st) {
      return base::fail(st.error());
    }
    if (auto done = insert_block->step(); !done) return base::fail(done.error());
    // Adds 1 for an inserted row and 0 for one that was ignored because its key exists.
    counts.blocks += static_cast<std::uint64_t>(conn.changes());
  }

  // The SELECT yields one row when the parent exists and none otherwise, so an orphan is skipped
  // without an error.
  auto insert_inline = conn.prepare(
      "INSERT OR IGNORE INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version) "
      "SELECT ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM main.blocks WHERE blockId = ?)");
  if (!insert_inline) return base::fail(insert_inline.error());
  for (const auto& row : inlines) {
    insert_inline->reset();
    // The parent's id is bound twice: second as the column's value and eighth for the EXISTS test.
    if (auto st = insert_inline->bind_all({*row[0], *row[1], row[2].value_or(""), row[3].value_or("javascript"),
                                           *row[4], *row[5], base::uuid::v7(), *row[1]});
        !st) {
      return base::fail(st.error());
    }
    if (auto done = insert_inline->step(); !done) return base::fail(done.error());
    counts.inline_blocks += static_cast<std::uint64_t>(conn.changes());
  }
  // One commit covers both tables, so blocks are not kept when a later inline block fails.
  if (auto st = tx->commit(); !st) return base::fail(st.error());
  return counts;
}

}  // namespace

std::optional<Sources> Sources::for_app(const std::string& identifier) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return for_home(home, identifier, split_identifiers(build_config::kLegacyIdentifiers));
}

// Only builds paths and does not look at the disk. Each earlier identifier adds two candidates,
// the plain folder before the container, so two identifiers give four; run_once takes the first
// that exists, which makes this order matter.
Sources Sources::for_home(const fs::path& home, const std::string& identifier,
                          const std::vector<std::string>& earlier_identifiers) {
  Sources s;
  s.sandbox_container =
      home / "Library" / "Containers" / identifier / "Data/Library/Application Support" / identifier / "local.db";
  for (const auto& old : earlier_identifiers) {
    s.earlier_editions.push_back(home / "Library" / "Application Support" / old / "qor-local-main.db");
    s.earlier_editions.push_back(home / "Library" / "Containers" / old / "Data/Library/Application Support" / old /
                                 "qor-local-main.db");
  }
  return s;
}

// The visitor needs an overload for each alternative of the variant, or it does not compile.
// run_once stores this text but never reads it back: it only checks that a value is there.
std::string Outcome::debug_text() const {
  struct Visit {
    std::string operator()(const AlreadyChecked&) const { return "AlreadyChecked"; }
    std::string operator()(const HasNotes&) const { return "HasNotes"; }
    std::string operator()(const NothingToImport&) const { return "NothingToImport"; }
    std::string operator()(const Imported& i) const {
      return "Imported { from: " + qor_shared::text::debug_quote(i.from) + ", blocks: " + std::to_string(i.blocks) +
             ", inline_blocks: " + std::to_string(i.inline_blocks) + " }";
    }
  };
  return std::visit(Visit{}, value);
}

// The message names `shown_path` instead of `path`, because with_source passes its temporary copy
// as `path` and the original's name is the one that helps a reader.
base::Status attach(Connection& conn, const fs::path& path, const std::string& shown_path) {
  auto done = conn.execute("ATTACH DATABASE ? AS src", {path.native()});
  if (!done) return base::fail(done.error().context("can't open " + shown_path));
  return {};
}

// Must run before the connection is used for another import, since a second ATTACH under the name
// "src" would fail.
void detach(Connection& conn) { (void)conn.exec_script("DETACH DATABASE src"); }

base::Result<Outcome> run_once(const std::shared_ptr<base::sqlite::Pool>& pool, const Sources& sources) {
  // The flag, the count and the flag's write each borrow a connection only for their statement.
  const auto on_pool =
      [&](std::string_view sql,
          std::initializer_list<base::sqlite::Param> params) -> base::Result<std::optional<base::sqlite::Value>> {
    auto conn = pool->acquire();
    if (!conn) return base::fail(conn.error());
    return (*conn)->query_value(sql, params);
  };

  auto flag = on_pool("SELECT value FROM sync_state WHERE key = ?", {kCheckedKey});
  if (!flag) return base::fail(flag.error());
  // The value itself does not matter: any stored row ends the call here.
  if (flag->has_value()) return Outcome{AlreadyChecked{}};

  auto count = on_pool("SELECT COUNT(*) FROM blocks", {});
  if (!count) return base::fail(count.error());
  // Stays null when the result is missing or not an integer, and the database is then treated as
  // empty.
  auto* n = count->has_value() ? std::get_if<std::int64_t>(&**count) : nullptr;

  Outcome outcome{NothingToImport{}};
  if (n && *n >= 1) {
    // The flag is written in this case too, so deleting every note later does not set off an
    // import.
    outcome.value = HasNotes{};
  } else {
    std::optional<std::pair<const char*, base::Result<Counts>>> ran;
    // When this file exists the earlier editions are not considered, even if importing it fails.
    if (is_file(sources.sandbox_container)) {
      ran.emplace(kFromSandbox, with_source(pool, sources.sandbox_container, import_current_schema));
    } else {
      for (const auto& path : sources.earlier_editions) {
        if (!is_file(path)) continue;
        // The first existing file decides; a failure does not fall back to the next one.
        ran.emplace(kFromEarlierEdition, with_source(pool, path, import_legacy_schema));
        break;
      }
    }
    if (ran) {
      // Returns before the flag is written, so the next call tries the same import again.
      if (!ran->second) return base::fail(ran->second.error());
      outcome.value = Imported{ran->first, ran->second->blocks, ran->second->inline_blocks};
    }
  }

  // Runs after the import has committed, as a separate write. Should it fail after 42 blocks came
  // over, the next call counts 42, records HasNotes and imports nothing twice.
  auto written =
      on_pool("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)", {kCheckedKey, outcome.debug_text()});
  if (!written) return base::fail(written.error());
  return outcome;
}

}  // namespace app_lib::legacy_import
