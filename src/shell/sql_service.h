// The shell's SQL service: owns the database pools, keyed by database key ("sqlite:local.db"),
// and applies each key's ordered migrations when the database is opened.
//
// Migrations are recorded in the table `_morvik_migrations` (version, description, checksum,
// applied_at); each runs in its own transaction together with its record, and a recorded
// migration whose text has changed since it was applied is refused. Thread-safe: the pool map
// sits behind a shared mutex, held only while a key is looked up or stored.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace shell {

struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;  // trimmed of surrounding white space when registered
};

// Applies every migration of `list` not yet recorded, in ascending version order.
base::Status apply_migrations(base::sqlite::Connection& conn, const std::vector<Migration>& list);

class SqlService {
 public:
  // `data_dir` is the application's data directory; "sqlite:NAME" maps to data_dir/NAME.
  explicit SqlService(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  void add_migrations(std::string key, std::vector<Migration> list);

  // Opens (creating folder and file when missing) and migrates every key of `preload`.
  base::Status init(const std::vector<std::string>& preload);

  // Opens and migrates one database key, registering its pool.
  base::Status load(const std::string& key);

  // The pool registered under `key`, or null.
  std::shared_ptr<base::sqlite::Pool> get(const std::string& key) const;

  // Registers an already open pool (tests).
  void put(const std::string& key, std::shared_ptr<base::sqlite::Pool> pool);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Maps a key "sqlite:NAME" to its file; fails for any other form or a NAME with a path.
  base::Result<std::filesystem::path> path_for(const std::string& key) const;

 private:
  std::filesystem::path data_dir_;
  std::map<std::string, std::vector<Migration>> migrations_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<base::sqlite::Pool>> pools_;
};

}  // namespace shell
