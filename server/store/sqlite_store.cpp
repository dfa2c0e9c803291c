/*
 * Keeps accounts, devices, pairings and encrypted records in one SQLite file. Opening it creates
 * the schema, adds the running totals to stores that lack them, then opens a pool for reading.
 * Writes go through a single connection under one mutex, while reads borrow a pooled connection
 * and do not take that mutex. Pushes pass through a queue first: one waiting thread writes a whole
 * batch in one transaction, sends the notices after the commit and then wakes the rest. Each
 * written record takes the next number of one stored counter, and pulls page through a single
 * account's records in that order.
 */
#include "store/sqlite_store.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "base/json_write.h"
#include "base/sqlite.h"
#include "base/uuid.h"
#include "secrets.h"

namespace sync_server::store {
namespace {

using base::fail;
using base::Result;
using base::Status;
namespace sql = base::sqlite;

// Runs at each open, so every statement must leave an existing store unchanged; the counter row is
// only inserted when absent, or cursors would start again from 0. IF NOT EXISTS does not add
// columns to a table that is already there, which is why migrate() follows. A record has one row
// per key, so a new version replaces the old one and moves to a new cursor. Cursors are unique
// across all accounts.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  recovery_hash TEXT NOT NULL UNIQUE,
  wrapped_key TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  stored_records INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS pairings (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  verifier_hash TEXT NOT NULL,
  payload TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  claimed INTEGER NOT NULL DEFAULT 0,
  claimed_by TEXT
);
CREATE INDEX IF NOT EXISTS pairings_by_account ON pairings(account_id, expires_at);
CREATE TABLE IF NOT EXISTS records (
  account_id TEXT NOT NULL,
  record_type TEXT NOT NULL,
  record_id TEXT NOT NULL,
  version TEXT NOT NULL,
  deleted INTEGER NOT NULL,
  ciphertext TEXT,
  cursor INTEGER NOT NULL UNIQUE,
  PRIMARY KEY (account_id, record_type, record_id)
);
CREATE INDEX IF NOT EXISTS records_by_cursor ON records(account_id, cursor);
CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters (name, value) VALUES ('cursor', 0);
)sql";

// A record's `stored_size` in SQL, with the overhead as the one parameter (bytes, not characters:
// rows stored before the door checks may hold other text than ASCII).
const std::string kRecordSize =
    "(length(CAST(record_id AS BLOB)) + length(CAST(record_type AS BLOB)) + length(CAST(version AS BLOB)) + "
    "coalesce(length(CAST(ciphertext AS BLOB)), 0) + ?)";

// Returns false both for a missing column and for a failed query, so the caller must look at
// `status` before it trusts the answer. On success `status` is left as it was.
bool has_column(sql::Connection& conn, std::string_view column, Status& status) {
  auto has = conn.query_value("SELECT 1 FROM pragma_table_info('accounts') WHERE name = ?", {column});
  if (!has) status = fail(has.error());
  return has && *has;
}

// Stores made before accounts counted every stored byte and their records get the columns, and
// the counts of the records they hold, in one transaction.
Status migrate(sql::Connection& conn) {
  Status status;
  const bool bytes = has_column(conn, "stored_bytes", status);
  if (!status) return status;
  const bool records = has_column(conn, "stored_records", status);
  if (!status) return status;
  // A store just created by the schema has both columns and stops here, as does one migrated
  // before, so an ordinary open writes nothing in this function.
  if (bytes && records) return {};
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (!bytes) {
    auto added = conn.exec_script("ALTER TABLE accounts ADD COLUMN stored_bytes INTEGER NOT NULL DEFAULT 0");
    if (!added) return fail(added.error());
  }
  if (auto added = conn.exec_script("ALTER TABLE accounts ADD COLUMN stored_records INTEGER NOT NULL DEFAULT 0");
      !added) {
    return fail(added.error());
  }
  // Both totals are counted afresh even if stored_bytes was already there, so that they follow the
  // formula of kRecordSize. A record with an id of 36 bytes, a type of 4, a version of 10 and a
  // ciphertext of 100 counts 150 plus the overhead; without ciphertext it counts 50 plus the
  // overhead. An account with no records gets 0 through the outer coalesce, since a sum over no
  // rows is NULL.
  auto counted =
      conn.execute("UPDATE accounts SET stored_bytes = (SELECT coalesce(sum(" + kRecordSize +
                       "), 0) FROM records WHERE records.account_id = accounts.id), "
                       "stored_records = (SELECT count(*) FROM records WHERE records.account_id = accounts.id)",
                   {kRecordOverheadBytes});
  if (!counted) return fail(counted.error());
  return tx->commit();
}

// Methods that write lock write_mutex_ and check closed_ before they touch writer_. Methods that
// only read take a pooled connection, so they see committed data and do not queue behind a running
// batch.
class SqliteStore final : public Store {
 public:
  SqliteStore(sql::Connection writer, std::shared_ptr<sql::Pool> readers, int reader_count)
      : writer_(std::move(writer)), readers_(std::move(readers)), reader_count_(reader_count) {}

