/*
 * Keeps accounts, devices, pairings and records in PostgreSQL. An operation borrows a connection
 * from a bounded pool, does its work there, in a transaction when it takes several statements, and
 * hands the connection back when the lease ends; a broken connection is replaced and the work
 * tried once more. A push locks its account row, writes rows with rising cursors and sends a
 * notice in the same transaction. A separate thread holds its own listening connection and passes
 * those notices to the registered handler. Startup creates the schema, then listens, before the
 * store is handed out.
 */
#include "store/pg_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/uuid.h"
#include "secrets.h"

namespace sync_server::store {
namespace {

using base::fail;
using base::Result;
using base::Status;

// The name must stay lower case: LISTEN takes it as an unquoted identifier and folds it, while
// pg_notify uses the text exactly as given.
constexpr const char* kChannel = "morvik_sync_records";
// Any fixed number: serialises schema creation between instances starting together.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7305601)";
// The advisory lock belongs to the session, not to a transaction, so it has to be released
// explicitly before the connection goes into the pool.
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7305601)";

// Run at each start, so each statement must tolerate finding its work done. Sent as one string,
// the script is one implicit transaction, and a failure leaves nothing half made. One sequence
// feeds the cursors of all accounts, so an account's cursors rise but may have gaps. In the
// migration a deleted record with a 36-byte id, a 4-byte type, a 10-byte version and no ciphertext
// counts 36 + 4 + 10 + 0 + 128 = 178 bytes.
constexpr const char* kSchema = R"sql(
CREATE SEQUENCE IF NOT EXISTS record_cursor;
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  recovery_hash TEXT NOT NULL UNIQUE,
  wrapped_key TEXT NOT NULL,
  created_at BIGINT NOT NULL DEFAULT extract(epoch FROM now())::bigint
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  revoked BOOLEAN NOT NULL DEFAULT false,
  created_at BIGINT NOT NULL DEFAULT extract(epoch FROM now())::bigint
);
CREATE TABLE IF NOT EXISTS pairings (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  verifier_hash TEXT NOT NULL,
  payload TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  claimed BOOLEAN NOT NULL DEFAULT false,
  claimed_by TEXT
);
CREATE INDEX IF NOT EXISTS pairings_by_account ON pairings(account_id, expires_at);
CREATE TABLE IF NOT EXISTS records (
  account_id TEXT NOT NULL,
  record_type TEXT NOT NULL,
  record_id TEXT NOT NULL,
  version TEXT COLLATE "C" NOT NULL,
  deleted BOOLEAN NOT NULL,
  ciphertext TEXT,
  cursor BIGINT NOT NULL UNIQUE,
  PRIMARY KEY (account_id, record_type, record_id)
);
CREATE INDEX IF NOT EXISTS records_by_cursor ON records(account_id, cursor);
DO $$
BEGIN
  -- Stores made before accounts counted every stored byte and their records get the columns,
  -- filled from their records (the 128 is kRecordOverheadBytes).
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                 WHERE table_schema = current_schema() AND table_name = 'accounts'
                   AND column_name = 'stored_records') THEN
    ALTER TABLE accounts ADD COLUMN IF NOT EXISTS stored_bytes BIGINT NOT NULL DEFAULT 0;
    ALTER TABLE accounts ADD COLUMN stored_records BIGINT NOT NULL DEFAULT 0;
    UPDATE accounts SET
      stored_bytes = (SELECT coalesce(sum(octet_length(record_id) + octet_length(record_type) +
                                          octet_length(version) + coalesce(octet_length(ciphertext), 0) + 128), 0)
                      FROM records WHERE records.account_id = accounts.id),
      stored_records = (SELECT count(*) FROM records WHERE records.account_id = accounts.id);
  END IF;
END
$$;
)sql";
static_assert(kRecordOverheadBytes == 128, "the migration above counts the same overhead");

// Owns one libpq result and clears it once; moving empties the source so that its destructor does
// nothing. Rows and columns count from 0, and the caller checks rows() before reading.
struct PgResult {
  PGresult* res = nullptr;
  explicit PgResult(PGresult* r) : res(r) {}
  PgResult(PgResult&& o) noexcept : res(o.res) { o.res = nullptr; }
  PgResult(const PgResult&) = delete;
  ~PgResult() {
    if (res) PQclear(res);
  }
  int rows() const { return PQntuples(res); }
  bool null(int row, int col) const { return PQgetisnull(res, row, col) != 0; }
  // Copies the value out, so the text stays valid after the result is cleared. A NULL reads as
  // empty text; callers that must tell the two apart ask null() first.
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(res, row, col), PQgetlength(res, row, col));
  }
  // Values arrive as decimal text. A NULL has length 0, so nothing is parsed and the answer is 0.
  std::int64_t i64(int row, int col) const {
    std::int64_t v = 0;
    const char* s = PQgetvalue(res, row, col);
    std::from_chars(s, s + PQgetlength(res, row, col), v);
    return v;
  }
  // In text format PostgreSQL writes booleans as t or f.
  bool boolean(int row, int col) const { return PQgetvalue(res, row, col)[0] == 't'; }
};

