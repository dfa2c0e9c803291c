// Applying a page of pulled records: `SyncStore::apply_remote` and its steps.

#include <sodium.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/json_write.h"
#include "base/log.h"
#include "crypto.h"
#include "crypto_labels.h"
#include "sync_sql.h"
#include "sync_store.h"
#include "text.h"
#include "vault.h"

namespace qor_shared::sync_store {
namespace {

using detail::listable;
using detail::shown;
using detail::StatementCache;
using detail::text_at;

template <class Payload>
struct Opened {
  const SyncRecord* record;
  std::optional<Payload> payload;  // none for a tombstone
};

struct OpenedMembership {
  const SyncRecord* record;
  bool live;
};

enum class Outcome { applied, skipped, deferred };

// Everything the steps share: the transaction's statements, the vault key and the counts.
struct Apply {
  StatementCache& sql;
  const std::optional<SecretKey>& vault_key;
  ApplyCounts& counts;

  void count(Outcome outcome) {
    ++(outcome == Outcome::applied ? counts.applied : outcome == Outcome::skipped ? counts.skipped : counts.deferred);
  }
};

// True when this device still has a queued change of the record at least as new.
base::Result<bool> local_pending_wins(Apply& a, const std::string& record_id, const std::string& remote_version) {
  auto rows = a.sql.query("SELECT version FROM sync_outbox WHERE recordId = ?", {record_id});
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return false;
  return text_at(rows->front(), 0) >= remote_version;
}

// What this device holds of a record as a page reaches it: its queued change, the version it
// deleted it at, and for a block its lock flag (none: no such block).
struct Stored {
  std::optional<std::string> queued;
  std::optional<std::string> deleted;
  std::optional<bool> locked;
};

Stored stored_from(const base::sqlite::Row& row, std::size_t first) {
  Stored out{detail::optional_text_at(row, first), detail::optional_text_at(row, first + 1), std::nullopt};
  if (first + 2 < row.size() && !std::holds_alternative<std::nullptr_t>(row[first + 2])) {
    out.locked = detail::int_at(row, first + 2) != 0;
  }
  return out;
}

// One record's state, read in one statement.
base::Result<Stored> read_stored(Apply& a, const SyncRecord& record) {
  auto rows = a.sql.query(
      "SELECT (SELECT version FROM sync_outbox WHERE recordId = ?1), (SELECT version FROM sync_deletions WHERE "
      "recordType = ?2 AND recordId = ?1), (SELECT isLocked FROM blocks WHERE ?2 = 'block' AND blockId = ?1)",
      {record.record_id, record.record_type});
  if (!rows) return base::fail(rows.error());
  return stored_from(rows->front(), 0);
}

// The state of every listable record of one kind in a page, read in one statement.
template <class Item>
base::Result<std::unordered_map<std::string, Stored>> read_stored_page(Apply& a, const std::vector<Item>& items) {
  std::unordered_map<std::string, Stored> out;
  if (items.empty()) return out;
  std::string ids = "[";
  for (const auto& item : items) {
    if (!listable(item.record->record_id)) continue;
    if (ids.size() > 1) ids += ',';
    base::json::append_string(ids, item.record->record_id);
  }
  ids += ']';
  auto rows = a.sql.query(
      "SELECT j.value, (SELECT version FROM sync_outbox WHERE recordId = j.value), (SELECT version FROM "
      "sync_deletions WHERE recordType = ?2 AND recordId = j.value), (SELECT isLocked FROM blocks WHERE ?2 = "
      "'block' AND blockId = j.value) FROM json_each(?1) j",
      {ids, items.front().record->record_type});
  if (!rows) return base::fail(rows.error());
  for (const auto& row : *rows) out.emplace(text_at(row, 0), stored_from(row, 1));
  return out;
}

// Why a remote record is not applied: this device still has a queued change at least as new,
// or deleted the record at a version at least as new.
enum class Verdict { apply, pending_wins, deleted_here };

Verdict verdict(const SyncRecord& record, const Stored& stored) {
  if (stored.queued && *stored.queued >= record.version) return Verdict::pending_wins;
  if (stored.deleted && !record.deleted && *stored.deleted >= record.version) return Verdict::deleted_here;
  return Verdict::apply;
}

// Keeps the version a tombstone removed, for a record this device held: one it has just
// removed (`held`), or one it deleted or marked before. A server could send tombstones for
// ids without end; marks for ids never held would fill the disk. Marks wait in `held` and
// `known` (JSON lists of [type, id, version]) and are written together by `write_marks`.
struct Marks {
  std::string held = "[";
  std::string known = "[";