  // An empty optional means the recovery hash is already in use; an error means the store failed.
  // The account and its first device are committed together, so no account is left without a
  // device.
  Result<std::optional<Device>> create_account(std::string_view device_name, std::string_view recovery_hash,
                                               std::string_view wrapped_key, std::string_view token_hash) override {
    std::lock_guard lock(write_mutex_);
    if (closed_) return fail("store is closed");
    auto tx = sql::Transaction::begin(writer_);
    if (!tx) return fail(tx.error());
    // Looking first turns a duplicate into a plain answer instead of a UNIQUE error from the
    // insert. The mutex keeps other calls on this store from adding the same hash in between.
    auto taken = writer_.query_value("SELECT 1 FROM accounts WHERE recovery_hash = ?", {recovery_hash});
    if (!taken) return fail(taken.error());
    if (*taken) return std::optional<Device>();
    Device device{base::uuid::v7(), base::uuid::v7()};
    auto inserted = writer_.execute("INSERT INTO accounts (id, recovery_hash, wrapped_key) VALUES (?, ?, ?)",
                                    {device.account_id, recovery_hash, wrapped_key});
    if (!inserted) return fail(inserted.error());
    // The account row must already be in, because the device row refers to it.
    if (auto added = add_device(device, device_name, token_hash); !added) return fail(added.error());
    if (auto done = tx->commit(); !done) return fail(done.error());
    return std::optional<Device>(std::move(device));
  }

  // Adds a new device to an existing account and hands back the wrapped key stored when the
  // account was created. Devices the account already has are not changed.
  Result<std::optional<Recovered>> recover(std::string_view recovery_hash, std::string_view device_name,
                                           std::string_view token_hash) override {
    std::lock_guard lock(write_mutex_);
    if (closed_) return fail("store is closed");
    auto tx = sql::Transaction::begin(writer_);
    if (!tx) return fail(tx.error());
    auto rows =
        writer_.query("SELECT id, recovery_hash, wrapped_key FROM accounts WHERE recovery_hash = ?", {recovery_hash});
    if (!rows) return fail(rows.error());
    // The test for no rows must come first, as the second half reads row 0. Both cases give the
    // same empty answer.
    if (rows->empty() || !secrets::same_digest(std::get<std::string>((*rows)[0][1]), recovery_hash)) {
      return std::optional<Recovered>();
    }
    Recovered out{std::get<std::string>((*rows)[0][0]), base::uuid::v7(), std::get<std::string>((*rows)[0][2])};
    if (auto added = add_device({out.account_id, out.device_id}, device_name, token_hash); !added) {
      return fail(added.error());
    }
    if (auto done = tx->commit(); !done) return fail(done.error());
    return std::optional<Recovered>(std::move(out));
  }

  // A revoked device gets the same empty answer as an unknown token, because the query filters it
  // out.
  Result<std::optional<Device>> authenticate(std::string_view token_hash) override {
    auto conn = readers_->acquire();
    if (!conn) return fail(conn.error());
    auto rows = (*conn)->query("SELECT account_id, id, token_hash FROM devices WHERE token_hash = ? AND revoked = 0",
                               {token_hash});
    if (!rows) return fail(rows.error());
    if (rows->empty() || !secrets::same_digest(std::get<std::string>((*rows)[0][2]), token_hash)) {
      return std::optional<Device>();
    }
    return std::optional<Device>(Device{std::get<std::string>((*rows)[0][0]), std::get<std::string>((*rows)[0][1])});
  }

  // An unknown or already revoked id is still a success, since the number of changed rows is not
  // looked at. The row stays, so its token hash remains taken under the UNIQUE rule.
  Status revoke_device(std::string_view device_id) override {
    std::lock_guard lock(write_mutex_);
    if (closed_) return fail("store is closed");
    auto changed = writer_.execute("UPDATE devices SET revoked = 1 WHERE id = ?", {device_id});
    if (!changed) return fail(changed.error());
    return {};
  }

