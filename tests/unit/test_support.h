// Small helpers shared by the tests: temporary folders and migrated databases.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/sqlite.h"
#include "lib/schema.h"
#include "shell/sql_service.h"

namespace test_support {

// A fresh folder under the system temp directory, removed when the value is dropped.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("morvik-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opens `path` and applies the notes migrations.
inline base::sqlite::Connection migrated_db(const std::filesystem::path& path) {
  auto conn = base::sqlite::Connection::open(path);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().full());
  auto list = app_lib::schema::migrations();
  shell::SqlService trimmer{path.parent_path()};
  auto st = shell::apply_migrations(*conn, list);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().full());
  return std::move(*conn);
}

inline std::int64_t count(base::sqlite::Connection& db, const std::string& sql) {
  auto v = db.query_value(sql);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().full());
  if (!v || !v->has_value()) return -1;
  return std::get<std::int64_t>(**v);
}

inline std::string text(base::sqlite::Connection& db, const std::string& sql) {
  auto v = db.query_value(sql);
  if (!v || !v->has_value()) return "<none>";
  if (auto* s = std::get_if<std::string>(&**v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
  return "<null>";
}

}  // namespace test_support