// A parameter as libpq wants it: text or NULL.
struct Arg {
  // Holds its own copy of the text, with nullopt standing for SQL NULL.
  std::optional<std::string> text;
  Arg(std::string_view v) : text(std::string(v)) {}
  Arg(const std::string& v) : text(v) {}
  // Needed beside the string_view constructor: without it a string literal would convert to bool,
  // a standard conversion that wins over a user-defined one, and be sent as true.
  Arg(const char* v) : text(std::string(v)) {}
  Arg(std::int64_t v) : text(std::to_string(v)) {}
  Arg(int v) : text(std::to_string(v)) {}
  Arg(bool v) : text(v ? "true" : "false") {}
  Arg(const std::optional<std::string>& v) : text(v) {}
};

std::string pq_error(PGconn* conn) {
  std::string text = PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The result of a statement, or the error it ended in.
Result<PgResult> checked(PGconn* conn, PgResult res) {
  // COMMAND_OK is success without rows, TUPLES_OK success with a row set, even an empty one. A
  // null result, which libpq returns when it could not send or ran out of memory, reads as a fatal
  // error with no message of its own, and the connection's message is used then.
  const auto status = PQresultStatus(res.res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string text = PQresultErrorMessage(res.res);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return fail("postgresql: " + (text.empty() ? pq_error(conn) : text));
  }
  return res;
}

// Runs `query` with parameters given as texts (nullptr: NULL), which must outlive the call.
Result<PgResult> run_texts(PGconn* conn, const char* query, const std::vector<const char*>& values) {
  // Passing no parameter types leaves the server to infer them from the query, which is why
  // numbers and booleans can travel as text. The last 0 asks for text results, the form PgResult
  // reads.
  return checked(conn, PgResult(PQexecParams(conn, query, static_cast<int>(values.size()), nullptr, values.data(),
                                             nullptr, nullptr, 0)));
}

// The pointers lead into the texts held by `args`, so the result is good only while that list
// lives: call this within the full expression that uses it, as run and run_prepared do.
std::vector<const char*> texts_of(std::initializer_list<Arg> args) {
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& a : args) values.push_back(a.text ? a.text->c_str() : nullptr);
  return values;
}

Result<PgResult> run(PGconn* conn, const char* query, std::initializer_list<Arg> args = {}) {
  return run_texts(conn, query, texts_of(args));
}

// Statements a connection keeps prepared at most; past them, a statement of another shape (a
// push of another length) is parsed and planned each time, as any other.
constexpr std::size_t kPreparedPerConnection = 64;

// A statement the store runs often: parsed and planned once per connection.
struct Prepared {
  // The name identifies the statement on a connection, so two different queries must not share
  // one; the second would silently run the first one's text.
  std::string name;
  std::string query;
};

// An account without records gives 0 instead of NULL, so its newest cursor lies below any cursor
// the sequence hands out.
const Prepared kNewest{"newest", "SELECT coalesce(max(cursor), 0) FROM records WHERE account_id = $1"};

// Records per statement of a push: their parameters stay far below libpq's 65,535.
constexpr std::size_t kRowsPerStatement = 1000;

// "($2,$3),($4,$5),..." for `rows` rows of `columns` parameters each, numbered from `first`.
std::string placeholders(std::size_t rows, std::size_t columns, std::size_t first) {
  std::string out;
  std::size_t n = first;
  for (std::size_t r = 0; r < rows; ++r) {
    out += r ? ",(" : "(";
    for (std::size_t c = 0; c < columns; ++c) {
      if (c) out += ',';
      out += '$';
      out += std::to_string(n++);
    }
    out += ')';
  }
  return out;
}

// Declared ahead because Lease points to the store; Lease's destructor calls into it and so is
// defined after the full class.
class PgStore;

// A connection borrowed from the store's pool; broken connections are dropped, not returned.
class Lease {
 public:
  Lease(PgStore* store, PGconn* conn) : store_(store), conn_(conn) {}
  // The source loses its connection, so one connection is given back once however often the lease
  // moves.
  Lease(Lease&& o) noexcept : store_(o.store_), conn_(o.conn_) { o.conn_ = nullptr; }
  Lease(const Lease&) = delete;
  ~Lease();
  PGconn* get() const { return conn_; }

 private:
  PgStore* store_;
  PGconn* conn_;
};

