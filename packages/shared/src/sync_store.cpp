/*
 * Turns the rows waiting in `sync_outbox` into sealed records and clears them once they are
 * acknowledged. `next_outgoing` reads the queue, fetches the current row of each live record,
 * opens vault text where the block is locked and seals the result; what it returns stays queued.
 * `ack` then deletes the rows whose id and version both match, first keeping deletion versions in
 * `sync_deletions`. `enqueue_all` fills the queue from the four data tables, and the cursor is
 * kept as text in `sync_state`. Each operation on the database takes its own connection from the
 * shared pool.
 */
#include "sync_store.h"

#include <charconv>
#include <limits>

#include "base/log.h"
#include "sync_sql.h"
#include "vault.h"

namespace qor_shared::sync_store {
namespace {

using detail::int_at;
using detail::optional_text_at;
using detail::StatementCache;
using detail::text_at;

// The queue with the current row of each live block in it (columns from 4 on; NULL when the
// block is gone): blocks, most of what is queued, are read in the same statement.
constexpr const char* kQueueSql =
    "SELECT o.recordId, o.recordType, o.deleted, o.version, b.version, b.contentType, b.content, b.createdAt, "
    "b.updatedAt, b.assignedDate, b.sortKey, b.isLocked, b.title FROM sync_outbox o LEFT JOIN blocks b ON "
    "o.recordType = 'block' AND o.deleted = 0 AND b.blockId = o.recordId ORDER BY o.queuedAt, CASE o.recordType "
    "WHEN 'block' THEN 0 WHEN 'collection' THEN 1 ELSE 2 END LIMIT ?";
// Counts the `o.` columns at the front of `kQueueSql`; adding one there moves this too. Block
// column 7 is then row column 11, `isLocked`, and block column 8 is row column 12, `title`.
constexpr std::size_t kBlockColumns = 4;
// An inline block has no lock of its own here: the flag comes from the parent, and the LEFT JOIN
// keeps the row when the parent is missing.
constexpr const char* kInlineRowSql =
    "SELECT i.version, i.parentBlockId, i.content, i.language, i.createdAt, i.updatedAt, b.isLocked FROM "
    "inline_blocks i LEFT JOIN blocks b ON b.blockId = i.parentBlockId WHERE i.blockId = ?";
constexpr const char* kCollectionRowSql =
    "SELECT version, name, color, createdAt FROM collections WHERE collectionId = ?";
constexpr const char* kMembershipRowSql =
    "SELECT version FROM block_collections WHERE blockId = ? AND collectionId = ?";
constexpr const char* kDropVanishedSql = "DELETE FROM sync_outbox WHERE recordId = ? AND deleted = 0";

// What reading a queued record's current row gave.
struct Ready {
  // The version of the data row, not of the queue row; the payload is sealed under it.
  std::string version;
  std::string payload;
};
// The data row is gone, so the queue row is dropped.
struct Vanished {};
// Locked text could not be opened; the queue row stays and a later call tries again.
struct HeldBack {};
using CurrentRow = std::variant<Ready, Vanished, HeldBack>;

base::Result<std::string> open_content(const SecretKey& key, std::string_view id, std::string_view stored) {
  return vault::open_content(key, id, stored);
}
base::Result<std::string> open_title(const SecretKey& key, std::string_view id, std::string_view stored) {
  return vault::open_title(key, id, stored);
}

}  // namespace

SyncStore::SyncStore(PoolPtr pool) : pool_(std::move(pool)) {}

SyncStore SyncStore::with_vault_key(std::optional<SecretKey> vault_key) && {
  // Wipes the old key before the assignment drops it. Passing no key is allowed and makes
  // `readable` hold back locked records.
  if (vault_key_) vault_key_->wipe();
  vault_key_ = std::move(vault_key);
  return std::move(*this);
}

// Returns text that is not locked as it is stored. For locked text, a missing key or a failed open
// gives nullopt with a warning rather than an error, so one unreadable record does not stop the
// rest of the batch.
std::optional<std::string> SyncStore::readable(std::string_view record_id, std::string stored, bool locked,
                                               const Opener& opener) const {
  if (!locked) return stored;
  if (!vault_key_) {
    base::log::warn(kLogTarget, "[SYNC] Holding locked record " + std::string(record_id) + ": no vault key");
    return std::nullopt;
  }
  auto opened = opener(*vault_key_, record_id, stored);
  if (!opened) {
    base::log::warn(kLogTarget,
                    "[SYNC] Holding locked record " + std::string(record_id) + ": " + opened.error().message());
    return std::nullopt;
  }
  return std::move(*opened);
}

// Fails as a whole on a database or sealing error, and otherwise returns fewer than `limit`
// records when rows are dropped or held back. Although const, it deletes queue rows that have
// nothing left to send.
base::Result<std::vector<SyncRecord>> SyncStore::next_outgoing(const SecretKey& account_key, std::int64_t limit) const {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(conn.error());
  StatementCache sql(**conn);
  auto queued = sql.query(kQueueSql, {limit});
  if (!queued) return base::fail(queued.error());

  // Read the record's current row; its version is the one the record goes out with.
  auto current = [&](const base::sqlite::Row& row, const std::string& id,
                     const std::string& type) -> base::Result<CurrentRow> {
    if (type == kBlock) {
      const auto at = [&](std::size_t i) { return text_at(row, kBlockColumns + i); };
      // The joined version tells whether the block exists; `text_at` would turn its NULL into an
      // empty string and hide the difference.
      if (!optional_text_at(row, kBlockColumns)) return CurrentRow(Vanished{});
      const bool locked = int_at(row, kBlockColumns + 7) != 0;
      // Filled by position, so the order must follow the fields of `BlockPayload`. The empty
      // second slot is the content, set below once it has been opened.
      BlockPayload p{at(1), {}, at(3), at(4), at(5), at(6), locked, {}};
      auto content = readable(id, at(2), locked, open_content);
      if (!content) return CurrentRow(HeldBack{});
      p.content = std::move(*content);
      // A NULL title stays absent in the payload, while an empty one is still passed on. A locked
      // title that fails to open holds back the whole block, so a block never goes out with its
      // title silently missing.
      if (auto title = optional_text_at(row, kBlockColumns + 8)) {
        auto opened = readable(id, std::move(*title), locked, open_title);
        if (!opened) return CurrentRow(HeldBack{});
        p.vault_title = std::move(*opened);
      }
      return CurrentRow(Ready{at(0), write_payload(p)});
    }
    if (type == kInline) {
      // This and the reads below run inside the loop over the queue but reuse one prepared
      // statement per SQL text through `sql`.
      auto rows = sql.query(kInlineRowSql, {id});
      if (!rows) return base::fail(rows.error());
      if (rows->empty()) return CurrentRow(Vanished{});
      auto& r = rows->front();
      InlinePayload p{text_at(r, 1), {}, text_at(r, 3), text_at(r, 4), text_at(r, 5)};
      // A missing parent (NULL lock flag) counts as not locked.
      auto content = readable(id, text_at(r, 2), int_at(r, 6) != 0, open_content);
      if (!content) return CurrentRow(HeldBack{});
      p.content = std::move(*content);
      return CurrentRow(Ready{text_at(r, 0), write_payload(p)});
    }
    if (type == kCollection) {
      auto rows = sql.query(kCollectionRowSql, {id});
      if (!rows) return base::fail(rows.error());
      if (rows->empty()) return CurrentRow(Vanished{});
      auto& r = rows->front();
      return CurrentRow(
          Ready{text_at(r, 0), write_payload(CollectionPayload{text_at(r, 1), text_at(r, 2), text_at(r, 3)})});
    }
    // Whatever reaches this point is taken for a membership, so the caller must have refused
    // unknown types. The id "b1/c1" is looked up as block "b1" and collection "c1"; an id without
    // "/" can match no row and counts as vanished.
    auto parts = split_membership_id(id);
    if (!parts) return CurrentRow(Vanished{});
    auto rows = sql.query(kMembershipRowSql, {parts->first, parts->second});
    if (!rows) return base::fail(rows.error());
    if (rows->empty()) return CurrentRow(Vanished{});
    return CurrentRow(Ready{text_at(rows->front(), 0), std::string(kMembershipPayload)});
  };

  // Two lists put blocks and collections ahead of the records that name them, while each list
  // keeps the queue's order. A queue of inline i1, block b1, tombstone t1, collection c1 goes out
  // as b1, c1, i1, t1.
  std::vector<SyncRecord> first;  // live blocks and collections
  std::vector<SyncRecord> rest;   // inline blocks, memberships, tombstones
  rest.reserve(queued->size());
  for (const auto& row : *queued) {
    const std::string id = text_at(row, 0);
    const std::string type = text_at(row, 1);
    // A tombstone takes its version from the queue row, since there is no data row to read. This
    // comes before the type check, so a tombstone of an unknown type is still sent.
    if (int_at(row, 2) != 0) {
      rest.push_back(tombstone(type, id, text_at(row, 3)));
      continue;
    }
    if (type != kBlock && type != kInline && type != kCollection && type != kMembership) {
      base::log::warn(kLogTarget, "[SYNC] Dropping outbox row with unknown type " + type);
      if (auto st = sql.execute(kDropVanishedSql, {id}); !st) return base::fail(st.error());
      continue;
    }
    auto read = current(row, id, type);
    if (!read) return base::fail(read.error());
    // Skipped without a delete, unlike the vanished case below, because the data still exists and
    // has yet to be sent.
    if (std::holds_alternative<HeldBack>(*read)) continue;
    if (std::holds_alternative<Vanished>(*read)) {
      // Limited to live rows: a tombstone queued since the queue read stays.
      if (auto st = sql.execute(kDropVanishedSql, {id}); !st) return base::fail(st.error());
      continue;
    }
    auto& ready = std::get<Ready>(*read);
    auto sealed = seal_record(account_key, type, id, ready.version, ready.payload);
    if (!sealed) return base::fail(sealed.error());
    (type == kBlock || type == kCollection ? first : rest).push_back(std::move(*sealed));
  }
  first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return first;
}

// Matches on id and version together: if a record was queued again at a newer version after it was
// sent, the old ref matches nothing and the new row stays. Returns the number of queue rows
// removed, so unknown or repeated refs add nothing.
base::Result<std::int64_t> SyncStore::ack(const std::vector<RecordRef>& refs) const {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(conn.error());
  // Marking deletions and removing queue rows commit together; otherwise a stop in between could
  // lose the trace of a deletion.
  auto tx = base::sqlite::Transaction::begin(**conn);
  if (!tx) return base::fail(tx.error());
  StatementCache sql(**conn);
  // The refs go as one JSON list of [id, version] to each statement; a ref that a list would
  // not carry unchanged is taken on its own.
  std::string listed = "[", deletions = "[";
  std::vector<const RecordRef*> alone;
  for (const auto& ref : refs) {
    if (!detail::listable(ref.record_id) || !detail::listable(ref.version)) {
      alone.push_back(&ref);
      continue;
    }
    detail::append_list_row(listed, {ref.record_id, ref.version});
    // A tombstone's ref goes into both lists: refs ("a", "1") and ("b", "2~") put two rows in
    // `listed` and one in `deletions`.
    if (ref.version.ends_with('~')) detail::append_list_row(deletions, {ref.record_id, ref.version});
  }
  listed += ']';
  deletions += ']';
  std::int64_t removed = 0;
  // The queued row of a tombstone is this device's only trace of the deletion: its version is
  // kept before the row goes.
  if (deletions.size() > 2) {
    // `WHERE true` is needed by SQLite's parser, which would otherwise read `ON CONFLICT` as the
    // condition of the join. The last WHERE lets a stored version only grow in text order, so an
    // older or repeated deletion changes nothing.
    auto marked = sql.execute(
        "INSERT INTO sync_deletions (recordType, recordId, version) SELECT o.recordType, o.recordId, o.version FROM "
        "json_each(?1) j JOIN sync_outbox o ON o.recordId = j.value ->> 0 AND o.version = j.value ->> 1 AND "
        "o.deleted = 1 WHERE true ON CONFLICT(recordType, recordId) DO UPDATE SET version = excluded.version WHERE "
        "excluded.version > sync_deletions.version",
        {deletions});
    if (!marked) return base::fail(marked.error());
  }
  // An empty list is "[]", two characters long, and needs no statement.
  if (listed.size() > 2) {
    auto st = sql.execute(
        // By rowid from a join on the key: a row-value IN would scan the whole queue.
        "DELETE FROM sync_outbox WHERE rowid IN (SELECT o.rowid FROM json_each(?1) j JOIN sync_outbox o ON "
        "o.recordId = j.value ->> 0 AND o.version = j.value ->> 1)",
        {listed});
    if (!st) return base::fail(st.error());
    removed += *st;
  }
  // Same two steps in the same order as for the lists, with the values bound directly instead of
  // passing through JSON.
  for (const RecordRef* ref : alone) {
    if (ref->version.ends_with('~')) {
      auto marked = sql.execute(
          "INSERT INTO sync_deletions (recordType, recordId, version) SELECT recordType, recordId, version FROM "
          "sync_outbox WHERE recordId = ?1 AND version = ?2 AND deleted = 1 AND true ON CONFLICT(recordType, "
          "recordId) DO UPDATE SET version = excluded.version WHERE excluded.version > sync_deletions.version",
          {ref->record_id, ref->version});
      if (!marked) return base::fail(marked.error());
    }
    auto st = sql.execute("DELETE FROM sync_outbox WHERE recordId = ? AND version = ?", {ref->record_id, ref->version});
    if (!st) return base::fail(st.error());
    removed += *st;
  }
  if (auto st = tx->commit(); !st) return base::fail(st.error());
  return removed;
}

// Counts every queue row, including tombstones and locked records that `next_outgoing` is holding
// back.
base::Result<std::int64_t> SyncStore::pending_count() const {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(conn.error());
  auto v = (*conn)->query_value("SELECT COUNT(*) FROM sync_outbox");
  if (!v) return base::fail(v.error());
  if (!v->has_value()) return std::int64_t{0};
  auto* n = std::get_if<std::int64_t>(&**v);
  return n ? *n : 0;
}

// Reads a whole decimal number with an optional sign, and gives 0 for anything else: "+7" is 7,
// "-7" is -7, while "", "12x" and "9223372036854775808", one past the largest value, are all 0.
std::int64_t parse_cursor(std::string_view text) {
  const bool plus = text.starts_with('+');
  // `from_chars` does not accept a leading "+", so it is taken off first.
  if (plus) text.remove_prefix(1);
  const bool minus = !plus && text.starts_with('-');
  const std::string_view digits = minus ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::int64_t value = 0;
  // from_chars reads the "-" itself; the checks above keep "+-5" and "--5" out.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows in `ec`, trailing characters in `end`; both must be checked.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// A missing row, a value that is not text and text that does not parse all read as 0, the same as
// a stored 0; only a database failure is an error.
base::Result<std::int64_t> SyncStore::get_cursor() const {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(conn.error());
  auto v = (*conn)->query_value("SELECT value FROM sync_state WHERE key = ?", {kCursorKey});
  if (!v) return base::fail(v.error());
  if (!v->has_value()) return std::int64_t{0};
  auto* s = std::get_if<std::string>(&**v);
  return s ? parse_cursor(*s) : 0;
}

// Stored as decimal text because `get_cursor` accepts nothing but a string.
base::Status SyncStore::set_cursor(std::int64_t cursor) const { return set_state(kCursorKey, std::to_string(cursor)); }

base::Status SyncStore::set_state(std::string_view key, std::string_view value) const {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(conn.error());
  auto st = (*conn)->execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)", {key, value});
  if (!st) return base::fail(st.error());
  return {};
}

// One transaction covers the four tables, so a failure does not leave only some of them queued.
// `OR IGNORE` passes over a row that would break a uniqueness constraint, leaving the one already
// queued as it is. Membership ids are joined as "block/collection", the form `split_membership_id`
// takes apart.
base::Status SyncStore::enqueue_all() const {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(conn.error());
  auto tx = base::sqlite::Transaction::begin(**conn);
  if (!tx) return base::fail(tx.error());
  for (const char* statement : {
           "INSERT OR IGNORE INTO sync_outbox (recordId, recordType, deleted, version) SELECT blockId, 'block', 0, "
           "version FROM blocks",
           "INSERT OR IGNORE INTO sync_outbox (recordId, recordType, deleted, version) SELECT blockId, 'inline', 0, "
           "version FROM inline_blocks",
           "INSERT OR IGNORE INTO sync_outbox (recordId, recordType, deleted, version) SELECT collectionId, "
           "'collection', 0, version FROM collections",
           "INSERT OR IGNORE INTO sync_outbox (recordId, recordType, deleted, version) SELECT blockId || '/' || "
           "collectionId, 'membership', 0, version FROM block_collections",
       }) {
    if (auto st = (*conn)->execute(statement); !st) return base::fail(st.error());
  }
  return tx->commit();
}

// The pointer leads into the caller's optional and is never null on success; it must not be used
// after that optional is reset or destroyed. The key itself is not copied.
base::Result<const SecretKey*> require_vault_key(const std::optional<SecretKey>& vault_key,
                                                 std::string_view record_id) {
  if (!vault_key) return base::fail("no vault key to store locked record " + std::string(record_id));
  return &*vault_key;
}

}  // namespace qor_shared::sync_store
