// Small helpers shared by the tests: waiting on a condition, temporary folders and migrated databases.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sqlite.h"
#include "lib/schema.h"
#include "shell/sql_service.h"

namespace test_support {

// Polls `done` every 20 ms until it holds or `limit` has passed; answers whether it held. The
// default is generous: a sanitizer build on a loaded machine may be many times slower.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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

// Collects every log record (whatever its level) for the life of the value.
class LogCapture {
 public:
  LogCapture() {
    base::log::set_observer([this](const base::log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { base::log::set_observer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<base::log::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Records of this level whose message contains / equals `text`.
  int count_containing(base::log::Level level, const std::string& text) {
    int n = 0;
    for (const auto& r : records()) n += r.level == level && r.message.find(text) != std::string::npos;
    return n;
  }
  int count(base::log::Level level, const std::string& text) {
    int n = 0;
    for (const auto& r : records()) n += r.level == level && r.message == text;
    return n;
  }
  // Waits, polling, until a record of this level contains `text`; false after `limit`.
  bool wait_containing(base::log::Level level, const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until([&] { return count_containing(level, text) > 0; }, limit);
  }
  bool any_containing(const std::string& text) {
    for (const auto& r : records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<base::log::Record> records_;
};

}  // namespace test_support