// ROLLBACK unless committed.
class Tx {
 public:
  // The caller must hold the connection for longer than the Tx, since the destructor still talks
  // over it.
  static Result<Tx> begin(PGconn* conn) {
    auto r = run(conn, "BEGIN");
    if (!r) return fail(r.error());
    return Tx(conn);
  }
  Tx(Tx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Tx(const Tx&) = delete;
  ~Tx() {
    // Runs on each early return. In with_connection the lease outlives the work and its Tx, so the
    // rollback comes before give_back looks at the transaction state.
    if (conn_) PQclear(PQexec(conn_, "ROLLBACK"));
  }
  // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error, so callers
  // must return at the first failed statement and not come here.
  Status commit() {
    auto r = run(conn_, "COMMIT");
    // Cleared whether or not COMMIT succeeded: the attempt ends this object's part, and the
    // destructor must not send a ROLLBACK after it.
    conn_ = nullptr;
    if (!r) return fail(r.error());
    return {};
  }

 private:
  explicit Tx(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
};

class PgStore final : public Store {
 public:
  // At least one connection is allowed, so a setting of 0 or less still leaves acquire able to
  // open one.
  PgStore(std::string conninfo, const StoreOptions& options)
      : conninfo_(std::move(conninfo)), max_connections_(static_cast<std::size_t>(std::max(1, options.connections))) {}
  // Works after an explicit close as well: the second pass finds no thread to join and no idle
  // connection to end.
  ~PgStore() override { close(); }

  Result<PGconn*> connect() {
    // A database that is down or unreachable must not hold a caller for long; a connect_timeout
    // in the URI itself wins over this one.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    // The order matters: the 1 passed below makes libpq expand dbname as a connection string, and
    // later settings replace earlier ones, so the timeout has to come first for the URI to
    // override it.
    const char* values[] = {"10", conninfo_.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
      // The message lives inside the connection object, so it is copied before PQfinish. A failed
      // attempt still returns an object that has to be finished.
      std::string text = pq_error(conn);
      PQfinish(conn);
      return fail("cannot connect to postgresql: " + text);
    }
    // Keep server notices (e.g. "relation already exists") off our standard error.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return conn;
  }

  // Call once, before the store is shared. On failure the lease still returns or drops its
  // connection, and no listener thread has been started.
  Status init() {
    auto conn = connect();
    if (!conn) return fail(conn.error());
    {
      // Counted like any other: it joins the pool when it is given back.
      std::lock_guard lock(mutex_);
      ++open_;
    }
    Lease lease(this, *conn);
    if (auto locked = run(*conn, kSchemaLock); !locked) return fail(locked.error());
    // PQexec rather than run: the parameterised call behind run accepts a single statement, and
    // the schema is many.
    PgResult schema(PQexec(*conn, kSchema));
    const bool ok = PQresultStatus(schema.res) == PGRES_COMMAND_OK;
    // Copied now because the unlock below replaces the connection's error message.
    std::string text = ok ? "" : pq_error(*conn);
    run(*conn, kSchemaUnlock);
    if (!ok) return fail("postgresql schema: " + text);
    // LISTEN before `open` returns, so that no push made after it goes unheard.
    auto listening = listen_connection();
    if (!listening) return fail(listening.error());
    // From here the thread owns the listening connection and finishes it itself.
    listener_ = std::thread([this, conn = *listening] { listen_loop(conn); });
    return {};
  }

  // Hands out an idle connection that still looks alive, or opens one while fewer than
  // max_connections_ exist, or waits up to 30 seconds for either to become possible. The deadline
  // is set once, so repeated wake-ups do not extend the wait.
  Result<Lease> acquire() {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      while (!closed_ && idle_.empty() && open_ >= max_connections_) {
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout) {
          return fail("postgresql: timed out waiting for a connection");
        }
      }
      if (closed_) return fail("store is closed");
      if (idle_.empty()) break;
      // Taken from the back, so the connection used last is reused first.
      PGconn* conn = idle_.back();
      idle_.pop_back();
      if (still_open(conn)) return Lease(this, conn);
      // The database ended it while it was idle (restart, crash, pg_terminate_backend).
      finish(conn);
      // Dropping a dead connection frees its slot. The loop then tries the next idle one, and when
      // none is left the slot allows a new connection to be opened.
      --open_;
    }
    // The slot is taken before the mutex is released, since connecting can take seconds and must
    // not block other callers. With a maximum of 4 and 3 open, a second caller arriving meanwhile
    // sees 4 and waits instead of opening a fifth.
    ++open_;
    lock.unlock();
    auto conn = connect();
    if (!conn) {
      std::lock_guard again(mutex_);
      // The reserved slot is returned and one waiter is woken to use it; otherwise each failed
      // connect would shrink the pool for good.
      --open_;
      available_.notify_one();
      return fail(conn.error());
    }
    return Lease(this, *conn);
  }

