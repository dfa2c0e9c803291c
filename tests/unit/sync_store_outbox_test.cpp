// The sync store's outgoing side: building batches from the outbox, acknowledgement, the pull
// cursor and queueing the whole database.

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "base/log.h"
#include "base/uuid.h"
#include "tests/support/sync_store_support.h"
#include "vault.h"

namespace {

namespace ss = qor_shared::sync_store;
using sync_test::Device;
using sync_test::version;

// "type:id-or-label:deleted" of each record in batch order, ids replaced by the given labels.
std::string shape(const std::vector<ss::SyncRecord>& batch, const std::map<std::string, std::string>& labels) {
  // The deleted flag adds a trailing ":x", so a live block prints as "block:b" and a tombstone as
  // "block:gone:x". An empty batch gives an empty string.
  std::string out;
  for (const auto& r : batch) {
    if (!out.empty()) out += ",";
    // An id without a label is printed raw, so an unexpected record still shows up in the failed
    // comparison.
    auto it = labels.find(r.record_id);
    out += r.record_type + ":" + (it == labels.end() ? r.record_id : it->second) + (r.deleted ? ":x" : "");
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's device or
// account key. The tests mostly change ordinary tables through dev and let the outbox triggers
// queue the rows.
class SyncOutbox : public ::testing::Test {
 protected:
  Device dev;
  // Batches are encrypted with this key and opened again with it. It is separate from
  // dev.vault_key, which covers locked content at rest.
  ss::SecretKey account = ss::SecretKey::generate();

  std::vector<ss::SyncRecord> batch(std::int64_t limit = 200) {
    auto b = dev.store->next_outgoing(account, limit);
    // EXPECT is used because ASSERT macros need a void function. After an error the caller gets an
    // empty vector, so check the size before indexing where that matters.
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().full());
    return b ? *b : std::vector<ss::SyncRecord>{};
  }
  // Sets the queue time of a record so the order does not rest on the clock.
  void queued_at(const std::string& id, const std::string& time) {
    // Matches on the id alone; a membership's id is "block/collection", so it has to be passed in
    // that joined form.
    dev.exec("UPDATE sync_outbox SET queuedAt = ? WHERE recordId = ?", {time, id});
  }
};

TEST_F(SyncOutbox, LiveBlocksAndCollectionsGoFirstThenTheRestInQueueOrder) {
  const std::string b = base::uuid::v7(), c = base::uuid::v7(), i = base::uuid::v7(), gone = base::uuid::v7();
  dev.add_block(b, "text", version(1));
  dev.add_block(gone, "old", version(2));
  dev.add_inline(i, b, "code", version(3));
  dev.add_collection(c, "Work", version(4));
  dev.add_membership(b, c, version(5));
  // Deleting after the insert turns the queued row into a tombstone, which the expected shape
  // shows once, as "gone:x".
  dev.exec("DELETE FROM blocks WHERE blockId = ?", {gone});
  // The inline block gets the earliest time and still comes third, because live blocks and
  // collections outrank queue time. The rest then follow by time: inline .001, membership .003,
  // tombstone .005.
  queued_at(i, "2026-01-01T00:00:00.001Z");
  queued_at(b, "2026-01-01T00:00:00.002Z");
  queued_at(b + "/" + c, "2026-01-01T00:00:00.003Z");
  queued_at(c, "2026-01-01T00:00:00.004Z");
  queued_at(gone, "2026-01-01T00:00:00.005Z");

  auto out = batch();
  EXPECT_EQ(shape(out, {{b, "b"}, {c, "c"}, {i, "i"}, {gone, "gone"}, {b + "/" + c, "m"}}),
            "block:b,collection:c,inline:i,membership:m,block:gone:x");
  // The tombstone carries the deletion version and no ciphertext.
  EXPECT_EQ(out[4].version, version(2) + "~");
  EXPECT_EQ(out[4].ciphertext, std::nullopt);

  // Same millisecond: block rows (the tombstone is one too), then collections, then the rest;
  // the limit cuts the inline block and the membership.
  dev.exec("UPDATE sync_outbox SET queuedAt = '2026-01-01T00:00:00.000Z'");
  EXPECT_EQ(shape(batch(3), {{b, "b"}, {c, "c"}, {gone, "gone"}}), "block:b,collection:c,block:gone:x");
}

TEST_F(SyncOutbox, RecordsOpenToTheCurrentRowsPayload) {
  const std::string b = base::uuid::v7(), i = base::uuid::v7(), c = base::uuid::v7();
  dev.add_block(b, "first", version(1));
  // The edit replaces the queued version instead of adding a second row, so the batch below holds
  // three records and the block carries version(2).
  dev.edit_block(b, "second", version(2));
  dev.exec("UPDATE blocks SET title = '' WHERE blockId = ?", {b});  // no new version: the row is read as it is
  {
    // An inline block whose parent is gone (written past the foreign key): sent as stored.
    base::sqlite::OpenOptions no_fk;
    // SQLite enforces foreign keys per connection, so the orphan is written through a second
    // connection to the same file.
    no_fk.foreign_keys = false;
    auto raw = base::sqlite::Connection::open(dev.dir.path() / "local.db", no_fk);
    // The outbox triggers fire for this connection too, so the orphan is queued without a direct
    // insert into sync_outbox.
    ASSERT_TRUE(raw->execute("INSERT INTO inline_blocks (blockId, parentBlockId, content, createdAt, updatedAt, "
                             "version) VALUES (?, ?, 'orphan code', 'c', 'u', ?)",
                             {i, base::uuid::v7(), version(3)})
                    .has_value());
  }
  dev.add_collection(c, "Home", version(4));

  auto out = batch();
  ASSERT_EQ(out.size(), 3u);
  auto blk = ss::decrypt_record(account, out[0]);
  ASSERT_TRUE(blk.has_value()) << blk.error().full();
  const auto& bp = *std::get<ss::DecryptedBlock>(*blk).payload;
  EXPECT_EQ(out[0].version, version(2));
  EXPECT_EQ(bp.content, "second");
  // An empty title has to arrive as a present, empty value; a block with no title gives nullopt,
  // as the locked records test checks.
  EXPECT_EQ(bp.vault_title, "");
  EXPECT_FALSE(bp.locked);
  auto col = ss::decrypt_record(account, out[1]);
  EXPECT_EQ(std::get<ss::DecryptedCollection>(*col).payload->color, "#ff0000");
  auto inl = ss::decrypt_record(account, out[2]);
  ASSERT_TRUE(inl.has_value()) << inl.error().full();
  EXPECT_EQ(std::get<ss::DecryptedInline>(*inl).payload->content, "orphan code");
}

TEST_F(SyncOutbox, VanishedAndUnknownRowsLeaveTheQueue) {
  const std::string missing = base::uuid::v7(), tomb = base::uuid::v7();
  test_support::LogCapture logs;
  // Written straight into the outbox, since these rows have no matching data row. A live entry
  // needs its row to build a payload, so this one is dropped.
  dev.exec("INSERT INTO sync_outbox (recordId, recordType, deleted, version) VALUES (?, 'block', 0, ?)",
           {missing, version(1)});
  dev.exec("INSERT INTO sync_outbox (recordId, recordType, deleted, version) VALUES ('n1', 'note', 0, ?)",
           {version(2)});
  // A tombstone needs no payload, so even an unknown type is sent as it stands, while its live
  // counterpart n1 is dropped with a warning.
  dev.exec("INSERT INTO sync_outbox (recordId, recordType, deleted, version) VALUES ('n2', 'note', 1, ?)",
           {version(3) + "~"});
  // Without a slash the id cannot be split into block and collection; the row is dropped without a
  // log line naming it.
  dev.exec("INSERT INTO sync_outbox (recordId, recordType, deleted, version) VALUES ('noslash', 'membership', 0, ?)",
           {version(4)});
  dev.exec("INSERT INTO sync_outbox (recordId, recordType, deleted, version) VALUES (?, 'inline', 1, ?)",
           {tomb, version(5) + "~"});

  auto out = batch();
  EXPECT_EQ(shape(out, {{tomb, "t"}}), "note:n2:x,inline:t:x");
  // Building the batch removes the dropped rows itself, while the two sent rows stay queued until
  // they are acknowledged. The inner ORDER BY fixes the order that group_concat sees.
  EXPECT_EQ(dev.text("SELECT group_concat(recordId) FROM (SELECT recordId FROM sync_outbox ORDER BY recordId)"),
            tomb + ",n2");
  EXPECT_EQ(logs.count(base::log::Level::warn, "[SYNC] Dropping outbox row with unknown type note"), 1);
  EXPECT_FALSE(logs.any_containing("noslash"));
}

TEST_F(SyncOutbox, LockedRecordsOpenWithTheVaultKeyOrAreHeldBack) {
  const std::string plain_title = base::uuid::v7(), titled = base::uuid::v7(), code = base::uuid::v7();
  dev.add_block(plain_title, "secret one", version(1));
  dev.add_block(titled, "secret two", version(2));
  // The title is set before the lock below, so that locking covers it along with the content.
  dev.exec("UPDATE blocks SET title = 'Private title' WHERE blockId = ?", {titled});
  dev.add_inline(code, titled, "secret code", version(3));
  // Locking a block takes its inline blocks with it: the code record is never locked by name, yet
  // it is held back below when the key is missing.
  for (const auto& id : {plain_title, titled}) {
    auto locked = qor_shared::vault::set_block_locked(dev.pool, dev.vault_key, id, true);
    ASSERT_TRUE(locked.has_value()) << locked.error().full();
  }
  // Confirms that the plain text has left the blocks table; otherwise the checks on opened content
  // would prove nothing about the vault key.
  ASSERT_EQ(dev.count("SELECT COUNT(*) FROM blocks WHERE content LIKE 'secret%'"), 0);

  // With the key: sent opened, marked locked, the title included.
  auto out = batch();
  ASSERT_EQ(out.size(), 3u);
  std::map<std::string, ss::DecryptedRecord> opened;
  // Keyed by id so that the checks do not depend on which of the two blocks comes first.
  for (const auto& r : out) opened.emplace(r.record_id, *ss::decrypt_record(account, r));
  EXPECT_EQ(std::get<ss::DecryptedBlock>(opened.at(plain_title)).payload->content, "secret one");
  EXPECT_EQ(std::get<ss::DecryptedBlock>(opened.at(plain_title)).payload->vault_title, std::nullopt);
  const auto& tp = *std::get<ss::DecryptedBlock>(opened.at(titled)).payload;
  EXPECT_TRUE(tp.locked);
  EXPECT_EQ(tp.vault_title, "Private title");
  EXPECT_EQ(std::get<ss::DecryptedInline>(opened.at(code)).payload->content, "secret code");

  // Without a key, or with the wrong one: held back and logged, still counted as pending.
  for (bool wrong_key : {false, true}) {
    // A new capture for each pass keeps the expected count of one from including the other pass's
    // warnings.
    test_support::LogCapture logs;
    ss::SyncStore keyless = ss::SyncStore(dev.pool).with_vault_key(
        wrong_key ? std::optional<ss::SecretKey>(ss::SecretKey::generate()) : std::nullopt);
    auto held = keyless.next_outgoing(account, 200);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->empty());
    // Held rows stay in the outbox, unlike vanished ones, so they can still go out once the right
    // key is there.
    EXPECT_EQ(*keyless.pending_count(), 3);
    if (!wrong_key) {
      EXPECT_EQ(logs.count(base::log::Level::warn, "[SYNC] Holding locked record " + titled + ": no vault key"), 1);
    } else {
      EXPECT_EQ(logs.count(base::log::Level::warn,
                           "[SYNC] Holding locked record " + code + ": decryption failed (wrong key or tampered data)"),
                1);
    }
  }

  // A held-back row still uses up its place within the limit.
  ss::SyncStore keyless(dev.pool);
  dev.add_block(base::uuid::v7(), "later", version(9));
  dev.exec("UPDATE sync_outbox SET queuedAt = '2026-01-01T00:00:00.000Z' WHERE recordType = 'block' AND version < ?",
           {version(9)});
  // The two locked blocks are now the oldest and fill both places, so the batch is empty although
  // "later" is ready. An empty batch therefore does not mean an empty queue. With a limit of 10
  // all four rows are read and "later" alone is sent.
  EXPECT_TRUE(keyless.next_outgoing(account, 2)->empty());
  EXPECT_EQ(keyless.next_outgoing(account, 10)->size(), 1u);
}

TEST_F(SyncOutbox, AckRemovesOnlyTheVersionsSent) {
  const std::string a = base::uuid::v7(), b = base::uuid::v7();
  dev.add_block(a, "a", version(1));
  dev.add_block(b, "b", version(2));
  auto out = batch();
  ASSERT_EQ(out.size(), 2u);
  // The queue row for b moves to version(3) while the batch still holds version(2), so the
  // acknowledgement below no longer matches it.
  dev.edit_block(b, "b edited while the push was in flight", version(3));
  std::vector<ss::RecordRef> refs;
  for (const auto& r : out) refs.push_back({r.record_id, r.version});
  // Acknowledging a record that is not queued must not make the call fail.
  refs.push_back({"unknown", version(7)});
  ASSERT_TRUE(dev.store->ack(refs).has_value());
  EXPECT_EQ(dev.outbox(), b + ":block:0:" + version(3));
  EXPECT_EQ(*dev.store->pending_count(), 1);
}

TEST_F(SyncOutbox, CursorReadsDecimalOrZero) {
  EXPECT_EQ(*dev.store->get_cursor(), 0);
  // The whole text has to be one optional sign followed by digits that fit in 64 bits. Trailing
  // letters, spaces, doubled signs and overflow give 0; an overflowing value is not clamped to the
  // limit.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"12a", 0},
      {"12345678901234567890", 0},
      {"-5", -5},
      {"+42", 42},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {" 7", 0},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, expected] : cases) {
    // set_state stores raw text, which allows values that set_cursor, taking a number, could not
    // write.
    ASSERT_TRUE(dev.store->set_state(ss::kCursorKey, text).has_value());
    EXPECT_EQ(*dev.store->get_cursor(), expected) << "'" << text << "'";
  }
  ASSERT_TRUE(dev.store->set_cursor(0).has_value());
  // Reads the stored text because get_cursor also returns 0 for missing or unreadable values.
  EXPECT_EQ(dev.text("SELECT value FROM sync_state WHERE key = 'pull_cursor'"), "0");
  ASSERT_TRUE(dev.store->set_cursor(-17).has_value());
  EXPECT_EQ(*dev.store->get_cursor(), -17);
}