  // `now` and `expires_at` must be in the same unit. A pairing whose expires_at equals `now`
  // counts as expired here and in the queries that claim or show pairings.
  Result<PairingCreate> create_pairing(const NewPairing& pairing, std::int64_t now, int max_open) override {
    std::lock_guard lock(write_mutex_);
    if (closed_) return fail("store is closed");
    auto tx = sql::Transaction::begin(writer_);
    if (!tx) return fail(tx.error());
    // Clears expired pairings of all accounts, not just this one, which keeps the table small and
    // lets an expired id be used again by the check below.
    if (auto pruned = writer_.execute("DELETE FROM pairings WHERE expires_at <= ?", {now}); !pruned) {
      return fail(pruned.error());
    }
    auto open =
        writer_.query_value("SELECT count(*) FROM pairings WHERE account_id = ? AND claimed = 0 AND expires_at > ?",
                            {pairing.account_id, now});
    if (!open) return fail(open.error());
    // Claimed pairings do not count towards the limit. With max_open at 3, two open ones let this
    // call make the third, and three open ones refuse it.
    if (*open && std::get<std::int64_t>(**open) >= max_open) return PairingCreate::too_many_open;
    // Ids are unique over all accounts, and a claimed pairing holds its id until it expires.
    auto taken = writer_.query_value("SELECT 1 FROM pairings WHERE id = ?", {pairing.pairing_id});
    if (!taken) return fail(taken.error());
    if (*taken) return PairingCreate::id_taken;
    auto inserted = writer_.execute(
        "INSERT INTO pairings (id, account_id, verifier_hash, payload, expires_at) VALUES (?, ?, ?, ?, ?)",
        {pairing.pairing_id, pairing.account_id, pairing.verifier_hash, pairing.payload, pairing.expires_at});
    if (!inserted) return fail(inserted.error());
    if (auto done = tx->commit(); !done) return fail(done.error());
    return PairingCreate::created;
  }

  // Unknown, expired, already claimed and wrongly verified pairings all give the same empty
  // optional.
  Result<std::optional<PairingClaimed>> claim_pairing(std::string_view pairing_id, std::string_view verifier_hash,
                                                      std::string_view device_name, std::string_view token_hash,
                                                      std::int64_t now) override {
    std::lock_guard lock(write_mutex_);
    if (closed_) return fail("store is closed");
    auto tx = sql::Transaction::begin(writer_);
    if (!tx) return fail(tx.error());
    auto rows = writer_.query(
        "SELECT account_id, verifier_hash, payload FROM pairings WHERE id = ? AND claimed = 0 AND expires_at > ?",
        {pairing_id, now});
    if (!rows) return fail(rows.error());
    if (rows->empty() || !secrets::same_digest(std::get<std::string>((*rows)[0][1]), verifier_hash)) {
      return std::optional<PairingClaimed>();
    }
    PairingClaimed out{std::get<std::string>((*rows)[0][0]), base::uuid::v7(), std::get<std::string>((*rows)[0][2])};
    if (auto added = add_device({out.account_id, out.device_id}, device_name, token_hash); !added) {
      return fail(added.error());
    }
    // Committed together with the new device, so a pairing is never used up without a device to
    // show for it. Once claimed is 1 the query above no longer finds the row, so a pairing yields
    // one device. claimed_by holds the device's name, not its id, and pairing_status() returns it
    // as such.
    auto claimed =
        writer_.execute("UPDATE pairings SET claimed = 1, claimed_by = ? WHERE id = ?", {device_name, pairing_id});
    if (!claimed) return fail(claimed.error());
    if (auto done = tx->commit(); !done) return fail(done.error());
    return std::optional<PairingClaimed>(std::move(out));
  }

