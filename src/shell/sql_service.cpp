/*
 * Brings a database file up to date before load registers its pool. A key is mapped to a file by
 * path_for; load then makes the folder and file private, opens a pool, runs apply_migrations on
 * one of its connections and only at the end stores the pool for get to find. Migrations are
 * recognised by version and by a checksum of their trimmed text. Since load reads the list once
 * and returns early for a registered key, add_migrations has to come first.
 */
#include "shell/sql_service.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/paths.h"

namespace shell {
namespace {

std::string trim(const std::string& text) {
  const char* ws = " \t\r\n";
  auto begin = text.find_first_not_of(ws);
  // Text of white space alone ends here; npos as a start position would make substr throw.
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(ws);
  return text.substr(begin, end - begin + 1);
}

// FNV-1a over the migration text: enough to notice an edited migration, not a security check.
std::string checksum(const std::string& sql) {
  // Changing a constant or the output format would alter the sums, and databases already migrated
  // would then be refused. The multiplication wraps modulo 2^64, and reading bytes as unsigned
  // char keeps the sum independent of the sign of plain char.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : sql) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits, padded with zeros, plus the closing null.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

// The insert in apply_migrations leaves out applied_at, so SQLite fills it in. The primary key
// allows one record per version.
constexpr const char* kBookkeeping =
    "CREATE TABLE IF NOT EXISTS _morvik_migrations ("
    " version INTEGER PRIMARY KEY,"
    " description TEXT NOT NULL,"
    " checksum TEXT NOT NULL,"
    " applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

}  // namespace

base::Status apply_migrations(base::sqlite::Connection& conn, const std::vector<Migration>& list) {
  using base::fail;
  // The outer result fails when the query cannot run; the inner optional is empty when no row
  // matched. The two must stay apart, or an unreadable database would pass for a new one.
  auto had_bookkeeping = conn.query_value(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_morvik_migrations'");
  if (!had_bookkeeping) return fail(had_bookkeeping.error().context("migration bookkeeping unreadable"));
  if (!had_bookkeeping->has_value()) {
    // The first migration drops the note tables. A database that holds notes but no record of
    // our migrations was not made by this program: refuse instead of deleting its contents.
    auto has_blocks =
        conn.query_value("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'blocks'");
    if (!has_blocks) return fail(has_blocks.error());
    if (has_blocks->has_value()) {
      return fail(
          "the database already holds a blocks table that this program did not create; "
          "it was left untouched");
    }
    if (auto st = conn.exec_script(kBookkeeping); !st) return fail(st.error().context("migration bookkeeping"));
  }

  // Records are looked up inside the loop, so a version listed twice is applied once: an equal
  // text is then skipped and a different one refused.
  auto sorted = list;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  for (const auto& m : sorted) {
    auto recorded = conn.query_value("SELECT checksum FROM _morvik_migrations WHERE version = ?", {m.version});
    if (!recorded) return fail(recorded.error());
    // Trimming here gives the same sum to a list passed in directly and to one registered through
    // add_migrations.
    const std::string sum = checksum(trim(m.sql));
    if (recorded->has_value()) {
      // A stored value that is not text yields null and counts as a changed migration.
      const auto* stored = std::get_if<std::string>(&**recorded);
      if (stored == nullptr || *stored != sum) {
        return fail("migration " + std::to_string(m.version) + " was changed after it was applied");
      }
      continue;
    }
    auto tx = base::sqlite::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto st = conn.exec_script(m.sql); !st) {
      return fail(st.error().context("migration " + std::to_string(m.version) + " (" + m.description + ") failed"));
    }
    auto rec = conn.execute("INSERT INTO _morvik_migrations (version, description, checksum) VALUES (?, ?, ?)",
                            {m.version, m.description, sum});
    if (!rec) return fail(rec.error());
    if (auto st = tx->commit(); !st) return st;
  }
  return {};
}

// Replaces any list registered earlier under this key instead of extending it.
void SqlService::add_migrations(std::string key, std::vector<Migration> list) {
  for (auto& m : list) m.sql = trim(m.sql);
  migrations_[std::move(key)] = std::move(list);
}

// "sqlite:local.db" becomes local.db in the data folder, while "sqlite:", "sqlite:.." and
// "sqlite:a/b" are refused, so the file lies directly in that folder.
base::Result<std::filesystem::path> SqlService::path_for(const std::string& key) const {
  const std::string prefix = "sqlite:";
  if (key.rfind(prefix, 0) != 0) return base::fail("unsupported database key: " + key);
  std::string name = key.substr(prefix.size());
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::fail("unsupported database key: " + key);
  }
  return data_dir_ / name;
}

base::Status SqlService::load(const std::string& key) {
  if (get(key)) return {};
  auto path = path_for(key);
  if (!path) return base::fail(path.error());
  // Notes are readable by their user alone. SQLite gives the -wal and -shm files the mode of
  // the database file, so a private database file keeps its companions private too; files left
  // with wider modes by an earlier edition are mended here.
  if (auto st = base::paths::ensure_private_dir(data_dir_); !st)
    return base::fail(st.error().context("cannot create the data directory"));
  if (auto st = base::paths::ensure_private_file(*path); !st)
    return base::fail(st.error().context("cannot create the database file"));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto st = base::paths::mend_private_file(path->string() + suffix); !st) return base::fail(st.error());
  }
  auto pool = base::sqlite::Pool::open(*path);
  if (!pool) return base::fail(pool.error());
  if (auto it = migrations_.find(key); it != migrations_.end()) {
    auto conn = (*pool)->acquire();
    if (!conn) return base::fail(conn.error());
    if (auto st = apply_migrations(**conn, it->second); !st) {
      return base::fail(st.error().context("migrating " + key));
    }
  }
  // Stored last, so a failed migration leaves the key unregistered and a later load tries again,
  // skipping the migrations already recorded.
  put(key, *pool);
  return {};
}

// Stops at the first failure; keys loaded before it stay registered.
base::Status SqlService::init(const std::vector<std::string>& preload) {
  for (const auto& key : preload) {
    if (auto st = load(key); !st) return st;
  }
  return {};
}

// The caller shares ownership, so a pool in use outlives its replacement in the map.
std::shared_ptr<base::sqlite::Pool> SqlService::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = pools_.find(key);
  return it == pools_.end() ? nullptr : it->second;
}

void SqlService::put(const std::string& key, std::shared_ptr<base::sqlite::Pool> pool) {
  std::unique_lock lock(mutex_);
  pools_[key] = std::move(pool);
}

}  // namespace shell