  void add(const SyncRecord& record, bool was_held) {
    detail::append_list_row(was_held ? held : known, {record.record_type, record.record_id, record.version});
  }
};

// Writes the waiting marks (no id twice among them) and empties the lists.
base::Status write_marks(Apply& a, Marks& marks) {
  if (marks.held.size() > 1) {
    auto st = a.sql.execute(
        "INSERT INTO sync_deletions (recordType, recordId, version) SELECT j.value ->> 0, j.value ->> 1, j.value ->> "
        "2 FROM json_each(?1) j WHERE true ON CONFLICT(recordType, recordId) DO UPDATE SET version = "
        "excluded.version WHERE excluded.version > sync_deletions.version",
        {marks.held + "]"});
    if (!st) return base::fail(st.error());
  }
  if (marks.known.size() > 1) {
    auto st = a.sql.execute(
        "UPDATE sync_deletions SET version = m.v FROM (SELECT j.value ->> 0 AS t, j.value ->> 1 AS i, j.value ->> 2 "
        "AS v FROM json_each(?1) j) m WHERE recordType = m.t AND recordId = m.i AND version < m.v",
        {marks.known + "]"});
    if (!st) return base::fail(st.error());
  }
  marks = Marks{};
  return {};
}

base::Status clear_pending(Apply& a, const std::string& record_id) {
  auto st = a.sql.execute("DELETE FROM sync_outbox WHERE recordId = ?", {record_id});
  if (!st) return base::fail(st.error());
  return {};
}

// Clears the outbox row of a record that changed the database.
base::Result<Outcome> applied_if(Apply& a, bool changed, const std::string& record_id) {
  if (!changed) return Outcome::skipped;
  if (auto st = clear_pending(a, record_id); !st) return base::fail(st.error());
  return Outcome::applied;
}

// A parked inline block's payload is sealed under the vault key when the store has one: its
// parent may turn out to be locked, and then its text must not sit in the clear meanwhile.
std::string deferred_aad(std::string_view record_id, std::string_view version) {
  std::string aad(crypto::labels::kDeferred);
  aad.append(record_id);
  aad.push_back('\0');
  aad.append(version);
  return aad;
}

base::Result<std::string> park_text(const std::optional<SecretKey>& vault_key, const std::string& record_id,
                                    const std::string& version, const InlinePayload& payload) {
  std::string json = write_payload(payload);
  if (!vault_key) return json;
  auto envelope = crypto::seal(*vault_key, crypto::as_bytes(json), crypto::as_bytes(deferred_aad(record_id, version)));
  sodium_memzero(json.data(), json.size());
  if (!envelope) return base::fail(envelope.error());
  return crypto::base64_encode(*envelope);
}

// Plain JSON begins with "{", which Base64 never holds.
bool is_sealed_park(std::string_view text) { return !text.starts_with('{'); }

base::Result<InlinePayload> read_parked(const SecretKey* vault_key, const std::string& record_id,
                                        const std::string& version, const std::string& text) {
  if (!is_sealed_park(text)) return read_inline_payload(text);
  auto envelope = crypto::base64_decode(text);
  if (!envelope) return base::fail(envelope.error());
  auto plain = crypto::open(*vault_key, *envelope, crypto::as_bytes(deferred_aad(record_id, version)));
  if (!plain) return base::fail(plain.error());
  auto payload = read_inline_payload(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  sodium_memzero(plain->data(), plain->size());
  return payload;
}

// ---- parking
//
// A parked row waits for the row its parentBlockId names: an inline block for its parent
// block, a membership for the block or collection that this device knows as deleted. Inline ids
// are UUIDs; membership ids always hold a "/".

// Keeps the newest version of a record parked until `waits_for` exists.
base::Status park(Apply& a, const std::string& id, const std::string& waits_for, const std::string& version,
                  const std::string& text) {
  auto parked = a.sql.execute(
      "INSERT INTO sync_deferred (recordId, parentBlockId, version, payload) VALUES (?, ?, ?, ?) ON "
      "CONFLICT(recordId) DO UPDATE SET parentBlockId = excluded.parentBlockId, version = excluded.version, "
      "payload = excluded.payload WHERE excluded.version > sync_deferred.version",
      {id, waits_for, version, text});
  if (!parked) return base::fail(parked.error());
  return {};
}

// A tombstone of a block or collection ends the wait of what was parked for it, unless it only
// repeats a deletion this device already knew of (its own deletion coming back, say): a newer
// live version may still follow that one and bring the record back. Runs before the tombstone
// leaves its own mark.
base::Status drop_parked_for(Apply& a, const SyncRecord& tombstone) {
  auto dropped = a.sql.execute(
      "DELETE FROM sync_deferred WHERE parentBlockId = ?1 AND NOT EXISTS (SELECT 1 FROM sync_deletions WHERE "
      "recordType = ?2 AND recordId = ?1 AND version >= ?3)",
      {tombstone.record_id, tombstone.record_type, tombstone.version});
  if (!dropped) return base::fail(dropped.error());
  return {};
}

// A tombstone of a parked record removes a parked row of an older version; whether it did.
base::Result<bool> drop_parked_record(Apply& a, const std::string& id, const std::string& version) {
  auto dropped = a.sql.execute("DELETE FROM sync_deferred WHERE recordId = ? AND version < ?", {id, version});
  if (!dropped) return base::fail(dropped.error());
  return *dropped > 0;
}

// Tries the parked rows that `sql` selects (recordId, version, payload) once more: each leaves
// the table, loses to a queued local change at least as new, or goes through `step` (which may
// park it again). Gives how many changed a row.
template <class Step>
base::Result<std::uint32_t> retry_parked(Apply& a, const char* sql, Step step) {
  auto rows = a.sql.query(sql, {});
  if (!rows) return base::fail(rows.error());
  std::uint32_t applied = 0;
  for (const auto& row : *rows) {
    const std::string id = text_at(row, 0);
    const std::string version = text_at(row, 1);
    const std::string text = text_at(row, 2);
    if (is_sealed_park(text) && !a.vault_key) {
      // Parked by a run that had the vault key; it waits until sync runs with it again.
      base::log::warn(kLogTarget, "[SYNC] Holding deferred record " + id + ": no vault key");
      continue;
    }
    auto removed = a.sql.execute("DELETE FROM sync_deferred WHERE recordId = ?", {id});
    if (!removed) return base::fail(removed.error());
    auto wins = local_pending_wins(a, id, version);
    if (!wins) return base::fail(wins.error());
    if (*wins) continue;
    auto outcome = step(a, id, version, text);
    if (!outcome) return base::fail(outcome.error());
    if (*outcome == Outcome::applied) ++applied;
  }
  return applied;
}

// ---- blocks

constexpr const char* kBlockUpsertSql =
    "INSERT INTO blocks (blockId, contentType, content, createdAt, updatedAt, assignedDate, sortKey, isDirty, "
    "version, isLocked, title)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10)\n"
    "ON CONFLICT(blockId) DO UPDATE SET\n"
    "contentType = excluded.contentType,\n"
    "content = excluded.content,\n"
    "createdAt = excluded.createdAt,\n"
    "updatedAt = excluded.updatedAt,\n"
    "assignedDate = excluded.assignedDate,\n"
    "sortKey = excluded.sortKey,\n"
    "isDirty = 0,\n"
    "version = excluded.version,\n"
    "isLocked = excluded.isLocked,\n"
    "title = excluded.title\n"
    "WHERE excluded.version > blocks.version\n"
    "-- Same version stored by an app that ignored the lock flag (see migration v6)\n"
    "OR (excluded.version = blocks.version AND excluded.isLocked != blocks.isLocked)";

base::Result<Outcome> apply_block(Apply& a, const Opened<BlockPayload>& item, const Stored& stored) {
  const std::string& id = item.record->record_id;
  const std::string& version = item.record->version;
  if (!item.payload) {
    auto deleted = a.sql.execute("DELETE FROM blocks WHERE blockId = ? AND version < ?", {id, version});
    if (!deleted) return base::fail(deleted.error());
    if (auto st = drop_parked_for(a, *item.record); !st) return base::fail(st.error());
    return applied_if(a, *deleted > 0, id);
  }

  const BlockPayload& p = *item.payload;
  const std::optional<bool>& current = stored.locked;

  std::string content;
  std::optional<std::string> title;
  if (!p.locked) {
    content = p.content;
    title = p.vault_title ? vault::clean_title(*p.vault_title) : std::nullopt;
  } else {
    // Sealed before the version guard: a locked record needs the key even when it would lose.
    auto key = require_vault_key(a.vault_key, id);
    if (!key) return base::fail(key.error());
    auto sealed = vault::seal_content(**key, id, p.content);
    if (!sealed) return base::fail(sealed.error());
    content = std::move(*sealed);
    auto sealed_title = vault::seal_title(**key, id, p.vault_title.value_or(""));
    if (!sealed_title) return base::fail(sealed_title.error());
    title = std::move(*sealed_title);
  }

  auto changed = a.sql.execute(kBlockUpsertSql, {id, p.content_type, content, p.created_at, p.updated_at,
                                                 p.assigned_date, p.sort_key, version, p.locked, title});
  if (!changed) return base::fail(changed.error());
  if (*changed == 0) return Outcome::skipped;

  if (current.has_value() && *current != p.locked) {
    // The lock flag changed: its inline blocks follow, keeping their versions.
    auto key = require_vault_key(a.vault_key, id);
    if (!key) return base::fail(key.error());
    if (auto st = vault::convert_inlines(a.sql.connection(), **key, id, p.locked, false); !st) {
      return base::fail(st.error());
    }
  }
  return applied_if(a, true, id);
}

// ---- inline code blocks

constexpr const char* kInlineUpsertSql =
    "INSERT INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(blockId) DO UPDATE SET\n"
    "parentBlockId = excluded.parentBlockId,\n"
    "content = excluded.content,\n"
    "language = excluded.language,\n"
    "createdAt = excluded.createdAt,\n"
    "updatedAt = excluded.updatedAt,\n"
    "version = excluded.version\n"
    "WHERE excluded.version > inline_blocks.version";

// Writes one inline code block, sealed when its parent is locked; whether a row changed.
base::Result<bool> upsert_inline(Apply& a, const std::string& id, const std::string& version, const InlinePayload& p) {
  auto parent = a.sql.query("SELECT isLocked FROM blocks WHERE blockId = ?", {p.parent_block_id});
  if (!parent) return base::fail(parent.error());
  std::string content;
  if (!parent->empty() && detail::int_at(parent->front(), 0) != 0) {
    auto key = require_vault_key(a.vault_key, id);
    if (!key) return base::fail(key.error());
    auto sealed = vault::seal_content(**key, id, p.content);
    if (!sealed) return base::fail(sealed.error());
    content = std::move(*sealed);
  } else {
    content = p.content;
  }
  auto changed = a.sql.execute(kInlineUpsertSql,
                               {id, p.parent_block_id, content, p.language, p.created_at, p.updated_at, version});
  if (!changed) return base::fail(changed.error());
  return *changed > 0;
}

base::Result<Outcome> apply_inline(Apply& a, const Opened<InlinePayload>& item, const Stored&) {
  const std::string& id = item.record->record_id;
  const std::string& version = item.record->version;
  if (!item.payload) {
    auto deleted = a.sql.execute("DELETE FROM inline_blocks WHERE blockId = ? AND version < ?", {id, version});
    if (!deleted) return base::fail(deleted.error());
    auto parked = drop_parked_record(a, id, version);
    if (!parked) return base::fail(parked.error());
    return applied_if(a, *deleted > 0 || *parked, id);
  }

  const InlinePayload& p = *item.payload;
  auto parent = a.sql.query("SELECT 1 FROM blocks WHERE blockId = ?", {p.parent_block_id});
  if (!parent) return base::fail(parent.error());
  if (parent->empty()) {
    auto text = park_text(a.vault_key, id, version, p);
    if (!text) return base::fail(text.error());
    if (auto st = park(a, id, p.parent_block_id, version, *text); !st) return base::fail(st.error());
    return Outcome::deferred;
  }
  auto changed = upsert_inline(a, id, version, p);
  if (!changed) return base::fail(changed.error());
  return applied_if(a, *changed, id);
}

// Applies the parked inline blocks whose parent block now exists; gives how many changed a row.
base::Result<std::uint32_t> retry_deferred(Apply& a) {
  return retry_parked(
      a,
      "SELECT d.recordId, d.version, d.payload FROM sync_deferred d JOIN blocks b ON b.blockId = d.parentBlockId "
      "WHERE instr(d.recordId, '/') = 0",
      [](Apply& a, const std::string& id, const std::string& version,
         const std::string& text) -> base::Result<Outcome> {
        auto payload = read_parked(a.vault_key ? &*a.vault_key : nullptr, id, version, text);
        if (!payload) return base::fail(payload.error());
        auto changed = upsert_inline(a, id, version, *payload);
        if (!changed) return base::fail(changed.error());
        return applied_if(a, *changed, id);
      });
}

// ---- collections and memberships

base::Result<Outcome> apply_collection(Apply& a, const Opened<CollectionPayload>& item, const Stored&) {
  const std::string& id = item.record->record_id;
  const std::string& version = item.record->version;
  auto changed = item.payload
                     ? a.sql.execute(
                           "INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES (?1, ?2, "
                           "?5, ?3, ?4) ON CONFLICT(collectionId) DO UPDATE SET name = excluded.name, color = "
                           "excluded.color, createdAt = excluded.createdAt, version = excluded.version WHERE "
                           "excluded.version > collections.version",
                           {id, item.payload->name, item.payload->created_at, version, item.payload->color})
                     : a.sql.execute("DELETE FROM collections WHERE collectionId = ? AND version < ?", {id, version});
  if (!changed) return base::fail(changed.error());
  if (!item.payload) {
    if (auto st = drop_parked_for(a, *item.record); !st) return base::fail(st.error());
  }
  return applied_if(a, *changed > 0, id);
}

base::Result<Outcome> membership_step(Apply& a, const std::string& id, const std::string& version, bool live) {
  auto parts = split_membership_id(id);
  if (!parts) return base::fail(parts.error());
  if (!live) {
    auto deleted = a.sql.execute("DELETE FROM block_collections WHERE blockId = ? AND collectionId = ? AND version < ?",
                                 {parts->first, parts->second, version});
    if (!deleted) return base::fail(deleted.error());
    auto parked = drop_parked_record(a, id, version);
    if (!parked) return base::fail(parked.error());
    return applied_if(a, *deleted > 0 || *parked, id);
  }
  // A block or collection deleted here may yet come back at a newer version (an edit made
  // elsewhere before the deletion was seen there): the membership waits for it, rather than
  // becoming a hidden row now or being lost.
  auto gone = a.sql.query(
      "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM blocks WHERE blockId = ?1) AND (EXISTS (SELECT 1 FROM "
      "sync_deletions WHERE recordType = 'block' AND recordId = ?1) OR EXISTS (SELECT 1 FROM sync_outbox WHERE "
      "recordId = ?1 AND recordType = 'block' AND deleted = 1)) THEN ?1 WHEN NOT EXISTS (SELECT 1 FROM collections "
      "WHERE collectionId = ?2) AND (EXISTS (SELECT 1 FROM sync_deletions WHERE recordType = 'collection' AND "
      "recordId = ?2) OR EXISTS (SELECT 1 FROM sync_outbox WHERE recordId = ?2 AND recordType = 'collection' AND "
      "deleted = 1)) THEN ?2 END",
      {parts->first, parts->second});
  if (!gone) return base::fail(gone.error());
  if (auto waits_for = detail::optional_text_at(gone->front(), 0)) {
    if (auto st = park(a, id, *waits_for, version, std::string(kMembershipPayload)); !st) {
      return base::fail(st.error());
    }
    return Outcome::deferred;
  }
  auto changed = a.sql.execute(
      "INSERT INTO block_collections (blockId, collectionId, version) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(blockId, collectionId) DO UPDATE SET version = excluded.version WHERE "
      "excluded.version > block_collections.version",
      {parts->first, parts->second, version});
  if (!changed) return base::fail(changed.error());
  return applied_if(a, *changed > 0, id);
}

base::Result<Outcome> apply_membership(Apply& a, const OpenedMembership& item, const Stored&) {
  return membership_step(a, item.record->record_id, item.record->version, item.live);
}

// Applies the parked memberships whose block or collection exists again (one that still lacks
// the other is parked again for it); gives how many changed a row.
base::Result<std::uint32_t> retry_memberships(Apply& a) {
  return retry_parked(a,
                      "SELECT d.recordId, d.version, d.payload FROM sync_deferred d WHERE instr(d.recordId, '/') > 0 "
                      "AND (EXISTS (SELECT 1 FROM blocks WHERE blockId = d.parentBlockId) OR EXISTS (SELECT 1 FROM "
                      "collections WHERE collectionId = d.parentBlockId))",
                      [](Apply& a, const std::string& id, const std::string& version, const std::string&) {
                        return membership_step(a, id, version, true);
                      });
}

// Each record in turn, after the pending check: a queued local change at least as new wins.
// The stored state of the page's records is read in one statement; a record whose id came
// earlier in the page (or does not fit a JSON list) is read on its own, after the marks so far
// are written, since the steps before it changed what is stored of it.
template <class Item, class Step>
base::Status apply_each(Apply& a, const std::vector<Item>& items, Step step) {
  auto page = read_stored_page(a, items);
  if (!page) return base::fail(page.error());
  std::unordered_set<std::string_view> seen;
  Marks marks;
  for (const auto& item : items) {
    const SyncRecord& record = *item.record;
    Stored stored;
    auto known = page->find(record.record_id);
    if (seen.insert(record.record_id).second && known != page->end()) {
      stored = std::move(known->second);
    } else {
      if (auto st = write_marks(a, marks); !st) return base::fail(st.error());
      auto read = read_stored(a, record);
      if (!read) return base::fail(read.error());
      stored = std::move(*read);
    }
    if (verdict(record, stored) != Verdict::apply) {
      a.count(Outcome::skipped);
      continue;
    }
    auto outcome = step(a, item, stored);
    if (!outcome) return base::fail(outcome.error());
    a.count(*outcome);
    // After the step: it compares the tombstone with the deletions known before it.
    if (record.deleted) marks.add(record, *outcome == Outcome::applied);
  }
  return write_marks(a, marks);
}

}  // namespace

base::Result<ApplyCounts> SyncStore::apply_remote(const SecretKey& account_key, const std::vector<SyncRecord>& records,
                                                  std::optional<std::int64_t> cursor_after) const {
  ApplyCounts counts;
  std::vector<Opened<BlockPayload>> blocks;
  std::vector<Opened<InlinePayload>> inlines;
  std::vector<Opened<CollectionPayload>> collections;
  std::vector<OpenedMembership> memberships;

  // Every record is checked and opened before the transaction; one that fails stays out alone.
  for (const auto& record : records) {
    auto opened = decrypt_record(account_key, record);
    if (!opened) {
      base::log::warn(kLogTarget, "[SYNC] Skipping remote record " + shown(record.record_id) + ": " +
                                      text::escape_controls(opened.error().message()));
      ++counts.failed;
      continue;
    }
    std::visit(
        [&](auto&& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, DecryptedBlock>) {
            blocks.push_back({&record, std::move(kind.payload)});
          } else if constexpr (std::is_same_v<Kind, DecryptedInline>) {
            inlines.push_back({&record, std::move(kind.payload)});
          } else if constexpr (std::is_same_v<Kind, DecryptedCollection>) {
            collections.push_back({&record, std::move(kind.payload)});
          } else if constexpr (std::is_same_v<Kind, DecryptedMembership>) {
            memberships.push_back({&record, kind.live});
          } else {
            base::log::debug(kLogTarget, "[SYNC] Skipping record of unknown type " + shown(record.record_type));
            ++counts.skipped;
          }
        },
        *opened);
  }