  // The account is part of the condition, so a pairing of another account is answered as if it did
  // not exist.
  Result<std::optional<PairingState>> pairing_status(std::string_view account_id, std::string_view pairing_id,
                                                     std::int64_t now) override {
    auto conn = readers_->acquire();
    if (!conn) return fail(conn.error());
    auto rows = (*conn)->query(
        "SELECT claimed, claimed_by, expires_at FROM pairings WHERE id = ? AND account_id = ? AND expires_at > ?",
        {pairing_id, account_id, now});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<PairingState>();
    const auto& row = (*rows)[0];
    PairingState state;
    state.claimed = std::get<std::int64_t>(row[0]) != 0;
    // claimed_by is NULL until the pairing is claimed, and reading a NULL as a string would throw.
    if (std::holds_alternative<std::string>(row[1])) state.device_name = std::get<std::string>(row[1]);
    state.expires_at = std::get<std::int64_t>(row[2]);
    return std::optional<PairingState>(std::move(state));
  }

  // Pushes waiting at once are written in one transaction, one savepoint each, so that they
  // share one commit (the disk's sync is what a push costs); whoever finds no batch under way
  // writes the queue, the others wait for their result.
  Result<PushResult> push(std::string_view account_id, const std::vector<Record>& records,
                          std::int64_t max_account_bytes, std::int64_t max_account_records) override {
    // The entry lives on this thread's stack and borrows the caller's arguments. That holds
    // because the function does not return before `done` is set.
    PendingPush me{account_id, &records, max_account_bytes, max_account_records, std::nullopt, false};
    std::unique_lock lock(queue_mutex_);
    queue_.push_back(&me);
    // A thread that wakes without being done was not in the last batch; it either waits for the
    // next one or writes it itself. With 70 small pushes queued, the first batch takes 64, and one
    // of the other 6 becomes the next writer.
    while (!me.done) {
      if (writing_) {
        written_.wait(lock);
        continue;
      }
      // Set before the lock is let go, so that pushes arriving during the write queue up instead
      // of starting a second batch.
      writing_ = true;
      std::vector<PendingPush*> batch;
      std::size_t batch_bytes = 0;
      // A transaction keeps its pages in memory until it commits: a batch stops at a size in
      // bytes too (a larger push still goes, alone).
      while (!queue_.empty() && batch.size() < kMaxBatch && (batch.empty() || batch_bytes < kMaxBatchBytes)) {
        // The limit is tested before a push is added, so the last one may carry the batch past it.
        // With pushes of 20 MiB, the sums 0 and 20 are below 32 and two go in; at 40 the third
        // waits.
        batch_bytes += record_bytes(*queue_.front()->records);
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
      // The queue stays open during the slow part, and what gathers there becomes the next batch.
      lock.unlock();
      NoticeHandler notify = write_batch(batch);
      // Called after the commit and with neither mutex held, so the handler can already read the
      // new records. It must not push to this store on this thread: that push would wait for
      // writing_ to clear, which happens only after the handler returns.
      if (notify) {
        for (auto* p : batch) {
          if (p->result && *p->result && !p->result->value().accepted.empty()) {
            notify(std::string(p->account_id), p->result->value().cursor);
          }
        }
      }
      lock.lock();
      // Only now may the waiters go (their entries live on their stacks).
      for (auto* p : batch) p->done = true;
      writing_ = false;
      // Everyone is woken, because finished pushes must return and one of those left over must
      // take up the writing.
      written_.notify_all();
    }
    return std::move(*me.result);
  }

  Result<std::int64_t> stored_bytes(std::string_view account_id) override {
    auto conn = readers_->acquire();
    if (!conn) return fail(conn.error());
    // Reads the total that push_one() keeps up to date instead of summing the records. An unknown
    // account gives 0.
    auto total = (*conn)->query_value("SELECT stored_bytes FROM accounts WHERE id = ?", {account_id});
    if (!total) return fail(total.error());
    return *total ? std::get<std::int64_t>(**total) : 0;
  }

  Result<std::int64_t> stored_records(std::string_view account_id) override {
    auto conn = readers_->acquire();
    if (!conn) return fail(conn.error());
    auto total = (*conn)->query_value("SELECT stored_records FROM accounts WHERE id = ?", {account_id});
    if (!total) return fail(total.error());
    return *total ? std::get<std::int64_t>(**total) : 0;
  }

  // Returns records in cursor order, deleted ones included, so that a client hears of deletions
  // too. An empty page gives `since` back as its cursor.
  Result<PullPage> pull(std::string_view account_id, std::int64_t since, int limit, std::size_t max_bytes) override {
    auto conn = readers_->acquire();
    if (!conn) return fail(conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT record_id, record_type, version, deleted, ciphertext, cursor FROM records "
        "WHERE account_id = ? AND cursor > ? ORDER BY cursor LIMIT ?");
    if (!stmt) return fail(stmt.error());
    // One row more than the limit is asked for; it is never returned and only shows that more is
    // waiting.
    if (auto bound = stmt->bind_all({account_id, since, limit + 1}); !bound) return fail(bound.error());
    PullPage page;
    page.cursor = since;
    std::size_t bytes = 0;
    for (int i = 0; i <= limit; ++i) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const auto ciphertext = stmt->column_optional_text(4);
      const std::size_t size = ciphertext ? ciphertext->size() : 0;
      // The first record goes in whatever its size, or a client could get stuck before a large
      // one. With max_bytes at 100 and ciphertexts of 60, 30 and 20, the first two make 90, the
      // third would make 110, and the page ends with has_more set. Only ciphertext counts here.
      if (i == limit || (!page.records.empty() && bytes + size > max_bytes)) {
        page.has_more = true;
        break;
      }
      bytes += size;
      page.records.push_back(
          {stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3) != 0, ciphertext});
      // Moves only past records that are in the page, so the next pull starts with the one left
      // out.
      page.cursor = stmt->column_int64(5);
    }
    return page;
  }

