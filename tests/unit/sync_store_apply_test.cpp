// Applying pulled records: two devices with their own local.db and vault keys exchange records
// in-process (next_outgoing on one, apply_remote on the other), as the engine does through the
// server.

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/uuid.h"
#include "crypto.h"
#include "tests/support/sync_store_support.h"
#include "vault.h"

namespace {

namespace ss = qor_shared::sync_store;
namespace qv = qor_shared::vault;
using sync_test::counts_text;
using sync_test::Device;
using sync_test::push_pull;
using sync_test::version;

class SyncApply : public ::testing::Test {
 protected:
  ss::SecretKey account = ss::SecretKey::generate();
  Device a, b;

  // Both ways until neither side has anything queued.
  void converge() {
    for (int round = 0; round < 3; ++round) {
      push_pull(a, b, account);
      push_pull(b, a, account);
    }
    EXPECT_EQ(a.outbox(), "");
    EXPECT_EQ(b.outbox(), "");
    EXPECT_EQ(a.notes(), b.notes());
  }

  base::Result<ss::ApplyCounts> apply(Device& to, const std::vector<ss::SyncRecord>& page) {
    return to.store->apply_remote(account, page);
  }
  ss::SyncRecord sealed(std::string_view type, const std::string& id, const std::string& ver,
                        const std::string& payload) {
    return *ss::seal_record(account, type, id, ver, payload);
  }
  std::string block_payload(const std::string& content, bool locked = false,
                            std::optional<std::string> title = std::nullopt) {
    return ss::write_payload(ss::BlockPayload{"markdown", content, "2026-03-05T10:00:00+09:00",
                                              "2026-03-05T10:00:00+09:00", "2026-03-05", "a0", locked, title});
  }
  std::string inline_payload(const std::string& parent, const std::string& content) {
    return ss::write_payload(ss::InlinePayload{parent, content, "rust", "c", "u"});
  }
};

TEST_F(SyncApply, EditsDeletionsTitlesCollectionsAndMembershipsConverge) {
  const std::string n1 = base::uuid::v7(), n2 = base::uuid::v7(), code = base::uuid::v7(), work = base::uuid::v7();
  a.add_block(n1, "first note", base::uuid::v7());
  a.add_block(n2, "second note", base::uuid::v7(), "2026-03-06");
  a.exec("UPDATE blocks SET title = 'Plans', version = ? WHERE blockId = ?", {base::uuid::v7(), n1});
  a.add_inline(code, n1, "fn main() {}", base::uuid::v7());
  a.add_collection(work, "Work", base::uuid::v7());
  a.add_membership(n1, work, base::uuid::v7());
  auto first = push_pull(a, b, account);
  EXPECT_EQ(counts_text(first), "applied=5 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.outbox(), "");  // applied rows are not queued again
  EXPECT_EQ(a.notes(), b.notes());
  EXPECT_EQ(b.text("SELECT title FROM blocks WHERE blockId = '" + n1 + "'"), "Plans");
  EXPECT_EQ(b.text("SELECT content FROM inline_blocks WHERE blockId = '" + code + "'"), "fn main() {}");

  // The other device edits, renames, files and deletes; the changes come back.
  const std::string home = base::uuid::v7();
  b.edit_block(n1, "first note, edited on b", base::uuid::v7());
  b.exec("UPDATE collections SET name = 'Work stuff', version = ? WHERE collectionId = ?", {base::uuid::v7(), work});
  b.add_collection(home, "Home", base::uuid::v7());
  b.add_membership(n2, home, base::uuid::v7());
  b.exec("DELETE FROM block_collections WHERE blockId = ? AND collectionId = ?", {n1, work});
  b.exec("DELETE FROM inline_blocks WHERE blockId = ?", {code});
  converge();
  EXPECT_EQ(a.text("SELECT content FROM blocks WHERE blockId = '" + n1 + "'"), "first note, edited on b");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM inline_blocks"), 0);
  EXPECT_EQ(a.text("SELECT group_concat(name) FROM (SELECT name FROM collections ORDER BY name)"), "Home,Work stuff");

  // Deleting a block and a collection removes their memberships on both devices.
  a.exec("DELETE FROM blocks WHERE blockId = ?", {n2});
  a.exec("DELETE FROM collections WHERE collectionId = ?", {work});
  converge();
  EXPECT_EQ(b.notes(), "b " + n1 + " " + b.text("SELECT version FROM blocks") +
                           " 0 2026-03-05 a0 first note, edited on b Plans\nc " + home + " Home #ff0000 " +
                           b.text("SELECT version FROM collections"));
}

TEST_F(SyncApply, ConcurrentEditsEndWithTheGreaterVersionOnBoth) {
  const std::string id = base::uuid::v7();
  a.add_block(id, "base", version(1));
  converge();
  // Both edit before either syncs; whichever record arrives last, version 3 wins.
  a.edit_block(id, "edit on a", version(3));
  b.edit_block(id, "edit on b", version(2));
  auto to_b = a.store->next_outgoing(account, 200);
  auto to_a = b.store->next_outgoing(account, 200);
  // a still has its own newer change queued: the older remote record is skipped.
  EXPECT_EQ(counts_text(apply(a, *to_a)), "applied=0 skipped=1 deferred=0 failed=0");
  EXPECT_EQ(counts_text(apply(b, *to_b)), "applied=1 skipped=0 deferred=0 failed=0");
  converge();
  EXPECT_EQ(a.text("SELECT content || ' ' || version FROM blocks"), "edit on a " + version(3));

  // A remote record of the same version as a queued change is skipped; the change is pushed later.
  a.edit_block(id, "queued on a", version(4));
  EXPECT_EQ(counts_text(apply(a, {sealed("block", id, version(4), block_payload("remote"))})),
            "applied=0 skipped=1 deferred=0 failed=0");
  EXPECT_EQ(a.outbox(), id + ":block:0:" + version(4));
  // A queued local deletion of that version also keeps the remote live record out.
  a.exec("DELETE FROM blocks WHERE blockId = ?", {id});
  EXPECT_EQ(counts_text(apply(a, {sealed("block", id, version(4), block_payload("remote"))})),
            "applied=0 skipped=1 deferred=0 failed=0");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM blocks"), 0);
}

TEST_F(SyncApply, VersionRulesForEveryKind) {
  const std::string blk = base::uuid::v7(), col = base::uuid::v7(), inl = base::uuid::v7();
  const std::string mem = blk + "/" + col;
  b.exec("INSERT INTO sync_apply_guard (id) VALUES (1)");
  b.add_block(blk, "stored", version(5));
  b.add_collection(col, "C", version(5));
  b.add_inline(inl, blk, "code", version(5));
  b.add_membership(blk, col, version(5));
  b.exec("DELETE FROM sync_apply_guard");
  struct Case {
    const char* what;
    std::string type, id;
    std::string ver;
    bool live;
    const char* counts;
  };
  // Lower and equal versions change nothing; a tombstone of the stored version deletes, one of
  // an older version leaves the newer row alone.
  const std::vector<Case> cases = {
      {"older block", "block", blk, version(4), true, "applied=0 skipped=1 deferred=0 failed=0"},
      {"equal block", "block", blk, version(5), true, "applied=0 skipped=1 deferred=0 failed=0"},
      {"equal collection", "collection", col, version(5), true, "applied=0 skipped=1 deferred=0 failed=0"},
      {"equal inline", "inline", inl, version(5), true, "applied=0 skipped=1 deferred=0 failed=0"},
      {"equal membership", "membership", mem, version(5), true, "applied=0 skipped=1 deferred=0 failed=0"},
      {"older block tombstone", "block", blk, version(4) + "~", false, "applied=0 skipped=1 deferred=0 failed=0"},
      {"newer collection", "collection", col, version(6), true, "applied=1 skipped=0 deferred=0 failed=0"},
      {"membership tombstone", "membership", mem, version(5) + "~", false, "applied=1 skipped=0 deferred=0 failed=0"},
      {"inline tombstone", "inline", inl, version(5) + "~", false, "applied=1 skipped=0 deferred=0 failed=0"},
      {"collection tombstone", "collection", col, version(6) + "~", false, "applied=1 skipped=0 deferred=0 failed=0"},
      {"block tombstone", "block", blk, version(5) + "~", false, "applied=1 skipped=0 deferred=0 failed=0"},
      {"tombstone of nothing", "block", blk, version(9) + "~", false, "applied=0 skipped=1 deferred=0 failed=0"},
      {"unknown kind", "note", "n", "v", true, "applied=0 skipped=1 deferred=0 failed=0"},
  };
  for (const auto& c : cases) {
    ss::SyncRecord r = c.live ? sealed(c.type, c.id, c.ver,
                                       c.type == "block"        ? block_payload("remote")
                                       : c.type == "inline"     ? inline_payload(blk, "remote code")
                                       : c.type == "collection" ? R"({"name":"Renamed","createdAt":"t"})"
                                                                : "{}")
                              : ss::tombstone(c.type, c.id, c.ver);
    EXPECT_EQ(counts_text(apply(b, {r})), c.counts) << c.what;
  }
  EXPECT_EQ(b.notes(), "");
  EXPECT_EQ(b.outbox(), "");
}

TEST_F(SyncApply, CollectionWithoutColourAndMembershipBeforeItsBlockAndCollection) {
  const std::string blk = base::uuid::v7(), col = base::uuid::v7();
  // Memberships name blocks and collections by id only: one that comes first waits in place.
  EXPECT_EQ(counts_text(apply(b, {sealed("membership", blk + "/" + col, version(1), "{}")})),
            "applied=1 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(counts_text(apply(b, {sealed("collection", col, version(2), R"({"name":"Later","createdAt":"t"})"),
                                  sealed("block", blk, version(3), block_payload("late block"))})),
            "applied=2 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.text("SELECT color FROM collections"), "");
  EXPECT_EQ(b.text("SELECT b.content FROM blocks b JOIN block_collections m ON m.blockId = b.blockId "
                   "JOIN collections c ON c.collectionId = m.collectionId WHERE c.name = 'Later'"),
            "late block");
}