  auto conn = pool_->acquire();
  if (!conn) return base::fail(conn.error());
  auto tx = base::sqlite::Transaction::begin(**conn);
  if (!tx) return base::fail(tx.error());
  StatementCache sql(**conn);
  Apply a{sql, vault_key_, counts};

  // While the guard row exists the outbox triggers stay silent: nothing applied is queued again.
  if (auto st = sql.execute("INSERT OR REPLACE INTO sync_apply_guard (id) VALUES (1)", {}); !st) {
    return base::fail(st.error());
  }
  if (auto st = apply_each(a, blocks, apply_block); !st) return base::fail(st.error());
  if (auto st = apply_each(a, inlines, apply_inline); !st) return base::fail(st.error());
  auto retried = retry_deferred(a);
  if (!retried) return base::fail(retried.error());
  counts.applied += *retried;
  if (auto st = apply_each(a, collections, apply_collection); !st) return base::fail(st.error());
  if (auto st = apply_each(a, memberships, apply_membership); !st) return base::fail(st.error());
  auto retried_memberships = retry_memberships(a);
  if (!retried_memberships) return base::fail(retried_memberships.error());
  counts.applied += *retried_memberships;
  if (auto st = sql.execute("DELETE FROM sync_apply_guard", {}); !st) return base::fail(st.error());
  if (cursor_after) {
    auto st = sql.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
                          {kCursorKey, std::to_string(*cursor_after)});
    if (!st) return base::fail(st.error());
  }
  if (auto st = tx->commit(); !st) return base::fail(st.error());
  // A note that another device locked leaves its earlier plain text in the log until it is emptied.
  const bool sealed_any = std::any_of(blocks.begin(), blocks.end(),
                                      [](const Opened<BlockPayload>& b) { return b.payload && b.payload->locked; });
  if (sealed_any) vault::flush_log(**conn);
  return counts;
}

}  // namespace qor_shared::sync_store