  Result<std::int64_t> newest_cursor(std::string_view account_id) override {
    auto conn = readers_->acquire();
    if (!conn) return fail(conn.error());
    auto newest =
        (*conn)->query_value("SELECT coalesce(max(cursor), 0) FROM records WHERE account_id = ?", {account_id});
    if (!newest) return fail(newest.error());
    return *newest ? std::get<std::int64_t>(**newest) : 0;
  }

  // Pushes wait on their thread for the batch that writes them: the readers, and a thread for
  // every push a batch can take, or pushes would share fewer commits than they could.
  int useful_calls() const override { return reader_count_ + static_cast<int>(kMaxBatch); }

  // Takes effect from the next batch to finish writing. A batch that has already fetched the old
  // handler may still call it after this returns.
  void set_notice_handler(NoticeHandler handler) override {
    std::lock_guard lock(write_mutex_);
    handler_ = std::move(handler);
  }

  // Waits for a running write, then drops the writer connection. Later writes, and pushes still
  // queued, fail with "store is closed". The pool is left alone, and the read methods do not check
  // closed_.
  void close() override {
    std::lock_guard lock(write_mutex_);
    closed_ = true;
    handler_ = nullptr;
    writer_ = sql::Connection();
  }

 private:
  // `result` is filled by the writing thread without queue_mutex_; its owner may read it only
  // after seeing `done` under that mutex.
  struct PendingPush {
    std::string_view account_id;
    const std::vector<Record>* records;
    std::int64_t max_account_bytes;
    std::int64_t max_account_records;
    std::optional<Result<PushResult>> result;
    bool done = false;  // under queue_mutex_: the writer has finished with this entry
  };
  // Also sets useful_calls(): with 4 readers it reports 68.
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxBatchBytes = 32u << 20;

  // Serves only to size a batch and leaves out the per-record overhead; the quota is worked out
  // from the push plan instead.
  static std::size_t record_bytes(const std::vector<Record>& records) {
    std::size_t bytes = 0;
    for (const auto& r : records) {
      bytes += r.record_id.size() + r.record_type.size() + r.version.size() + (r.ciphertext ? r.ciphertext->size() : 0);
    }
    return bytes;
  }

  // Writes the batch and sets every result; the notice handler when something was stored.
  NoticeHandler write_batch(const std::vector<PendingPush*>& batch) {
    // Overwrites results already set in this batch, because a push that went well is still lost if
    // the shared transaction does not commit. The empty handler it returns stops any notice.
    auto fail_all = [&](const base::Error& e) {
      for (auto* p : batch) p->result = fail(e);
      return NoticeHandler();
    };
    std::lock_guard lock(write_mutex_);
    if (closed_) return fail_all(base::Error("store is closed"));
    auto tx = sql::Transaction::begin(writer_);
    if (!tx) return fail_all(tx.error());
    for (auto* p : batch) {
      // The savepoint keeps one failed push from undoing its neighbours. The name can be reused
      // because each one is released before the next begins.
      if (auto begun = writer_.exec_script("SAVEPOINT push"); !begun) return fail_all(begun.error());
      auto result = push_one(p->account_id, *p->records, p->max_account_bytes, p->max_account_records);
      // A refused push wrote nothing; only a push that failed half-way has work to undo.
      if (!result) {
        // ROLLBACK TO undoes the changes but keeps the savepoint open, so the RELEASE below is
        // needed on this path too. If SQLite has already ended the whole transaction after a
        // severe error, this statement fails and so does the batch.
        if (auto undone = writer_.exec_script("ROLLBACK TO push"); !undone) return fail_all(undone.error());
      }
      if (auto released = writer_.exec_script("RELEASE push"); !released) return fail_all(released.error());
      p->result = std::move(result);
    }
    if (auto done = tx->commit(); !done) return fail_all(done.error());
    // Returned after every commit, even if nothing was stored; push() skips the entries that
    // accepted no record.
    return handler_;
  }