TEST_F(SyncApply, InlineBlocksWaitForTheirParent) {
  const std::string parent = base::uuid::v7(), code = base::uuid::v7(), other = base::uuid::v7();
  // Parent and inline block in one page: the block is written first.
  EXPECT_EQ(counts_text(apply(b, {sealed("inline", other, version(2), inline_payload(parent, "same page")),
                                  sealed("block", parent, version(1), block_payload("p"))})),
            "applied=2 skipped=0 deferred=0 failed=0");

  const std::string late = base::uuid::v7();
  EXPECT_EQ(counts_text(apply(b, {sealed("inline", code, version(3), inline_payload(late, "v3"))})),
            "applied=0 skipped=0 deferred=1 failed=0");
  // A second record of the same inline block replaces the parked one only with a greater version.
  apply(b, {sealed("inline", code, version(2), inline_payload(late, "v2"))});
  EXPECT_EQ(b.text("SELECT version FROM sync_deferred"), version(3));
  apply(b, {sealed("inline", code, version(4), inline_payload(late, "v4"))});
  EXPECT_EQ(b.text("SELECT version FROM sync_deferred"), version(4));
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM inline_blocks WHERE blockId = '" + code + "'"), 0);
  EXPECT_EQ(b.outbox(), "");

  // The parent arrives in a later page: the parked record is applied in that call.
  EXPECT_EQ(counts_text(apply(b, {sealed("block", late, version(5), block_payload("late parent"))})),
            "applied=2 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.text("SELECT content || ' ' || version FROM inline_blocks WHERE blockId = '" + code + "'"),
            "v4 " + version(4));
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_deferred"), 0);

  // A parent tombstone drops what waited for it; an inline tombstone removes an older parked row.
  const std::string gone = base::uuid::v7(), dropped = base::uuid::v7(), removed = base::uuid::v7();
  apply(b, {sealed("inline", dropped, version(6), inline_payload(gone, "x")),
            sealed("inline", removed, version(6), inline_payload(base::uuid::v7(), "y"))});
  ASSERT_EQ(b.count("SELECT COUNT(*) FROM sync_deferred"), 2);
  EXPECT_EQ(counts_text(apply(b, {ss::tombstone("block", gone, version(7) + "~"),
                                  ss::tombstone("inline", removed, version(6) + "~")})),
            "applied=1 skipped=1 deferred=0 failed=0");
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_deferred"), 0);
}

