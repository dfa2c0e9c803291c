/*
 * Holds the SQL steps that build the notes database and hands them out as one ordered list. Blocks
 * and inline blocks come first, then an outbox with triggers that record each change to them, then
 * the lock flag and title, then collections with triggers of their own, and last a table of
 * deletion marks. From step 3 on the database itself queues changes for sync, so code that writes
 * a block need not do so. The steps share tables and columns and work only in the order listed.
 */
#include "lib/schema.h"

namespace app_lib::schema {
namespace {

// Starts by dropping the tables, so running it erases any notes already there. inline_blocks goes
// before blocks because it refers to it. The cascade from a block to its inline blocks works only
// on connections where SQLite's foreign keys are switched on. `version` and the block's
// `assignedDate` have no default, so an insert that leaves them out fails.
constexpr const char* kMigration1 = R"SQL(
DROP TABLE IF EXISTS inline_blocks;
DROP TABLE IF EXISTS blocks;
DROP TABLE IF EXISTS app_settings;

CREATE TABLE blocks (
    blockId TEXT PRIMARY KEY,
    contentType TEXT NOT NULL DEFAULT 'markdown',
    content TEXT NOT NULL DEFAULT '',
    createdAt TEXT NOT NULL,
    updatedAt TEXT NOT NULL,
    assignedDate TEXT NOT NULL,
    sortKey TEXT NOT NULL DEFAULT 'a0',
    lastSyncedAt TEXT,
    isDirty INTEGER NOT NULL DEFAULT 0,
    version TEXT NOT NULL
);
CREATE INDEX idx_blocks_date_sortkey ON blocks(assignedDate, sortKey);

CREATE TABLE inline_blocks (
    blockId TEXT PRIMARY KEY,
    parentBlockId TEXT NOT NULL REFERENCES blocks(blockId) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '',
    language TEXT NOT NULL DEFAULT 'javascript',
    inlineOrder INTEGER NOT NULL DEFAULT 0,
    createdAt TEXT NOT NULL,
    updatedAt TEXT NOT NULL,
    version TEXT NOT NULL
);
CREATE INDEX idx_inline_parent ON inline_blocks(parentBlockId, inlineOrder);

CREATE TABLE app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO app_settings (key, value, updated_at) VALUES
    ('device_id', '', datetime('now')),
    ('base_directory_type', 'app_data', datetime('now')),
    ('selected_directory_path', '', datetime('now'));
)SQL";

// The outbox keeps one row per record: three edits of a block leave a single entry with the last
// version. A deletion queues the old version with '~' added, so 'abc' becomes 'abc~', which sorts
// after 'abc' as text and so outranks the version it removes. While sync_apply_guard holds any row
// these triggers stay silent; a row left behind would keep later local changes out of the outbox.
// The closing inserts queue the notes that existed before the triggers, and OR IGNORE leaves
// entries already queued alone.
constexpr const char* kMigration3 = R"SQL(
CREATE TABLE IF NOT EXISTS sync_outbox (
    recordId TEXT PRIMARY KEY,
    recordType TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    version TEXT NOT NULL,
    queuedAt TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_outbox_queued ON sync_outbox(queuedAt);

CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_apply_guard (
    id INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS sync_deferred (
    recordId TEXT PRIMARY KEY,
    parentBlockId TEXT NOT NULL,
    version TEXT NOT NULL,
    payload TEXT NOT NULL
);

CREATE TRIGGER IF NOT EXISTS sync_blocks_insert AFTER INSERT ON blocks
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.blockId, 'block', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_blocks_update AFTER UPDATE ON blocks
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.blockId, 'block', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_blocks_delete AFTER DELETE ON blocks
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (OLD.blockId, 'block', 1, OLD.version || '~', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_inline_insert AFTER INSERT ON inline_blocks
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.blockId, 'inline', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_inline_update AFTER UPDATE ON inline_blocks
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.blockId, 'inline', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_inline_delete AFTER DELETE ON inline_blocks
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (OLD.blockId, 'inline', 1, OLD.version || '~', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

INSERT OR IGNORE INTO sync_outbox (recordId, recordType, deleted, version)
    SELECT blockId, 'block', 0, version FROM blocks;
INSERT OR IGNORE INTO sync_outbox (recordId, recordType, deleted, version)
    SELECT blockId, 'inline', 0, version FROM inline_blocks;
)SQL";

// SQLite accepts a NOT NULL column on an existing table only with a default that is not null; 0
// makes the blocks already stored unlocked. Adding a column fires no update trigger, so nothing is
// queued for sync.
constexpr const char* kMigration4 = R"SQL(
ALTER TABLE blocks ADD COLUMN isLocked INTEGER NOT NULL DEFAULT 0;
)SQL";

// May be null, so blocks already stored simply have no title. Step 7 renames this column, and SQL
// written for the finished schema must say `title`.
constexpr const char* kMigration5 = R"SQL(
ALTER TABLE blocks ADD COLUMN vaultTitle TEXT;
)SQL";

// Forgets how far pulling had come, while the outbox and all notes stay as they are. Without a
// saved cursor the statement deletes nothing and still succeeds.
constexpr const char* kMigration6 = R"SQL(
DELETE FROM sync_state WHERE key = 'pull_cursor';
)SQL";

// A membership is queued under both ids, so block 'b1' in collection 'c1' becomes 'b1/c1'.
// block_collections has no foreign keys, so a membership can be stored before its block or
// collection; the two collections_ triggers do the clearing up instead. Deleting a block that is
// in two collections removes two rows, and each queues its own deletion. Those two triggers have
// no guard condition: memberships are cleared while the guard is set too, only without being
// queued. The rename fails if repeated, so this step can run only once.
constexpr const char* kMigration7 = R"SQL(
ALTER TABLE blocks RENAME COLUMN vaultTitle TO title;

CREATE TABLE IF NOT EXISTS collections (
    collectionId TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT '',
    createdAt TEXT NOT NULL,
    version TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS block_collections (
    blockId TEXT NOT NULL,
    collectionId TEXT NOT NULL,
    version TEXT NOT NULL,
    PRIMARY KEY (blockId, collectionId)
);
CREATE INDEX IF NOT EXISTS idx_block_collections_collection ON block_collections(collectionId);

CREATE TRIGGER IF NOT EXISTS sync_collections_insert AFTER INSERT ON collections
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.collectionId, 'collection', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_collections_update AFTER UPDATE ON collections
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.collectionId, 'collection', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_collections_delete AFTER DELETE ON collections
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (OLD.collectionId, 'collection', 1, OLD.version || '~', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_memberships_insert AFTER INSERT ON block_collections
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.blockId || '/' || NEW.collectionId, 'membership', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_memberships_update AFTER UPDATE ON block_collections
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (NEW.blockId || '/' || NEW.collectionId, 'membership', 0, NEW.version, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;
CREATE TRIGGER IF NOT EXISTS sync_memberships_delete AFTER DELETE ON block_collections
WHEN NOT EXISTS (SELECT 1 FROM sync_apply_guard)
BEGIN
    INSERT OR REPLACE INTO sync_outbox (recordId, recordType, deleted, version, queuedAt)
    VALUES (OLD.blockId || '/' || OLD.collectionId, 'membership', 1, OLD.version || '~', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

CREATE TRIGGER IF NOT EXISTS collections_block_deleted AFTER DELETE ON blocks
BEGIN
    DELETE FROM block_collections WHERE blockId = OLD.blockId;
END;
CREATE TRIGGER IF NOT EXISTS collections_collection_deleted AFTER DELETE ON collections
BEGIN
    DELETE FROM block_collections WHERE collectionId = OLD.collectionId;
END;

DELETE FROM sync_state WHERE key = 'pull_cursor';
)SQL";

// The version each deleted record had when it went, so that an older live version of it that a
// server sends again is not brought back.
constexpr const char* kMigration8 = R"SQL(
CREATE TABLE IF NOT EXISTS sync_deletions (
    recordType TEXT NOT NULL,
    recordId TEXT NOT NULL,
    version TEXT NOT NULL,
    PRIMARY KEY (recordType, recordId)
);
)SQL";

}  // namespace

// Order matters: steps 4 and 5 alter the table made by 1, step 6 clears a row in a table made by
// 3, and step 7 renames the column added by 5 and writes to the outbox from 3. The number in each
// entry must agree with the constant beside it; 2 is unused.
std::vector<shell::Migration> migrations() {
  return {
      {1, "Clean slate - new simplified schema", kMigration1},
      {3, "E2E sync outbox, cursor and triggers", kMigration3},
      {4, "Locked (vault) blocks", kMigration4},
      {5, "Locked block titles", kMigration5},
      {6, "Re-pull to lock blocks stored by pre-vault versions", kMigration6},
      {7, "Collections", kMigration7},
      {8, "Sync deletion marks", kMigration8},
  };
}

}  // namespace app_lib::schema