  // One push, inside the batch's transaction. The quota is decided before anything is written,
  // so that a refused push leaves no work to undo.
  Result<PushResult> push_one(std::string_view account_id, const std::vector<Record>& records,
                              std::int64_t max_account_bytes, std::int64_t max_account_records) {
    auto stored = stored_rows(account_id, records);
    if (!stored) return fail(stored.error());
    PushPlan plan = plan_push(records, *stored);
    // A push that adds neither bytes nor records is not held to the quota, so an account already
    // over its limit can still shrink or delete.
    if (plan.growth > 0 || plan.added > 0) {
      auto kept = writer_.query("SELECT stored_bytes, stored_records FROM accounts WHERE id = ?", {account_id});
      if (!kept) return fail(kept.error());
      const std::int64_t bytes = kept->empty() ? 0 : std::get<std::int64_t>((*kept)[0][0]);
      const std::int64_t count = kept->empty() ? 0 : std::get<std::int64_t>((*kept)[0][1]);
      if (over_quota(plan, bytes, count, max_account_bytes, max_account_records)) return PushResult{{}, {}, 0, true};
    }
    auto counter = writer_.query_value("SELECT value FROM counters WHERE name = 'cursor'");
    if (!counter) return fail(counter.error());
    std::int64_t next = *counter ? std::get<std::int64_t>(**counter) : 0;
    auto upsert = writer_.cached(
        "INSERT INTO records (account_id, record_type, record_id, version, deleted, ciphertext, cursor) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (account_id, record_type, record_id) DO UPDATE SET "
        "version = excluded.version, deleted = excluded.deleted, ciphertext = excluded.ciphertext, "
        "cursor = excluded.cursor");
    if (!upsert) return fail(upsert.error());
    for (const Record* record : plan.writes) {
      // The counter holds the last cursor given out, so it is raised before use: from 41, three
      // writes get 42, 43 and 44, and 44 is saved. Accounts share the counter, so one account's
      // cursors may have gaps.
      ++next;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      if (auto reset = upsert->reset(); !reset) return fail(reset.error());
      if (auto bound = upsert->bind_all({account_id, record->record_type, record->record_id, record->version,
                                         record->deleted, record->ciphertext, next});
          !bound) {
        return fail(bound.error());
      }
      if (auto done = upsert->step(); !done) return fail(done.error());
    }
    // Tests for any change, not just growth, so that a smaller version also lowers the totals.
    if (plan.growth != 0 || plan.added != 0) {
      auto counted = writer_.execute(
          "UPDATE accounts SET stored_bytes = stored_bytes + ?, stored_records = stored_records + ? "
          "WHERE id = ?",
          {plan.growth, plan.added, account_id});
      if (!counted) return fail(counted.error());
    }
    if (!plan.writes.empty()) {
      // Saved within the push's savepoint: if the push fails, its records and its cursor numbers
      // are undone together.
      auto saved = writer_.execute("UPDATE counters SET value = ? WHERE name = 'cursor'", {next});
      if (!saved) return fail(saved.error());
    }
    PushResult result{std::move(plan.accepted), std::move(plan.stale), 0, false};
    // Read even if nothing was written, so a push whose records were all stale still learns the
    // account's newest cursor.
    auto newest =
        writer_.query_value("SELECT coalesce(max(cursor), 0) FROM records WHERE account_id = ?", {account_id});
    if (!newest) return fail(newest.error());
    result.cursor = *newest ? std::get<std::int64_t>(**newest) : 0;
    return result;
  }

