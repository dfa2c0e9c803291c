#include "base/sqlite.h"

#include <cstdint>
#include <utility>

namespace base::sqlite {
namespace {

std::string db_message(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// The log is copied into the database once it holds this many frames (SQLite's own default).
constexpr int kCheckpointFrames = 1000;

// Runs after every commit in place of SQLite's automatic checkpoint. That one is PASSIVE: it
// reads the log's header without the writer lock, and in the SQLite we ship on (before 3.51.3)
// a connection that restarts the log at that moment can make a later checkpoint skip frames,
// losing committed transactions. A FULL checkpoint holds the writer lock from before it reads
// the header, so no commit of another connection can overlap it. It waits for readers of older
// snapshots only briefly (it copies what they allow meanwhile, as a passive one would); when
// they outlast that, the next commit tries again. `busy_ms` is the connection's own busy time-out.
constexpr int kCheckpointWaitMs = 250;

int checkpoint_when_large(void* busy_ms, sqlite3* db, const char* name, int frames) {
  if (frames < kCheckpointFrames) return SQLITE_OK;
  sqlite3_busy_timeout(db, kCheckpointWaitMs);
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(reinterpret_cast<std::intptr_t>(busy_ms)));
  return SQLITE_OK;
}

}  // namespace

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, const Param& param) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(param.value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&param.value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&param.value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    auto text = std::get<std::string_view>(param.value);
    rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return fail(db_message(db_, rc));
  return {};
}

Status Statement::bind_all(std::initializer_list<Param> params) {
  int index = 1;
  for (const auto& p : params) {
    if (auto st = bind(index++, p); !st) return st;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_message(db_, rc));
}

Status Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::optional<std::string> Statement::column_optional_text(int i) const {
  if (column_is_null(i)) return std::nullopt;
  return column_text(i);
}

Value Statement::column_value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return column_int64(i);
    case SQLITE_FLOAT: return column_double(i);
    default: return column_text(i);
  }
}

CachedStatement::~CachedStatement() {
  if (owner_ && raw()) owner_->give_back(std::move(sql_), std::move(static_cast<Statement&>(*this)));
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  cache_.clear();  // statements are finalised before their connection closes
  if (db_) sqlite3_close_v2(db_);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->first != sql) continue;
    auto entry = std::move(*it);
    cache_.erase(std::next(it).base());
    return CachedStatement(this, std::move(entry.first), std::move(entry.second));
  }
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  return CachedStatement(this, std::string(sql), std::move(*stmt));
}

void Connection::give_back(std::string sql, Statement stmt) {
  // Reset at once: a statement left part-way through its rows would keep its read snapshot.
  (void)stmt.reset();
  if (!db_) return;
  if (cache_.size() >= kCachedStatements) cache_.erase(cache_.begin());
  cache_.emplace_back(std::move(sql), std::move(stmt));
}

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  // This SQLite reads names that begin with "file:" as URIs; "./" keeps such a name a plain path.
  std::string name = path.string();
  if (name.starts_with("file:")) name.insert(0, "./");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  Connection conn(db);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return fail("unable to open database file " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  if (options.foreign_keys) {
    if (auto st = conn.exec_script("PRAGMA foreign_keys = ON;"); !st) return fail(st.error());
  }
  // Deleted or overwritten content is zeroed in the file, not left in free pages: a note that
  // was just sealed must not linger in the clear.
  if (auto st = conn.exec_script("PRAGMA secure_delete = ON;"); !st) return fail(st.error());
  if (options.wal && !options.read_only) {
    if (auto st = conn.exec_script("PRAGMA journal_mode = WAL;"); !st) return fail(st.error());
  }
  if (!options.read_only) {
    // A transaction's pages stay in memory until it commits. When they spill into the log
    // early, the SQLite we ship on (3.40) can write a transaction that a crash then loses whole,
    // with every later one: a ROLLBACK TO (or a failed statement) after a page was written to
    // the log twice leaves it rewriting checksums from a frame past the end. Without spills the
    // log only ever receives whole transactions at their commit.
    if (auto st = conn.exec_script("PRAGMA cache_spill = OFF;"); !st) return fail(st.error());
    sqlite3_wal_hook(db, &checkpoint_when_large,
                     reinterpret_cast<void*>(static_cast<std::intptr_t>(options.busy_timeout.count())));
  }
  return conn;
}

Status Connection::exec_script(std::string_view sql) {
  std::string owned(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(message);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(db_message(db_, rc));
  return Statement(db_, stmt);
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all(params); !st) return fail(st.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  return changes();
}

Result<std::vector<Row>> Connection::query(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all(params); !st) return fail(st.error());
  std::vector<Row> rows;
  while (true) {
    auto has = stmt->step();
    if (!has) return fail(has.error());
    if (!*has) break;
    Row row;
    row.reserve(static_cast<std::size_t>(stmt->column_count()));
    for (int i = 0; i < stmt->column_count(); ++i) row.push_back(stmt->column_value(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<Value>> Connection::query_value(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all(params); !st) return fail(st.error());
  auto has = stmt->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<Value>();
  return std::optional<Value>(stmt->column_value(0));
}

Status Connection::checkpoint_truncate() {
  int log_frames = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  if (rc != SQLITE_OK) return fail("WAL checkpoint failed: " + db_message(db_, rc));
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto st = conn.exec_script("BEGIN IMMEDIATE"); !st) return fail(st.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec_script("ROLLBACK");
}

Status Transaction::commit() {
  if (!conn_) return fail("transaction already finished");
  auto st = conn_->exec_script("COMMIT");
  if (!st) return st;
  conn_ = nullptr;
  return {};
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

Result<std::shared_ptr<Pool>> Pool::open(std::filesystem::path path, PoolOptions options) {
  auto pool = std::shared_ptr<Pool>(new Pool(std::move(path), options));
  // Open one connection at once so that a bad path fails here, not at first use.
  auto first = Connection::open(pool->path_, pool->options_.open);
  if (!first) return fail(first.error());
  pool->idle_.push_back(std::make_unique<Connection>(std::move(*first)));
  pool->open_count_ = 1;
  return pool;
}

Result<PooledConnection> Pool::acquire() {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  while (idle_.empty() && open_count_ >= options_.max_connections) {
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
      return fail("pool timed out while waiting for an open connection");
    }
  }
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return PooledConnection(shared_from_this(), std::move(conn));
  }
  ++open_count_;
  lock.unlock();
  auto conn = Connection::open(path_, options_.open);
  if (!conn) {
    std::lock_guard relock(mutex_);
    --open_count_;
    available_.notify_one();
    return fail(conn.error());
  }
  return PooledConnection(shared_from_this(), std::make_unique<Connection>(std::move(*conn)));
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mutex_);
  // A connection left inside a transaction (a failed commit path) is rolled back before reuse.
  if (conn->raw() && !sqlite3_get_autocommit(conn->raw())) (void)conn->exec_script("ROLLBACK");
  idle_.push_back(std::move(conn));
  available_.notify_one();
}

}  // namespace base::sqlite
