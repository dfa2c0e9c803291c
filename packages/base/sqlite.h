// A thin RAII layer over the SQLite C API.
//
// `Connection` owns one sqlite3 handle; `Statement` one prepared statement; `Transaction` rolls
// back unless committed. A `Connection` and its statements are used by one thread at a time.
// `Pool` hands out connections to any thread (thread-safe); every pooled connection has foreign
// keys and secure deletion on, a busy time-out and WAL journaling. Parameters are always bound,
// never spliced into SQL text.
//
// Durability: a writable connection keeps a transaction's pages in memory until it commits
// (no spills into the log mid-transaction) and copies the log into the database with FULL
// checkpoints under the writer lock instead of SQLite's passive ones (see sqlite.cpp for the
// SQLite faults each avoids). A large transaction therefore costs memory in proportion to the
// pages it changes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace base::sqlite {

// A value to bind: NULL, integer, real or text.
struct Param {
  std::variant<std::nullptr_t, std::int64_t, double, std::string_view> value;

  Param(std::nullptr_t) : value(nullptr) {}
  Param(std::nullopt_t) : value(nullptr) {}
  Param(int v) : value(static_cast<std::int64_t>(v)) {}
  Param(long v) : value(static_cast<std::int64_t>(v)) {}
  Param(long long v) : value(static_cast<std::int64_t>(v)) {}
  Param(unsigned v) : value(static_cast<std::int64_t>(v)) {}
  Param(bool v) : value(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Param(double v) : value(v) {}
  Param(const char* v) : value(std::string_view(v)) {}
  Param(std::string_view v) : value(v) {}
  Param(const std::string& v) : value(std::string_view(v)) {}
  Param(const std::optional<std::string>& v) : value(nullptr) {
    if (v) value = std::string_view(*v);
  }
};

// A column value read from a row.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameters 1..n in order (after a reset).
  Status bind_all(std::initializer_list<Param> params);
  Status bind(int index, const Param& param);

  // Steps once: true when a row is available, false when done.
  Result<bool> step();
  Status reset();

  int column_count() const;
  bool column_is_null(int i) const;
  std::int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;  // NULL reads as ""
  std::optional<std::string> column_optional_text(int i) const;
  Value column_value(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

using Row = std::vector<Value>;

struct OpenOptions {
  bool read_only = false;
  bool create = true;
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
  bool wal = true;
};

class Connection;

// A statement borrowed from a connection's cache, reset and unbound; it goes back (reset again,
// so that it holds no read snapshot or lock) when this value ends. Must not outlive its connection.
class CachedStatement : public Statement {
 public:
  CachedStatement(Connection* owner, std::string sql, Statement stmt)
      : Statement(std::move(stmt)), owner_(owner), sql_(std::move(sql)) {}
  CachedStatement(CachedStatement&& other) noexcept
      : Statement(std::move(other)), owner_(other.owner_), sql_(std::move(other.sql_)) {
    other.owner_ = nullptr;
  }
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

 private:
  Connection* owner_;
  std::string sql_;
};

class Connection {
 public:
  // Prepared statements kept per connection, the least recently used dropped first.
  static constexpr std::size_t kCachedStatements = 48;

  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens a file by plain path (no URI parsing).
  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});

  // Runs one or more statements without parameters (schema, pragmas).
  Status exec_script(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  // The statement of `sql` from this connection's cache, prepared on first use. A statement a
  // borrower still holds is not handed out again: a nested use of the same text gets its own.
  Result<CachedStatement> cached(std::string_view sql);

  // Runs one statement with parameters (cached); answers the number of rows changed.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});

  // Runs one statement (cached) and reads all its rows.
  Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<Param> params = {});

  // Reads the first column of the first row, if any (cached).
  Result<std::optional<Value>> query_value(std::string_view sql, std::initializer_list<Param> params = {});

  // Copies every frame of the write-ahead log into the database file and empties the log, so
  // that older page images (text that was just sealed) leave it. Waits for readers up to the
  // busy time-out; fails when one still holds an older snapshot.
  Status checkpoint_truncate();

  std::int64_t changes() const;
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class CachedStatement;
  void give_back(std::string sql, Statement stmt);

  sqlite3* db_ = nullptr;
  // Idle statements by SQL text, the most recently used last.
  std::vector<std::pair<std::string, Statement>> cache_;
};

// BEGIN IMMEDIATE on construction (through `begin`), ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

class Pool;

// A connection borrowed from a pool; returned when this value is destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30000};
  OpenOptions open;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static Result<std::shared_ptr<Pool>> open(std::filesystem::path path, PoolOptions options = {});

  // Borrows a connection, opening one when fewer than the maximum exist; waits otherwise.
  Result<PooledConnection> acquire();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class PooledConnection;
  Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(options) {}
  void release(std::unique_ptr<Connection> conn);

  std::filesystem::path path_;
  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_count_ = 0;
};

}  // namespace base::sqlite