  // The version and size of each of the push's records the account holds: one statement over
  // a list of their keys, and one each for keys a JSON list would not carry unchanged.
  Result<std::vector<StoredRecord>> stored_rows(std::string_view account_id, const std::vector<Record>& records) {
    std::vector<StoredRecord> out;
    std::string listed = "[";
    std::vector<const Record*> alone;
    for (const auto& record : records) {
      if (base::json::listable(record.record_type) && base::json::listable(record.record_id)) {
        base::json::append_list_row(listed, {record.record_type, record.record_id});
      } else {
        alone.push_back(&record);
      }
    }
    listed += ']';
    // Appends to `out`, so both queries below must select the same four columns in the same order.
    // The primary key allows one row per requested key, so for 2 records the third step must find
    // the end; a third row is an error.
    auto read = [&](sql::CachedStatement& stmt) -> Status {
      for (int i = 0; i <= static_cast<int>(records.size()); ++i) {
        auto row = stmt.step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3)});
      }
      return fail("more stored rows than records pushed");
    };
    // Longer than "[]" means at least one key was listed.
    if (listed.size() > 2) {
      // CROSS JOIN makes SQLite keep the written order: it goes through the short list and looks
      // up each key by the primary key, instead of walking all the account's records.
      static const std::string kListed = "SELECT record_type, record_id, version, " + kRecordSize +
                                         " FROM json_each(?) j CROSS JOIN records ON account_id = ? AND "
                                         "record_type = j.value ->> 0 AND record_id = j.value ->> 1";
      auto stmt = writer_.cached(kListed);
      if (!stmt) return fail(stmt.error());
      // Values are bound in the order of the question marks in the text, and the overhead comes
      // first because the size expression stands in the SELECT list.
      if (auto bound = stmt->bind_all({kRecordOverheadBytes, listed, account_id}); !bound) return fail(bound.error());
      if (auto done = read(*stmt); !done) return fail(done.error());
    }
    static const std::string kOne = "SELECT record_type, record_id, version, " + kRecordSize +
                                    " FROM records WHERE account_id = ? AND record_type = ? AND record_id = ?";
    for (const Record* record : alone) {
      auto stmt = writer_.cached(kOne);
      if (!stmt) return fail(stmt.error());
      if (auto bound = stmt->bind_all({kRecordOverheadBytes, account_id, record->record_type, record->record_id});
          !bound) {
        return fail(bound.error());
      }
      if (auto done = read(*stmt); !done) return fail(done.error());
    }
    return out;
  }

  // Must run inside the caller's lock and transaction, and leaves the commit to it. A token hash
  // already in the table breaks the UNIQUE rule and fails the caller's whole operation.
  Status add_device(const Device& device, std::string_view name, std::string_view token_hash) {
    auto inserted = writer_.execute("INSERT INTO devices (id, account_id, name, token_hash) VALUES (?, ?, ?, ?)",
                                    {device.device_id, device.account_id, name, token_hash});
    if (!inserted) return fail(inserted.error());
    return {};
  }

  std::mutex queue_mutex_;  // before write_mutex_, never the other way
  std::condition_variable written_;
  std::deque<PendingPush*> queue_;
  // Guarded by queue_mutex_, and true from the moment a batch is picked until its results are
  // handed out.
  bool writing_ = false;
  // Guards writer_, handler_ and closed_.
  std::mutex write_mutex_;
  sql::Connection writer_;
  std::shared_ptr<sql::Pool> readers_;
  const int reader_count_;
  NoticeHandler handler_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite(const std::filesystem::path& path, const StoreOptions& store_options) {
  std::error_code ec;
  // A bare file name has no parent, and there is no folder to create for it.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot create the folder of " + path.string() + ": " + ec.message());
  }
  auto writer = sql::Connection::open(path);
  if (!writer) return fail(writer.error().context("cannot open " + path.string()));
  // The store holds account data: readable by its owner only.
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  if (auto schema = writer->exec_script(kSchema); !schema) return fail(schema.error().context("schema"));
  // Comes after the schema, because it needs the accounts table, and before the pool opens, so
  // that readers start with all columns in place.
  if (auto migrated = migrate(*writer); !migrated) return fail(migrated.error().context("schema"));
  sql::PoolOptions options;
  // A setting of 0 or less still gives one reader, without which no read could run.
  options.max_connections = std::max(1, store_options.connections);
  auto readers = sql::Pool::open(path, options);
  if (!readers) return fail(readers.error());
  return std::unique_ptr<Store>(
      new SqliteStore(std::move(*writer), std::move(*readers), static_cast<int>(options.max_connections)));
}

}  // namespace sync_server::store
