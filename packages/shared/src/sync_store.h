// SyncStore: the sync's access to the local notes database.
//
// The database queues every local change in `sync_outbox` by trigger. The store turns queued
// rows into sealed outgoing records (`next_outgoing`), removes the rows the server took
// (`ack`), keeps the pull cursor, queues the whole database for a first push (`enqueue_all`),
// and applies pages of pulled records (`apply_remote`) in one transaction during which the
// outbox triggers stay silent.
//
// Conflicts are decided by version (UUID text, compared bytewise; a tombstone's version is the
// deleted version followed by "~"): a remote record replaces the stored row only when its
// version is greater, and is skipped while this device still has a queued change at least as
// new. Locked content is opened with the store's vault key before it is sent, and sealed again
// under it when it arrives, so no locked text is stored in the clear; inline code blocks that
// arrive before their parent block wait in `sync_deferred` (sealed under the vault key when
// the store has one) until the parent exists, and so do memberships of a block or collection
// deleted here, until a newer version of it comes back or a newer tombstone confirms it.
//
// The store holds only its pool handle and an optional copy of the vault key (wiped when
// replaced or dropped); nothing is cached between calls. Every call runs blocking SQLite
// statements on a pooled connection, so callers on an async runtime run it on the blocking
// pool. One store may be used from several threads; SQLite orders the writers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "secret_key.h"
#include "sync_record.h"

namespace qor_shared::sync_store {

using PoolPtr = std::shared_ptr<base::sqlite::Pool>;

inline constexpr const char* kCursorKey = "pull_cursor";
inline constexpr const char* kLogTarget = "qor_shared::sync_store";

// What one page of pulled records did.
struct ApplyCounts {
  std::uint32_t applied = 0;   // changed the database (parked records applied now included)
  std::uint32_t skipped = 0;   // changed nothing: a local change was as new, an older version, an unknown kind
  std::uint32_t deferred = 0;  // parked: inline blocks before their parent, memberships of deleted rows
  std::uint32_t failed = 0;    // records that failed their checks or did not open

  bool operator==(const ApplyCounts&) const = default;
};

// Opens locked stored text for sending: (vault key, record id, stored text) -> text in the clear.
using Opener = std::function<base::Result<std::string>(const SecretKey&, std::string_view, std::string_view)>;

class SyncStore {
 public:
  // A store without a vault key.
  explicit SyncStore(PoolPtr pool);

  SyncStore(SyncStore&&) noexcept = default;
  SyncStore& operator=(SyncStore&&) noexcept = default;

  // The same store holding `vault_key` (a key held before is wiped).
  SyncStore with_vault_key(std::optional<SecretKey> vault_key) &&;

  // Up to `limit` queued rows in queue order turned into records: live blocks and collections
  // first, then inline blocks, memberships and tombstones. Rows whose record vanished are
  // dropped from the queue; locked rows that cannot be opened stay queued and are left out.
  base::Result<std::vector<SyncRecord>> next_outgoing(const SecretKey& account_key, std::int64_t limit) const;

  // Removes the queued rows whose record id and version both match, all or none; gives how many
  // went. A removed tombstone leaves its deletion mark.
  base::Result<std::int64_t> ack(const std::vector<RecordRef>& refs) const;

  // Rows in the outbox, held-back ones included.
  base::Result<std::int64_t> pending_count() const;

  // The pull cursor; absent or unreadable reads as 0.
  base::Result<std::int64_t> get_cursor() const;
  base::Status set_cursor(std::int64_t cursor) const;
  base::Status set_state(std::string_view key, std::string_view value) const;

  // Queues every block, inline block, collection and membership that has no queued row yet.
  base::Status enqueue_all() const;

  // `stored` unchanged when not locked; opened with the vault key when locked, or none (logged)
  // when there is no key or it does not open.
  std::optional<std::string> readable(std::string_view record_id, std::string stored, bool locked,
                                      const Opener& opener) const;

  // Opens every record of the page, then applies the opened ones in one guarded transaction.
  // A record that fails its checks or does not open is logged and counted as failed; any
  // failure after the transaction began rolls back the whole page and is returned. When
  // `cursor_after` is given, the pull cursor is set to it in the same transaction: a page and
  // the place after it are stored together, with one commit.
  base::Result<ApplyCounts> apply_remote(const SecretKey& account_key, const std::vector<SyncRecord>& records,
                                         std::optional<std::int64_t> cursor_after = std::nullopt) const;

  const PoolPtr& pool() const { return pool_; }
  bool has_vault_key() const { return vault_key_.has_value(); }

 private:
  PoolPtr pool_;
  std::optional<SecretKey> vault_key_;
};

// The vault key, or "no vault key to store locked record {id}".
base::Result<const SecretKey*> require_vault_key(const std::optional<SecretKey>& vault_key, std::string_view record_id);

// The cursor text as a decimal 64-bit integer: optional sign, digits only, in range; else 0.
std::int64_t parse_cursor(std::string_view text);

}  // namespace qor_shared::sync_store