TEST_F(SyncOutbox, EnqueueAllKeepsQueuedRowsAndAddsTheRest) {
  const std::string a = base::uuid::v7(), b = base::uuid::v7(), gone = base::uuid::v7(), c = base::uuid::v7();
  // Rows written while the outbox triggers were silent, as the apply of pulled records leaves them.
  dev.exec("INSERT INTO sync_apply_guard (id) VALUES (1)");
  dev.add_block(a, "a", version(1));
  dev.add_block(b, "b", version(2));
  dev.add_inline(base::uuid::v7(), a, "code", version(3));
  dev.add_collection(c, "C", version(4));
  dev.add_membership(a, c, version(5));
  // Removing the guard row wakes the triggers again, so the changes from here on are queued; the
  // five rows above are not.
  dev.exec("DELETE FROM sync_apply_guard");
  dev.edit_block(b, "b2", version(6));
  dev.add_block(gone, "x", version(7));
  dev.exec("DELETE FROM blocks WHERE blockId = ?", {gone});
  // Must be read before enqueue_all, to show that b keeps its place in the queue.
  const std::string before = dev.text("SELECT queuedAt FROM sync_outbox WHERE recordId = '" + b + "'");

  ASSERT_TRUE(dev.store->enqueue_all().has_value());
  // Two rows were queued already, b and the tombstone; a, the inline block, the collection and the
  // membership make six.
  EXPECT_EQ(*dev.store->pending_count(), 6);
  EXPECT_EQ(dev.text("SELECT version || ' ' || queuedAt FROM sync_outbox WHERE recordId = '" + b + "'"),
            version(6) + " " + before);
  // The deleted block is no longer in its table, so the fill could not recreate this row; the
  // deletion reaches other devices only if the tombstone survives.
  EXPECT_EQ(dev.text("SELECT deleted || version FROM sync_outbox WHERE recordId = '" + gone + "'"),
            "1" + version(7) + "~");
  EXPECT_EQ(dev.text("SELECT recordType FROM sync_outbox WHERE recordId = '" + a + "/" + c + "'"), "membership");
  const std::string all = dev.outbox();
  // A second run must change nothing, so queueing everything can be repeated.
  ASSERT_TRUE(dev.store->enqueue_all().has_value());
  EXPECT_EQ(dev.outbox(), all);
}

TEST_F(SyncOutbox, WithVaultKeyReplacesTheKey) {
  ss::SyncStore s(dev.pool);
  EXPECT_FALSE(s.has_vault_key());
  // The store is moved into the call and the result assigned back, which leaves s usable again.
  s = std::move(s).with_vault_key(ss::SecretKey::generate());
  EXPECT_TRUE(s.has_vault_key());
  // Passing nullopt clears the key instead of keeping the earlier one.
  s = std::move(s).with_vault_key(std::nullopt);
  EXPECT_FALSE(s.has_vault_key());
  EXPECT_EQ(ss::require_vault_key(std::nullopt, "r1").error().message(), "no vault key to store locked record r1");
}

}  // namespace