  // An idle connection has nothing to read: when it has, the server has sent its farewell
  // (FATAL: terminating connection) or closed the socket. Costs no round trip.
  static bool still_open(PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_OK) return false;
    pollfd fd{PQsocket(conn), POLLIN, 0};
    // The timeout of 0 makes this a glance: 0 means nothing to read and no hang-up. Any other
    // answer, an error included, counts as not open.
    return ::poll(&fd, 1, 0) == 0;
  }

  // Runs `work` on a pooled connection, once more on a fresh one when the connection turned out
  // to be broken (the database ended it between our check and the statement). Every operation
  // is one transaction, rolled back by the broken connection; only a commit whose answer was
  // lost may have gone through, and then the second run finds its records stored (stale).
  template <class F>
  auto with_connection(F work) -> decltype(work(std::declval<PGconn*>())) {
    // `work` may run twice, so it must build its result afresh and leave its captured inputs as
    // they were. The first lease ends with its loop pass, before the second acquire, so a retry
    // does not hold two connections.
    for (int attempt = 0;; ++attempt) {
      auto lease = acquire();
      if (!lease) return fail(lease.error());
      auto result = work(lease->get());
      // An error on a connection that is still open, such as a broken constraint, is returned at
      // once, as running it again would most likely fail the same way. An empty optional inside a
      // successful result counts as success.
      if (result || attempt == 1 || still_open(lease->get())) return result;
    }
  }

  // Runs the statement `name` on `c`, preparing it there first (from `make_query`) if it is not
  // yet; its text is made only then.
  Result<PgResult> run_prepared(PGconn* c, const std::string& name, const std::function<std::string()>& make_query,
                                const std::vector<const char*>& values) {
    // The lock covers only the lookup, not the round trips below. That suffices because a
    // connection is lent to one caller at a time, so nobody else prepares on it in between.
    bool known = false;
    bool room = false;
    {
      std::lock_guard lock(prepared_mutex_);
      const auto& names = prepared_[c];
      known = names.contains(name);
      room = names.size() < kPreparedPerConnection;
    }
    if (!known && !room) return run_texts(c, make_query().c_str(), values);
    if (!known) {
      auto made = checked(
          c, PgResult(PQprepare(c, name.c_str(), make_query().c_str(), static_cast<int>(values.size()), nullptr)));
      if (!made) return fail(made.error());
      std::lock_guard lock(prepared_mutex_);
      // Noted only after the server accepted it. A prepared statement outlives a rollback of the
      // transaction it was made in, so the entry stays true even if the caller's work is undone.
      prepared_[c].insert(name);
    }
    return checked(c, PgResult(PQexecPrepared(c, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                              nullptr, 0)));
  }

  Result<PgResult> run_prepared(PGconn* c, const Prepared& statement, std::initializer_list<Arg> args) {
    return run_prepared(
        c, statement.name, [&] { return statement.query; }, texts_of(args));
  }

  // Ends a pooled connection, and forgets what was prepared on it before its address is reused.
  void finish(PGconn* conn) {
    {
      // Taken while mutex_ is held by each caller here, which sets the lock order noted at the
      // field.
      std::lock_guard lock(prepared_mutex_);
      prepared_.erase(conn);
    }
    PQfinish(conn);
  }

  void give_back(PGconn* conn) {
    std::lock_guard lock(mutex_);
    // Only a healthy connection outside any transaction goes back. One left in a transaction would
    // carry its locks and state to the next borrower, so it is ended instead.
    if (closed_ || PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) {
      finish(conn);
      --open_;
    } else {
      idle_.push_back(conn);
    }
    // Sent in both cases: a waiter can take the returned connection or fill the slot that was
    // freed.
    available_.notify_one();
  }

  // Creates the account with its first device in one transaction, so neither exists without the
  // other. Gives nullopt when the recovery hash already belongs to an account.
  Result<std::optional<Device>> create_account(std::string_view device_name, std::string_view recovery_hash,
                                               std::string_view wrapped_key, std::string_view token_hash) override {
    return with_connection([&](PGconn* c) -> Result<std::optional<Device>> {
      auto tx = Tx::begin(c);
      if (!tx) return fail(tx.error());
      Device device{base::uuid::v7(), base::uuid::v7()};
      auto inserted = run(c,
                          "INSERT INTO accounts (id, recovery_hash, wrapped_key) VALUES ($1, $2, $3) "
                          "ON CONFLICT (recovery_hash) DO NOTHING",
                          {device.account_id, recovery_hash, wrapped_key});
      if (!inserted) return fail(inserted.error());
      // PQcmdTuples gives the number of affected rows as text; "0" means the conflict clause
      // skipped the insert. Leaving here rolls back, and no device is added.
      if (std::string_view(PQcmdTuples(inserted->res)) == "0") return std::optional<Device>();
      if (auto added = add_device(c, device, device_name, token_hash); !added) return fail(added.error());
      if (auto done = tx->commit(); !done) return fail(done.error());
      return std::optional<Device>(std::move(device));
    });
  }

  // Adds another device to the account that has this recovery hash and returns the account's
  // wrapped key. The account's existing devices are left as they are. An unknown hash gives
  // nullopt and writes nothing.
  Result<std::optional<Recovered>> recover(std::string_view recovery_hash, std::string_view device_name,
                                           std::string_view token_hash) override {
    return with_connection([&](PGconn* c) -> Result<std::optional<Recovered>> {
      auto tx = Tx::begin(c);
      if (!tx) return fail(tx.error());
      auto rows =
          run(c, "SELECT id, recovery_hash, wrapped_key FROM accounts WHERE recovery_hash = $1", {recovery_hash});
      if (!rows) return fail(rows.error());
      // The row found by the index is compared once more in constant time; a mismatch is treated
      // like a missing row.
      if (rows->rows() == 0 || !secrets::same_digest(rows->text(0, 1), recovery_hash)) {
        return std::optional<Recovered>();
      }
      Recovered out{rows->text(0, 0), base::uuid::v7(), rows->text(0, 2)};
      if (auto added = add_device(c, {out.account_id, out.device_id}, device_name, token_hash); !added) {
        return fail(added.error());
      }
      if (auto done = tx->commit(); !done) return fail(done.error());
      return std::optional<Recovered>(std::move(out));
    });
  }

  // Looks the device up afresh on each call and caches no answer, so a revocation takes effect
  // with the first call after it is committed.
  Result<std::optional<Device>> authenticate(std::string_view token_hash) override {
    return with_connection([&](PGconn* c) -> Result<std::optional<Device>> {
      // Built once for the process, while each connection still prepares it for itself on first
      // use.
      static const Prepared kAuthenticate{
          "authenticate", "SELECT account_id, id, token_hash FROM devices WHERE token_hash = $1 AND NOT revoked"};
      auto rows = run_prepared(c, kAuthenticate, {token_hash});
      if (!rows) return fail(rows.error());
      if (rows->rows() == 0 || !secrets::same_digest(rows->text(0, 2), token_hash)) return std::optional<Device>();
      return std::optional<Device>(Device{rows->text(0, 0), rows->text(0, 1)});
    });
  }

  // A single statement that commits by itself. Revoking twice, or naming an unknown device,
  // changes nothing more and still reports success.
  Status revoke_device(std::string_view device_id) override {
    return with_connection([&](PGconn* c) -> Status {
      auto r = run(c, "UPDATE devices SET revoked = true WHERE id = $1", {device_id});
      if (!r) return fail(r.error());
      return {};
    });
  }

  Result<PairingCreate> create_pairing(const NewPairing& pairing, std::int64_t now, int max_open) override {
    return with_connection([&](PGconn* c) -> Result<PairingCreate> {
      auto tx = Tx::begin(c);
      if (!tx) return fail(tx.error());
      // The account row's lock makes the count and the insert one step against other instances.
      auto account = run(c, "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", {pairing.account_id});
      if (!account) return fail(account.error());
      // Expired pairings of all accounts are removed, not just this one's, which also frees their
      // ids. The bound matches the count below: a pairing with expires_at equal to `now` has
      // expired.
      if (auto pruned = run(c, "DELETE FROM pairings WHERE expires_at <= $1", {now}); !pruned) {
        return fail(pruned.error());
      }
      auto open = run(c, "SELECT count(*) FROM pairings WHERE account_id = $1 AND NOT claimed AND expires_at > $2",
                      {pairing.account_id, now});
      if (!open) return fail(open.error());
      // With max_open 5, four open pairings let a fifth in and five refuse a sixth. Leaving
      // without a commit also undoes the deletion above, which a later successful call repeats.
      if (open->i64(0, 0) >= max_open) return PairingCreate::too_many_open;
      auto inserted =
          run(c,
              "INSERT INTO pairings (id, account_id, verifier_hash, payload, expires_at) "
              "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) DO NOTHING",
              {pairing.pairing_id, pairing.account_id, pairing.verifier_hash, pairing.payload, pairing.expires_at});
      if (!inserted) return fail(inserted.error());
      // The id is unique across accounts, so a pairing of another account, or one already claimed
      // but not yet expired, also takes it.
      if (std::string_view(PQcmdTuples(inserted->res)) == "0") return PairingCreate::id_taken;
      if (auto done = tx->commit(); !done) return fail(done.error());
      return PairingCreate::created;
    });
  }

  Result<std::optional<PairingClaimed>> claim_pairing(std::string_view pairing_id, std::string_view verifier_hash,
                                                      std::string_view device_name, std::string_view token_hash,
                                                      std::int64_t now) override {
    return with_connection([&](PGconn* c) -> Result<std::optional<PairingClaimed>> {
      auto tx = Tx::begin(c);
      if (!tx) return fail(tx.error());
      // FOR UPDATE lets one claim through: a second one for the same id waits for the first to
      // end, then has the conditions checked again and finds the pairing claimed.
      auto rows = run(c,
                      "SELECT account_id, verifier_hash, payload FROM pairings "
                      "WHERE id = $1 AND NOT claimed AND expires_at > $2 FOR UPDATE",
                      {pairing_id, now});
      if (!rows) return fail(rows.error());
      // An unknown, expired or claimed pairing and a wrong verifier all give the same nullopt. A
      // wrong verifier leaves the pairing open for another try.
      if (rows->rows() == 0 || !secrets::same_digest(rows->text(0, 1), verifier_hash)) {
        return std::optional<PairingClaimed>();
      }
      PairingClaimed out{rows->text(0, 0), base::uuid::v7(), rows->text(0, 2)};
      if (auto added = add_device(c, {out.account_id, out.device_id}, device_name, token_hash); !added) {
        return fail(added.error());
      }
      // Done in the same transaction as the new device, so a failure in either leaves the pairing
      // claimable. The name stored here is what pairing_status later reports.
      auto claimed =
          run(c, "UPDATE pairings SET claimed = true, claimed_by = $1 WHERE id = $2", {device_name, pairing_id});
      if (!claimed) return fail(claimed.error());
      if (auto done = tx->commit(); !done) return fail(done.error());
      return std::optional<PairingClaimed>(std::move(out));
    });
  }

  // Answers only for the account that owns the pairing; another account's id looks like an unknown
  // one. A claimed pairing stays visible until it expires, and then gives nullopt as well.
  Result<std::optional<PairingState>> pairing_status(std::string_view account_id, std::string_view pairing_id,
                                                     std::int64_t now) override {
    return with_connection([&](PGconn* c) -> Result<std::optional<PairingState>> {
      auto rows = run(c,
                      "SELECT claimed, claimed_by, expires_at FROM pairings "
                      "WHERE id = $1 AND account_id = $2 AND expires_at > $3",
                      {pairing_id, account_id, now});
      if (!rows) return fail(rows.error());
      if (rows->rows() == 0) return std::optional<PairingState>();
      PairingState state;
      state.claimed = rows->boolean(0, 0);
      // claimed_by is NULL until the claim, so the device name stays unset while the pairing is
      // open.
      if (!rows->null(0, 1)) state.device_name = rows->text(0, 1);
      state.expires_at = rows->i64(0, 2);
      return std::optional<PairingState>(std::move(state));
    });
  }

  // Takes the account lock, reads what is stored, lets plan_push sort the records into writes,
  // accepted and stale, checks the quota, then writes, counts and notifies. All of it is one
  // transaction: a failure at any step leaves rows, counters and notices as they were. A push
  // without accepted records sends no notice.
  Result<PushResult> push(std::string_view account_id, const std::vector<Record>& records,
                          std::int64_t max_account_bytes, std::int64_t max_account_records) override {
    return with_connection([&](PGconn* c) -> Result<PushResult> {
      auto tx = Tx::begin(c);
      if (!tx) return fail(tx.error());
      // Serialises the account's pushes, so its cursors are handed out in commit order.
      static const Prepared kLock{"push_lock",
                                  "SELECT stored_bytes, stored_records FROM accounts WHERE id = $1 FOR UPDATE"};
      auto account = run_prepared(c, kLock, {account_id});
      if (!account) return fail(account.error());
      const std::int64_t before = account->rows() ? account->i64(0, 0) : 0;
      const std::int64_t count = account->rows() ? account->i64(0, 1) : 0;
      // The account's rows change only under that lock: what they hold now is what the push meets.
      auto stored = stored_rows(c, account_id, records);
      if (!stored) return fail(stored.error());
      PushPlan plan = plan_push(records, *stored);
      // Decided before the first write, and for the push as a whole: nothing of it is stored, and
      // the result carries just the over-quota mark with empty lists and cursor 0.
      if (over_quota(plan, before, count, max_account_bytes, max_account_records)) return PushResult{{}, {}, 0, true};
      if (auto written = write_rows(c, account_id, plan.writes); !written) return fail(written.error());
      // The counters move in the transaction that writes the rows, so they stay in step with them.
      // They are changed by difference, which avoids summing the account's records on each push.
      if (plan.growth != 0 || plan.added != 0) {
        static const Prepared kCount{
            "push_count",
            "UPDATE accounts SET stored_bytes = stored_bytes + $1, stored_records = stored_records + $2 WHERE id = $3"};
        auto counted = run_prepared(c, kCount, {plan.growth, plan.added, account_id});
        if (!counted) return fail(counted.error());
      }
      PushResult result{std::move(plan.accepted), std::move(plan.stale), 0, false};
      // Read after the writes, which this transaction already sees. If all records were stale, it
      // is the account's unchanged newest cursor.
      auto newest = run_prepared(c, kNewest, {account_id});
      if (!newest) return fail(newest.error());
      result.cursor = newest->i64(0, 0);
      if (!result.accepted.empty()) {
        // The form deliver takes apart at the first space: account a1 at cursor 57 gives "a1 57".
        // PostgreSQL sends the notice only when the transaction commits, so a listener that pulls
        // on hearing it finds the rows.
        const std::string notice = std::string(account_id) + " " + std::to_string(result.cursor);
        static const Prepared kNotify{"push_notify", "SELECT pg_notify($1, $2)"};
        if (auto sent = run_prepared(c, kNotify, {kChannel, notice}); !sent) return fail(sent.error());
      }
      if (auto done = tx->commit(); !done) return fail(done.error());
      return result;
    });
  }

  // The version and size of each of the push's records the account holds, a statement per
  // `kRowsPerStatement` records.
  Result<std::vector<StoredRecord>> stored_rows(PGconn* c, std::string_view account_id,
                                                const std::vector<Record>& records) {
    std::vector<StoredRecord> out;
    // A string_view need not end in a NUL, which libpq requires of text parameters; this copy
    // does, and it outlives the statements below.
    const std::string account(account_id);
    for (std::size_t from = 0; from < records.size(); from += kRowsPerStatement) {
      // A push of 2500 records is read in runs of 1000, 1000 and 500.
      const std::size_t rows = std::min(kRowsPerStatement, records.size() - from);
      // Parameter $1 is the account, so the pairs of type and id start at $2. The size is computed
      // as the schema's migration computes it; if the two differed, the account's byte count would
      // drift from its records.
      auto query = [rows] {
        return "SELECT r.record_type, r.record_id, r.version, octet_length(r.record_id) + "
               "octet_length(r.record_type) + octet_length(r.version) + coalesce(octet_length(r.ciphertext), 0) + " +
               std::to_string(kRecordOverheadBytes) + " FROM records r JOIN (VALUES " + placeholders(rows, 2, 2) +
               ") AS k(t, i) ON r.record_type = k.t AND r.record_id = k.i WHERE r.account_id = $1";
      };
      std::vector<const char*> values{account.c_str()};
      values.reserve(1 + 2 * rows);
      for (std::size_t k = from; k < from + rows; ++k) {
        values.push_back(records[k].record_type.c_str());
        values.push_back(records[k].record_id.c_str());
      }
      // The row count is part of the name because the text depends on it: runs of 2 and 3 records
      // are two statements.
      auto got = run_prepared(c, "push_stored_" + std::to_string(rows), query, values);
      if (!got) return fail(got.error());
      for (int row = 0; row < got->rows(); ++row) {
        // A record the account does not hold has no entry, so the result may be shorter than the
        // push.
        out.push_back({got->text(row, 0), got->text(row, 1), got->text(row, 2), got->i64(row, 3)});
      }
    }
    return out;
  }

  // Writes the plan's rows (one per record, as `plan_push` gives them), each with a new cursor
  // in push order.
  Status write_rows(PGconn* c, std::string_view account_id, const std::vector<const Record*>& writes) {
    const std::string account(account_id);
    for (std::size_t from = 0; from < writes.size(); from += kRowsPerStatement) {
      const std::size_t rows = std::min(kRowsPerStatement, writes.size() - from);
      // The rows are numbered and sorted by that number so that nextval is drawn in the order of
      // `writes`. A key appearing twice in one statement would make PostgreSQL reject it, hence
      // one row per record. The conflict clause overwrites without comparing versions, because the
      // plan has already dropped stale records. A full run uses 1 + 5 * 1000 = 5001 parameters.
      auto query = [rows] {
        return "INSERT INTO records (account_id, record_type, record_id, version, deleted, ciphertext, cursor) "
               "SELECT $1, k.t, k.i, k.v, k.d::boolean, k.c, nextval('record_cursor') "
               "FROM (SELECT *, row_number() OVER () AS n FROM (VALUES " +
               placeholders(rows, 5, 2) +
               ") AS v(t, i, v, d, c)) AS k ORDER BY k.n ON CONFLICT (account_id, record_type, record_id) "
               "DO UPDATE SET version = excluded.version, deleted = excluded.deleted, "
               "ciphertext = excluded.ciphertext, cursor = excluded.cursor";
      };
      std::vector<const char*> values{account.c_str()};
      values.reserve(1 + 5 * rows);
      for (std::size_t k = from; k < from + rows; ++k) {
        // The plan points at the caller's records, and the parameters point into their strings, so
        // nothing is copied and the push's records must stay unchanged until the statement has
        // run.
        const Record& r = *writes[k];
        values.push_back(r.record_type.c_str());
        values.push_back(r.record_id.c_str());
        values.push_back(r.version.c_str());
        values.push_back(r.deleted ? "true" : "false");
        // A record without ciphertext stores NULL, which counts 0 bytes towards its size.
        values.push_back(r.ciphertext ? r.ciphertext->c_str() : nullptr);
      }
      auto written = run_prepared(c, "push_write_" + std::to_string(rows), query, values);
      if (!written) return fail(written.error());
    }
    return {};
  }

  Result<std::int64_t> stored_bytes(std::string_view account_id) override {
    return with_connection([&](PGconn* c) -> Result<std::int64_t> {
      auto rows = run(c, "SELECT stored_bytes FROM accounts WHERE id = $1", {account_id});
      if (!rows) return fail(rows.error());
      // An account that does not exist reads as 0, not as an error; stored_records does the same.
      return rows->rows() ? rows->i64(0, 0) : 0;
    });
  }

  Result<std::int64_t> stored_records(std::string_view account_id) override {
    return with_connection([&](PGconn* c) -> Result<std::int64_t> {
      auto rows = run(c, "SELECT stored_records FROM accounts WHERE id = $1", {account_id});
      if (!rows) return fail(rows.error());
      return rows->rows() ? rows->i64(0, 0) : 0;
    });
  }

  // Returns the records after `since` in cursor order, cut by count and by ciphertext bytes. The
  // page's cursor is that of its last record, so the next pull continues right behind it; an empty
  // page repeats `since`.
  Result<PullPage> pull(std::string_view account_id, std::int64_t since, int limit, std::size_t max_bytes) override {
    return with_connection([&](PGconn* c) -> Result<PullPage> {
      static const Prepared kPull{"pull",
                                  "SELECT record_id, record_type, version, deleted, ciphertext, cursor FROM records "
                                  "WHERE account_id = $1 AND cursor > $2 ORDER BY cursor LIMIT $3"};
      // One row more than asked for shows whether anything follows. With limit 2 and cursors 5, 8
      // and 9, the page holds 5 and 8, its cursor is 8, and the third row only sets has_more.
      auto rows = run_prepared(c, kPull, {account_id, since, limit + 1});
      if (!rows) return fail(rows.error());
      PullPage page;
      page.cursor = since;
      std::size_t bytes = 0;
      for (int i = 0; i < rows->rows(); ++i) {
        const std::size_t size = rows->null(i, 4) ? 0 : static_cast<std::size_t>(PQgetlength(rows->res, i, 4));
        // The byte limit does not apply to the first record, so a page makes progress even when
        // that one is too large. With max_bytes 100 and sizes 150 and 10, the page holds the first
        // alone; with sizes 60 and 40 it holds both.
        if (i == limit || (!page.records.empty() && bytes + size > max_bytes)) {
          page.has_more = true;
          break;
        }
        bytes += size;
        Record r{rows->text(i, 0), rows->text(i, 1), rows->text(i, 2), rows->boolean(i, 3), std::nullopt};
        if (!rows->null(i, 4)) r.ciphertext = rows->text(i, 4);
        page.records.push_back(std::move(r));
        page.cursor = rows->i64(i, 5);
      }
      return page;
    });
  }

  // A call reads the request and writes the answer on its thread but holds a connection only
  // for its statements: twice as many threads as connections keep every connection at work.
  int useful_calls() const override { return 2 * static_cast<int>(max_connections_); }

  Result<std::int64_t> newest_cursor(std::string_view account_id) override {
    return with_connection([&](PGconn* c) -> Result<std::int64_t> {
      auto newest = run_prepared(c, kNewest, {account_id});
      if (!newest) return fail(newest.error());
      return newest->i64(0, 0);
    });
  }

  // Replaces the earlier handler. A delivery already under way works on its own copy and may still
  // finish with the old one.
  void set_notice_handler(NoticeHandler handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

  void close() override {
    // The thread is stopped first and joined without holding a mutex, since a delivery takes
    // handler_mutex_. Once it has ended no handler call can follow. Do not call close from the
    // handler: the thread would have to join itself.
    stopping_ = true;
    if (listener_.joinable()) listener_.join();
    {
      std::lock_guard lock(handler_mutex_);
      handler_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (PGconn* c : idle_) finish(c);
    // Connections still lent out remain counted; give_back sees closed_ and ends them as they
    // return.
    open_ -= idle_.size();
    idle_.clear();
    // Wakes all waiters in acquire, which then fail at once instead of sitting out their 30
    // seconds.
    available_.notify_all();
  }

 private:
  // Runs inside the caller's transaction. The account row must already exist there because of the
  // foreign key, so create_account inserts it first.
  Status add_device(PGconn* c, const Device& device, std::string_view name, std::string_view token_hash) {
    auto r = run(c, "INSERT INTO devices (id, account_id, name, token_hash) VALUES ($1, $2, $3, $4)",
                 {device.device_id, device.account_id, name, token_hash});
    if (!r) return fail(r.error());
    return {};
  }

  // Splits "a1 57" into account a1 and cursor 57. A payload without a space or without a number
  // behind it is dropped silently.
  void deliver(const char* payload) {
    std::string_view text(payload);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return;
    std::int64_t cursor = 0;
    auto digits = text.substr(space + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), cursor).ec != std::errc()) return;
    NoticeHandler handler;
    {
      std::lock_guard lock(handler_mutex_);
      // Copied so that the call below runs without the lock, and a handler may itself set another.
      // It runs on the listener thread, so a slow handler delays the notices behind it.
      handler = handler_;
    }
    if (handler) handler(std::string(text.substr(0, space)), cursor);
  }

  // This connection lies outside the pool and is not counted in open_, so the store can hold one
  // more connection than its maximum.
  Result<PGconn*> listen_connection() {
    auto made = connect();
    if (!made) return fail(made.error());
    if (auto listening = run(*made, (std::string("LISTEN ") + kChannel).c_str()); !listening) {
      PQfinish(*made);
      return fail(listening.error());
    }
    return *made;
  }

  // Holds the LISTEN connection, reconnecting after a failure, until `close`. Notices sent
  // while it reconnects are missed; the devices' own timers pull them a little later.
  void listen_loop(PGconn* conn) {
    while (!stopping_) {
      // A null connection means the last one failed. LISTEN belongs to the session, so the
      // replacement has to subscribe again, which listen_connection does.
      if (conn == nullptr) {
        auto made = listen_connection();
        if (!made) {
          // Waits about a second between attempts, in slices of 100 ms so that a stop is noticed
          // quickly.
          for (int i = 0; i < 10 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        conn = *made;
      }
      pollfd fd{PQsocket(conn), POLLIN, 0};
      // A short poll keeps `close` prompt.
      if (::poll(&fd, 1, 200) < 0) continue;
      // Also called after a poll that timed out, where having nothing to read is no error. A
      // result of 0 means the connection is lost.
      if (PQconsumeInput(conn) == 0) {
        PQfinish(conn);
        conn = nullptr;
        continue;
      }
      // One read can bring several notices, so the queue is emptied before polling again; those
      // left in it would wait for the next pass. libpq hands over each notice to be freed here.
      while (PGnotify* notice = PQnotifies(conn)) {
        deliver(notice->extra);
        PQfreemem(notice);
      }
    }
    if (conn) PQfinish(conn);
  }

  std::string conninfo_;
  // Guards idle_, open_ and closed_, and is the mutex that available_ waits on.
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<PGconn*> idle_;
  std::mutex prepared_mutex_;  // after mutex_, never the other way
  // Keyed by the connection's address, which a later connection may get again; finish therefore
  // erases the entry before the connection is freed.
  std::unordered_map<PGconn*, std::unordered_set<std::string>> prepared_;
  const std::size_t max_connections_;
  std::size_t open_ = 0;  // idle and lent out
  bool closed_ = false;
  std::mutex handler_mutex_;
  NoticeHandler handler_;
  // Atomic because the listener thread reads it without a lock.
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

Lease::~Lease() {
  // A moved-from lease holds no connection and gives nothing back. The store must outlive its
  // leases.
  if (conn_) store_->give_back(conn_);
}

}  // namespace

Result<std::unique_ptr<Store>> open_postgresql(const std::string& conninfo, const StoreOptions& options) {
  auto store = std::make_unique<PgStore>(conninfo, options);
  // If startup fails, the store is destroyed on return, which ends the connections it had pooled;
  // the caller receives only the error.
  if (auto ready = store->init(); !ready) return fail(ready.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace sync_server::store