TEST_F(SyncApply, ParkedInlineBlocksAreSealedUnderTheVaultKey) {
  const std::string parent = base::uuid::v7(), code = base::uuid::v7();
  const std::string marker = "parked-marker-" + base::uuid::v7();
  ASSERT_EQ(counts_text(apply(b, {sealed("inline", code, version(1), inline_payload(parent, marker))})),
            "applied=0 skipped=0 deferred=1 failed=0");
  EXPECT_EQ(b.file_bytes().find(marker), std::string::npos);
  EXPECT_EQ(b.text("SELECT parentBlockId FROM sync_deferred"), parent);

  // A run without the vault key cannot read it and leaves it waiting.
  Device& dev = b;
  ss::SyncStore keyless(dev.pool);
  test_support::LogCapture logs;
  auto counts = keyless.apply_remote(account, {sealed("block", parent, version(2), block_payload("p"))});
  EXPECT_EQ(counts_text(counts), "applied=1 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(dev.count("SELECT COUNT(*) FROM sync_deferred"), 1);
  EXPECT_EQ(logs.count(base::log::Level::warn, "[SYNC] Holding deferred record " + code + ": no vault key"), 1);

  // With the key again the next page applies it.
  EXPECT_EQ(counts_text(apply(b, {ss::tombstone("collection", base::uuid::v7(), version(1) + "~")})),
            "applied=1 skipped=1 deferred=0 failed=0");
  EXPECT_EQ(b.text("SELECT content FROM inline_blocks"), marker);

  // Rows parked as plain JSON (no vault key at the time) still read.
  const std::string plain = base::uuid::v7(), parent2 = base::uuid::v7();
  keyless.apply_remote(account, {sealed("inline", plain, version(4), inline_payload(parent2, "plain"))});
  EXPECT_EQ(b.text("SELECT substr(payload, 1, 1) FROM sync_deferred"), "{");
  EXPECT_EQ(counts_text(apply(b, {sealed("block", parent2, version(5), block_payload("p2"))})),
            "applied=2 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.text("SELECT content FROM inline_blocks WHERE blockId = '" + plain + "'"), "plain");
}

TEST_F(SyncApply, LockedBlocksArriveSealedUnderTheReceiversOwnKey) {
  const std::string id = base::uuid::v7(), code = base::uuid::v7(), col = base::uuid::v7();
  const std::string marker = "secret-" + base::uuid::v7();
  a.add_block(id, "content " + marker, base::uuid::v7());
  a.exec("UPDATE blocks SET title = ? WHERE blockId = ?", {"title " + marker, id});
  a.add_inline(code, id, "code " + marker, base::uuid::v7());
  a.add_collection(col, "Private", base::uuid::v7());
  a.add_membership(id, col, base::uuid::v7());
  ASSERT_TRUE(qv::set_block_locked(a.pool, a.vault_key, id, true).has_value());

  // The inline block travels in the page before its locked parent: parked, then sealed on apply.
  auto page = a.store->next_outgoing(account, 200);
  ASSERT_TRUE(page.has_value());
  std::vector<ss::SyncRecord> inline_first, block_later;
  for (auto& r : *page) (r.record_type == "block" ? block_later : inline_first).push_back(r);
  EXPECT_EQ(counts_text(apply(b, inline_first)), "applied=2 skipped=0 deferred=1 failed=0");
  EXPECT_EQ(counts_text(apply(b, block_later)), "applied=2 skipped=0 deferred=0 failed=0");

  EXPECT_EQ(b.text("SELECT isLocked FROM blocks"), "1");
  EXPECT_EQ(b.file_bytes().find(marker), std::string::npos) << "plain text of a locked note in local.db";
  // It opens with b's own key, not with a's.
  const std::string content = b.text("SELECT content FROM blocks");
  const std::string title = b.text("SELECT title FROM blocks");
  const std::string inline_content = b.text("SELECT content FROM inline_blocks");
  EXPECT_EQ(*qv::open_content(b.vault_key, id, content), "content " + marker);
  EXPECT_EQ(*qv::open_title(b.vault_key, id, title), "title " + marker);
  EXPECT_EQ(*qv::open_content(b.vault_key, code, inline_content), "code " + marker);
  EXPECT_FALSE(qv::open_content(a.vault_key, id, content).has_value());
  EXPECT_EQ(b.text("SELECT name FROM collections c JOIN block_collections m ON m.collectionId = c.collectionId"),
            "Private");

  // Unlocked on b: a takes the flag and opens the inline block, keeping its version.
  ASSERT_TRUE(qv::set_block_locked(b.pool, b.vault_key, id, false).has_value());
  converge();
  EXPECT_EQ(a.text("SELECT isLocked || ' ' || content FROM blocks"), "0 content " + marker);
  EXPECT_EQ(a.text("SELECT content FROM inline_blocks"), "code " + marker);
}

TEST_F(SyncApply, ANoteLockedElsewhereLeavesNoPlainTextInTheReceiversFiles) {
  const std::string id = base::uuid::v7();
  const std::string marker = "was-plain-" + base::uuid::v7();
  a.add_block(id, "content " + marker, base::uuid::v7());
  converge();
  ASSERT_NE(b.file_bytes().find(marker), std::string::npos);  // b holds the plain note first

  ASSERT_TRUE(qv::set_block_locked(a.pool, a.vault_key, id, true).has_value());
  converge();
  EXPECT_EQ(b.text("SELECT isLocked FROM blocks"), "1");
  EXPECT_EQ(b.file_bytes().find(marker), std::string::npos) << "earlier plain text left in local.db or its log";
}

TEST_F(SyncApply, EqualVersionWithAnotherLockFlagTakesTheSendersFlag) {
  const std::string id = base::uuid::v7(), code = base::uuid::v7();
  b.exec("INSERT INTO sync_apply_guard (id) VALUES (1)");
  b.add_block(id, "stored open", version(5));
  b.add_inline(code, id, "inline open", version(5));
  b.exec("DELETE FROM sync_apply_guard");
  EXPECT_EQ(counts_text(apply(b, {sealed("block", id, version(5), block_payload("now locked", true))})),
            "applied=1 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.text("SELECT isLocked || version FROM blocks"), "1" + version(5));
  EXPECT_EQ(b.text("SELECT version FROM inline_blocks"), version(5));
  EXPECT_EQ(*qv::open_content(b.vault_key, code, b.text("SELECT content FROM inline_blocks")), "inline open");
  EXPECT_EQ(b.outbox(), "");  // none of this is queued
}

// The pull cursor that goes with a page is stored with it or not at all.
TEST_F(SyncApply, LockedRecordWithoutAVaultKeyFailsThePageAndWritesNothingNotEvenItsCursor) {
  Device keyless(false);
  const std::string stored = base::uuid::v7(), locked = base::uuid::v7();
  keyless.exec("INSERT INTO sync_apply_guard (id) VALUES (1)");
  keyless.add_block(locked, "newer stored copy", version(9));
  keyless.exec("DELETE FROM sync_apply_guard");
  ASSERT_TRUE(keyless.store->set_cursor(7).has_value());
  const std::string before = keyless.notes();
  auto result = keyless.store->apply_remote(account,
                                            {sealed("block", stored, version(1), block_payload("plain")),
                                             sealed("block", locked, version(2), block_payload("locked", true))},
                                            42);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "no vault key to store locked record " + locked);
  EXPECT_EQ(keyless.notes(), before);
  EXPECT_EQ(keyless.count("SELECT COUNT(*) FROM sync_apply_guard"), 0);
  EXPECT_EQ(keyless.outbox(), "");
  EXPECT_EQ(keyless.store->get_cursor().value_or(-1), 7);

  auto plain_page =
      keyless.store->apply_remote(account, {sealed("block", stored, version(1), block_payload("plain"))}, 42);
  ASSERT_TRUE(plain_page.has_value());
  EXPECT_EQ(counts_text(*plain_page), "applied=1 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(keyless.store->get_cursor().value_or(-1), 42);
}

TEST_F(SyncApply, DamagedOrHostileRecordsFailAlone) {
  const std::string good1 = base::uuid::v7(), good2 = base::uuid::v7(), bad = base::uuid::v7();
  ss::SyncRecord tampered = sealed("block", bad, version(1), block_payload("tampered"));
  {
    auto bytes = *qor_shared::crypto::base64_decode(*tampered.ciphertext);
    bytes[bytes.size() / 2] ^= 0x20;
    tampered.ciphertext = qor_shared::crypto::base64_encode(bytes);
  }
  test_support::LogCapture logs;
  std::vector<ss::SyncRecord> page = {
      sealed("block", good1, version(1), block_payload("good one")),
      tampered,
      {base::uuid::v7(), "block", version(1), false, std::nullopt},                         // no ciphertext
      sealed("block", "../" + bad, version(1), block_payload("bad id")),                    // not a UUID
      sealed("block", bad, "1' OR '1'='1", block_payload("bad version")),                   // not a version
      ss::tombstone("block", good1, version(1)),                                            // deletion without "~"
      ss::tombstone("membership", bad + "/" + bad + "/x", version(1) + "~"),                // bad membership id
      sealed("collection", bad, version(1), R"({"name":"N","name":"M","createdAt":"t"})"),  // key twice
      sealed("block", good2, version(1), block_payload("good two")),
  };
  auto counts = apply(b, page);
  EXPECT_EQ(counts_text(counts), "applied=2 skipped=0 deferred=0 failed=7");
  EXPECT_EQ(b.text("SELECT group_concat(content) FROM (SELECT content FROM blocks ORDER BY content)"),
            "good one,good two");
  EXPECT_EQ(logs.count(base::log::Level::warn,
                       "[SYNC] Skipping remote record " + bad + ": decryption failed (wrong key or tampered data)"),
            1);
  EXPECT_EQ(logs.count_containing(base::log::Level::warn, "[SYNC] Skipping remote record"), 7);
}

TEST_F(SyncApply, APayloadThatOpensButIsNoJsonIsLoggedWithoutItsText) {
  test_support::LogCapture logs;
  const std::string id = base::uuid::v7();
  auto counts = apply(b, {sealed("block", id, version(1), R"({"content":"Bank PIN 4711 )"),
                          sealed("block", base::uuid::v7(), version(1), "Bank PIN 4711\n[error] forged")});
  EXPECT_EQ(counts_text(counts), "applied=0 skipped=0 deferred=0 failed=2");
  EXPECT_EQ(logs.count_containing(base::log::Level::warn, "[SYNC] Skipping remote record " + id +
                                                              ": struct BlockPayload: parse error at line 1, column "),
            1);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("4711"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
  }
}

// A server that sends a deleted record's old live version again does not bring it back: the
// device keeps the version each deletion removed, whether it deleted here or applied a tombstone.
TEST_F(SyncApply, ReplayedOldVersionsOfDeletedRecordsStayDeleted) {
  const std::string here = base::uuid::v7(), there = base::uuid::v7(), coll = base::uuid::v7();
  const std::vector<ss::SyncRecord> old = {
      sealed("block", here, version(1), block_payload("deleted here")),
      sealed("block", there, version(2), block_payload("deleted elsewhere")),
      sealed("collection", coll, version(3), R"({"name":"Gone","createdAt":"t"})"),
  };
  EXPECT_EQ(counts_text(apply(b, old)), "applied=3 skipped=0 deferred=0 failed=0");

  // Deleted on this device: the tombstone goes out and is acknowledged.
  b.exec("DELETE FROM blocks WHERE blockId = ?", {here});
  b.exec("DELETE FROM collections WHERE collectionId = ?", {coll});
  auto batch = b.store->next_outgoing(account, 200);
  ASSERT_TRUE(batch && batch->size() == 2);
  std::vector<ss::RecordRef> refs;
  for (const auto& r : *batch) refs.push_back({r.record_id, r.version});
  EXPECT_EQ(b.store->ack(refs).value_or(-1), 2);
  // Deleted on another device: its tombstone arrives.
  EXPECT_EQ(counts_text(apply(b, {ss::tombstone("block", there, version(2) + "~")})),
            "applied=1 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.count("SELECT count(*) FROM sync_deletions"), 3);

  EXPECT_EQ(counts_text(apply(b, old)), "applied=0 skipped=3 deferred=0 failed=0");
  EXPECT_EQ(b.notes(), "");
  // A tombstone of a record this device never had leaves no mark: a server could send such
  // tombstones without end. Its replayed old version arrives as any record would.
  const std::string never = base::uuid::v7();
  EXPECT_EQ(counts_text(apply(b, {ss::tombstone("block", never, version(5) + "~")})),
            "applied=0 skipped=1 deferred=0 failed=0");
  EXPECT_EQ(b.count("SELECT count(*) FROM sync_deletions"), 3);
  EXPECT_EQ(counts_text(apply(b, {sealed("block", never, version(4), block_payload("x"))})),
            "applied=1 skipped=0 deferred=0 failed=0");
  // A later tombstone of a record held here moves its mark on.
  EXPECT_EQ(counts_text(apply(b, {ss::tombstone("block", there, version(7) + "~")})),
            "applied=0 skipped=1 deferred=0 failed=0");
  EXPECT_EQ(b.count("SELECT count(*) FROM sync_deletions WHERE version = '" + version(7) + "~'"), 1);
  // A newer live version (made after the deletion) is applied as usual.
  EXPECT_EQ(counts_text(apply(b, {sealed("block", here, version(9), block_payload("made again"))})),
            "applied=1 skipped=0 deferred=0 failed=0");
}

TEST_F(SyncApply, MembershipsOfBlocksAndCollectionsDeletedHereWaitInsteadOfBeingStored) {
  const std::string block = base::uuid::v7(), coll = base::uuid::v7(), kept = base::uuid::v7();
  apply(b,
        {sealed("block", block, version(1), block_payload("b")), sealed("block", kept, version(1), block_payload("k")),
         sealed("collection", coll, version(1), R"({"name":"C","createdAt":"t"})")});
  b.exec("DELETE FROM blocks WHERE blockId = ?", {block});  // its tombstone still queued
  const auto live = [&](const std::string& blk, int v) {
    return sealed("membership", blk + "/" + coll, version(v), "{}");
  };
  EXPECT_EQ(counts_text(apply(b, {live(block, 2)})), "applied=0 skipped=0 deferred=1 failed=0");
  push_pull(b, a, account);  // the tombstone is acknowledged: the mark holds from now on
  EXPECT_EQ(counts_text(apply(b, {live(block, 3)})), "applied=0 skipped=0 deferred=1 failed=0");
  EXPECT_EQ(b.text("SELECT recordId || ' ' || parentBlockId || ' ' || version FROM sync_deferred"),
            block + "/" + coll + " " + block + " " + version(3));
  EXPECT_EQ(counts_text(apply(b, {live(kept, 3)})), "applied=1 skipped=0 deferred=0 failed=0");
  // Before a block arrives its memberships wait as stored rows; a tombstone still removes one.
  const std::string later = base::uuid::v7();
  EXPECT_EQ(counts_text(apply(b, {live(later, 3)})), "applied=1 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(counts_text(apply(b, {ss::tombstone("membership", kept + "/" + coll, version(3) + "~")})),
            "applied=1 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.count("SELECT count(*) FROM block_collections"), 1);
  EXPECT_EQ(b.outbox(), "");
}

// This device deleted note X (or collection K) and its deletion went out; another device, which
// had not seen it yet, filed X in K and may have saved X (or K) again after that. The membership
// arrives in a page of its own and waits; what comes after it decides.
TEST_F(SyncApply, AMembershipOfARecordDeletedHereWaitsForWhatFollows) {
  struct Later {
    const char* type;  // "block", "collection" or "membership"
    int version;
    bool live;
  };
  struct Case {
    const char* what;
    bool block_deleted, collection_deleted;
    std::vector<Later> later;  // one page each, in this order
    bool filed;                // X ends in K
    int parked;                // rows left in sync_deferred
  };
  // X and K are stored at version 1 and deleted here (tombstones 1~); the membership is version 3.
  const std::vector<Case> cases = {
      {"a newer save of the note brings it back", true, false, {{"block", 5, true}}, true, 0},
      {"its own deletion coming back first changes nothing",
       true,
       false,
       {{"block", 1, false}, {"block", 5, true}},
       true,
       0},
      {"the replayed old version stays deleted, then a newer one comes",
       true,
       false,
       {{"block", 1, true}, {"block", 5, true}},
       true,
       0},
      {"a newer tombstone confirms the deletion", true, false, {{"block", 5, false}}, false, 0},
      {"a newer save of the collection brings it back", false, true, {{"collection", 5, true}}, true, 0},
      {"a newer tombstone of the collection confirms it", false, true, {{"collection", 5, false}}, false, 0},
      {"both come back, one page each", true, true, {{"block", 5, true}, {"collection", 6, true}}, true, 0},
      {"the note comes back, the collection's deletion is confirmed",
       true,
       true,
       {{"block", 5, true}, {"collection", 6, false}},
       false,
       0},
      {"a newer tombstone of the membership itself", true, false, {{"membership", 4, false}}, false, 0},
      {"nothing newer yet: it keeps waiting", true, false, {{"block", 1, false}}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Device dev;
    const std::string x = base::uuid::v7(), k = base::uuid::v7(), member = x + "/" + k;
    dev.exec("INSERT INTO sync_apply_guard (id) VALUES (1)");
    dev.add_block(x, "note", version(1));
    dev.add_collection(k, "K", version(1));
    dev.exec("DELETE FROM sync_apply_guard");
    if (c.block_deleted) dev.exec("DELETE FROM blocks WHERE blockId = ?", {x});
    if (c.collection_deleted) dev.exec("DELETE FROM collections WHERE collectionId = ?", {k});
    auto out = dev.store->next_outgoing(account, 200);
    ASSERT_TRUE(out.has_value());
    std::vector<ss::RecordRef> refs;
    for (const auto& r : *out) refs.push_back({r.record_id, r.version});
    ASSERT_TRUE(dev.store->ack(refs).has_value());

    auto first = dev.store->apply_remote(account, {sealed("membership", member, version(3), "{}")});
    EXPECT_EQ(counts_text(first), "applied=0 skipped=0 deferred=1 failed=0");
    EXPECT_EQ(dev.count("SELECT count(*) FROM block_collections"), 0);
    for (const auto& l : c.later) {
      const std::string id = l.type == std::string("block") ? x : l.type == std::string("collection") ? k : member;
      const std::string payload =
          l.type == std::string("block") ? block_payload("note again") : R"({"name":"K again","createdAt":"t"})";
      auto record = l.live ? sealed(l.type, id, version(l.version), payload)
                           : ss::tombstone(l.type, id, version(l.version) + "~");
      auto counts = dev.store->apply_remote(account, {record});
      ASSERT_TRUE(counts.has_value()) << counts.error().full();
    }
    EXPECT_EQ(dev.count("SELECT count(*) FROM block_collections WHERE blockId = '" + x + "' AND collectionId = '" + k +
                        "' AND version = '" + version(3) + "'"),
              c.filed ? 1 : 0);
    EXPECT_EQ(dev.count("SELECT count(*) FROM sync_deferred"), c.parked);
    EXPECT_EQ(dev.outbox(), "");
  }
}

// A newer note brings its parked membership back in the same call, counted with the note.
TEST_F(SyncApply, AParkedMembershipIsCountedWhenItsNoteComesBack) {
  const std::string x = base::uuid::v7(), k = base::uuid::v7();
  apply(b, {sealed("block", x, version(1), block_payload("x")),
            sealed("collection", k, version(1), R"({"name":"K","createdAt":"t"})")});
  b.exec("DELETE FROM blocks WHERE blockId = ?", {x});
  push_pull(b, a, account);
  EXPECT_EQ(counts_text(apply(b, {sealed("membership", x + "/" + k, version(3), "{}")})),
            "applied=0 skipped=0 deferred=1 failed=0");
  EXPECT_EQ(counts_text(apply(b, {sealed("block", x, version(5), block_payload("x again"))})),
            "applied=2 skipped=0 deferred=0 failed=0");
  EXPECT_EQ(b.count("SELECT count(*) FROM sync_deferred"), 0);
  EXPECT_EQ(b.outbox(), "");
}

}  // namespace

namespace {

// What a device keeps of sync besides its notes: the queue and the deletion marks.
std::string sync_rows(Device& d) {
  return d.outbox() + " | " +
         d.text(
             "SELECT coalesce(group_concat(line, ','), '') FROM (SELECT recordType || ':' || recordId || ':' || "
             "version AS line FROM sync_deletions ORDER BY 1)");
}

TEST_F(SyncApply, APageAppliesAsItsRecordsWouldOneByOne) {
  // A page that reads and changes the same records more than once, with ids that a JSON list
  // would not carry as they are: applied whole on one device and record by record on another,
  // both must end the same.
  const std::string x = base::uuid::v7(), y = base::uuid::v7(), z = base::uuid::v7(), col = base::uuid::v7();
  const std::string odd = std::string("odd\x01", 4) + base::uuid::v7(), bad = "bad\xFF" + base::uuid::v7();
  Device whole, single;
  for (Device* d : {&whole, &single}) {
    d->exec("INSERT INTO sync_apply_guard (id) VALUES (1)");
    d->add_block(x, "x", version(5));
    d->add_block(y, "y", version(5));
    d->add_block(z, "z", version(5));
    d->exec("DELETE FROM sync_apply_guard");
    d->edit_block(z, "z edited here", version(6));  // queued: wins over older remote versions
  }
  const std::vector<ss::SyncRecord> page = {
      sealed("block", x, version(6), block_payload("x 6")),
      ss::tombstone("block", x, version(6) + "~"),
      sealed("block", x, version(4), block_payload("x 4, deleted here")),
      sealed("block", x, version(8), block_payload("x 8, made again")),
      ss::tombstone("block", y, version(4) + "~"),
      ss::tombstone("block", y, version(5) + "~"),
      ss::tombstone("block", y, version(7) + "~"),
      sealed("block", y, version(6), block_payload("y 6, deleted here")),
      sealed("block", z, version(5) + "1", block_payload("z, older than the local edit")),
      sealed("block", odd, version(1), block_payload("odd id")),
      sealed("block", odd, version(2), block_payload("odd id again")),
      ss::tombstone("block", odd, version(2) + "~"),
      sealed("block", bad, version(1), block_payload("bad id")),
      sealed("collection", col, version(1), R"({"name":"C","createdAt":"t"})"),
      ss::tombstone("collection", col, version(1) + "~"),
      sealed("collection", col, version(0), R"({"name":"old C","createdAt":"t"})"),
      sealed("membership", x + "/" + col, version(3), "{}"),
  };
  ss::ApplyCounts one_by_one;
  for (const auto& r : page) {
    auto counts = apply(single, {r});
    ASSERT_TRUE(counts.has_value()) << counts.error().full();
    one_by_one.applied += counts->applied;
    one_by_one.skipped += counts->skipped;
    one_by_one.deferred += counts->deferred;
    one_by_one.failed += counts->failed;
  }
  auto together = apply(whole, page);
  ASSERT_TRUE(together.has_value()) << together.error().full();
  EXPECT_EQ(counts_text(together), counts_text(one_by_one));
  EXPECT_EQ(whole.notes(), single.notes());
  EXPECT_EQ(sync_rows(whole), sync_rows(single));
  EXPECT_NE(whole.notes().find("x 8, made again"), std::string::npos) << whole.notes();
}

TEST_F(SyncApply, AcknowledgedRefsGoTogetherWhateverTheirIds) {
  // Refs a JSON list carries and refs it would not, tombstones among both: each queued row of
  // a sent version goes, each tombstone leaves its mark, and the count says how many went.
  const std::string plain = base::uuid::v7(), gone = base::uuid::v7();
  const std::string odd = std::string("odd\x02", 4) + base::uuid::v7(), odd_gone = "bad\xFE" + base::uuid::v7();
  for (const auto& id : {plain, gone, odd, odd_gone}) a.add_block(id, "note", version(1));
  a.exec("DELETE FROM blocks WHERE blockId IN (?, ?)", {gone, odd_gone});
  a.edit_block(plain, "edited while in flight", version(2));
  const std::vector<ss::RecordRef> refs = {{plain, version(1)},      {gone, version(1) + "~"},
                                           {odd, version(1)},        {odd_gone, version(1) + "~"},
                                           {gone, version(1) + "~"}, {"unknown", version(3)}};
  EXPECT_EQ(a.store->ack(refs).value_or(-1), 3);
  EXPECT_EQ(a.outbox(), plain + ":block:0:" + version(2));
  EXPECT_EQ(a.count("SELECT count(*) FROM sync_deletions WHERE version = '" + version(1) + "~' AND recordId IN ('" +
                    gone + "', CAST(X'626164FE' AS TEXT) || '" + odd_gone.substr(4) + "')"),
            2);
}

}  // namespace
