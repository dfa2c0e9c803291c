/*
 * Checks the sealing functions first on bare strings and then on a migrated database file, with
 * generated keys and neither a host nor a keyring. Sealing ties a text to a key and an item id,
 * and opening needs the same pair; titles use the block's id with a suffix. The database tests
 * lock, unlock and retitle blocks through a pool, then read the rows and the sync outbox through a
 * second connection to the same file. The outbox is emptied between steps, so its content shows
 * what the last change queued.
 */
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "crypto.h"
#include "crypto_labels.h"
#include "tests/support/test_support.h"
#include "vault.h"

namespace {

using qor_shared::crypto::SecretKey;
namespace qv = qor_shared::vault;

// A success becomes "<ok>", so comparing it with an expected message fails readably instead of
// asking a good result for its error.
std::string err(const base::Result<std::string>& r) { return r ? "<ok>" : r.error().message(); }

TEST(VaultSeal, ContentRoundTripsUnderItsOwnId) {
  auto key = SecretKey::generate();
  const std::string id = base::uuid::v7();
  // Empty text, outer spaces and multi-byte characters must come back byte for byte: unlike
  // titles, content is not trimmed.
  for (std::string text : {std::string(), std::string("  note with spaces  "), std::string("한국어 ✓")}) {
    auto sealed = qv::seal_content(key, id, text);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*qv::open_content(key, id, *sealed), text);
  }
  // 56 base64 characters stand for 40 to 42 bytes, so even an empty text yields a full envelope
  // and is never stored as an empty string.
  EXPECT_EQ(qv::seal_content(key, id, "")->size(), 56u);
  auto sealed = *qv::seal_content(key, id, "x");
  // A different id, the title opener and a different key all give the same message, so the error
  // does not tell which part was wrong. The title opener fails because it expects the id with the
  // title suffix.
  EXPECT_EQ(err(qv::open_content(key, base::uuid::v7(), sealed)), qor_shared::crypto::kDecryptionFailed);
  EXPECT_EQ(err(qv::open_title(key, id, sealed)), qor_shared::crypto::kDecryptionFailed);
  EXPECT_EQ(err(qv::open_content(SecretKey::generate(), id, sealed)), qor_shared::crypto::kDecryptionFailed);
}

TEST(VaultSeal, OpenErrorsAndRefusedIds) {
  auto key = SecretKey::generate();
  const std::string id = base::uuid::v7();
  // Offset 5 is the space: "plain" fills offsets 0 to 4.
  EXPECT_EQ(err(qv::open_content(key, id, "plain text")), "vault content is not base64: invalid character at offset 5");
  // An empty string is valid base64 for zero bytes, so it passes decoding and is refused by the
  // length check.
  EXPECT_EQ(err(qv::open_content(key, id, "")), "ciphertext too short");
  // An authentic envelope whose plaintext is not UTF-8.
  std::string aad(qor_shared::crypto::labels::kVault);
  // The associated data must be exactly what open_content builds, the label followed by the id.
  // Otherwise authentication would fail first and the UTF-8 check would not be reached.
  aad += id;
  // Neither byte can occur anywhere in valid UTF-8.
  const std::uint8_t bad[] = {0xff, 0xfe};
  auto env = qor_shared::crypto::seal(key, bad, qor_shared::crypto::as_bytes(aad));
  EXPECT_EQ(err(qv::open_content(key, id, qor_shared::crypto::base64_encode(*env))), "vault content is not UTF-8");
  // Ids that are not UUID text never reach the associated data.
  for (std::string bad_id : {std::string("x"), id + "#titlex", std::string(""), id.substr(0, 35) + "g"}) {
    // The cases are a short text, a suffix that merely begins with "#title", an empty id, and a
    // text of the right 36 characters whose last one, g, is not a hex digit.
    EXPECT_EQ(err(qv::seal_content(key, bad_id, "t")), "vault item id is not a UUID") << bad_id;
  }
  // The exact suffix is accepted, since titles are sealed under such an id.
  EXPECT_TRUE(qv::seal_content(key, id + "#title", "t").has_value());
}

TEST(VaultSeal, TitlesAreTrimmedOrNone) {
  auto key = SecretKey::generate();
  const std::string id = base::uuid::v7();
  EXPECT_EQ(qv::clean_title("  word \t"), "word");
  // Trimming covers Unicode spaces too: ideographic and no-break space in front, em space behind.
  EXPECT_EQ(qv::clean_title("\u3000\u00a0title\u2003"), "title");
  EXPECT_EQ(qv::clean_title(" \n "), std::nullopt);
  EXPECT_EQ(qv::clean_title(""), std::nullopt);
  // The result holds two layers: the call succeeded, and there is no title. A blank title is
  // therefore not an error, and nothing is sealed for it.
  EXPECT_EQ(*qv::seal_title(key, id, "   "), std::nullopt);
  auto sealed = qv::seal_title(key, id, "  word  ");
  ASSERT_TRUE(sealed->has_value());
  EXPECT_EQ(*qv::open_title(key, id, **sealed), "word");
  // A sealed title is the trimmed text sealed as content under the id with "#title" added, so the
  // general opener can read it when given that id.
  EXPECT_EQ(*qv::open_content(key, id + "#title", **sealed), "word");
}

// A notes database with one block and three inline blocks under it.
class VaultBlocks : public ::testing::Test {
 protected:
  // The migrated connection comes first, so the tables exist before the pool opens the file. The
  // markers 't-updated' and 'v0' later show whether a change touched the time or the version.
  void SetUp() override {
    db = test_support::migrated_db(dir.path() / "local.db");
    auto opened = base::sqlite::Pool::open(dir.path() / "local.db");
    ASSERT_TRUE(opened.has_value());
    pool = *opened;
    insert_block(block, "first line\nsecond", "  My title ");
    for (int i = 0; i < 3; ++i) {
      inlines.push_back(base::uuid::v7());
      ASSERT_TRUE(
          db.execute("INSERT INTO inline_blocks (blockId, parentBlockId, content, createdAt, updatedAt, version) "
                     "VALUES (?, ?, ?, 't-created', 't-updated', 'v0')",
                     {inlines.back(), block, "code " + std::to_string(i)})
              .has_value());
    }
    ASSERT_TRUE(db.exec_script("DELETE FROM sync_outbox").has_value());
  }
  // A title of nullopt is stored as NULL; any other title goes in as given, spaces included, as if
  // it had been written without cleaning.
  void insert_block(const std::string& id, const std::string& content, const std::optional<std::string>& title) {
    ASSERT_TRUE(db.execute("INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, version, title) "
                           "VALUES (?, ?, 't-created', 't-updated', '2026-01-02', 'v0', ?)",
                           {id, content, title})
                    .has_value());
  }
  std::string text(const std::string& sql, const std::string& id) {
    auto v = db.query_value(sql, {id});
    if (!v || !v->has_value()) return "<none>";
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    if (std::holds_alternative<std::nullptr_t>(**v)) return "<null>";
    return std::to_string(std::get<std::int64_t>(**v));
  }
  // The column name is pasted into the statement because SQL can't bind names as parameters; the
  // id is bound.
  std::string block_col(const char* col) {
    return text(std::string("SELECT ") + col + " FROM blocks WHERE blockId = ?", block);
  }
  std::string inline_col(const char* col, int i) {
    return text(std::string("SELECT ") + col + " FROM inline_blocks WHERE blockId = ?", inlines[i]);
  }
  // Gives type:deleted for each queued record, blocks before inline blocks. An empty outbox reads
  // "<null>", because group_concat over no rows is NULL.
  std::string outbox() {
    return test_support::text(db,
                              "SELECT group_concat(recordType || ':' || deleted, ',') FROM "
                              "(SELECT * FROM sync_outbox ORDER BY recordType, recordId)");
  }

  test_support::TempDir dir;
  base::sqlite::Connection db;
  std::shared_ptr<base::sqlite::Pool> pool;
  SecretKey key = SecretKey::generate();
  std::string block = base::uuid::v7();
  std::vector<std::string> inlines;
};

TEST_F(VaultBlocks, LockAndUnlockConvertTheBlockAndItsInlineBlocksInOneChange) {
  // The returned true means that the block changed. Asking for the state it already has gives
  // false, as checked further down.
  ASSERT_EQ(*qv::set_block_locked(pool, key, block, true), true);
  EXPECT_EQ(block_col("isLocked"), "1");
  EXPECT_NE(block_col("version"), "v0");
  // Locking gives the row a new version, so that it syncs, but keeps the time of the last edit,
  // since the note itself was not edited.
  EXPECT_EQ(block_col("updatedAt"), "t-updated");
  EXPECT_EQ(*qv::open_content(key, block, block_col("content")), "first line\nsecond");
  // The title was inserted with spaces around it. Locking trims it before sealing, so unlocking
  // later restores "My title" and not the original spacing.
  EXPECT_EQ(*qv::open_title(key, block, block_col("title")), "My title");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(inline_col("version", i), "v0");
    EXPECT_EQ(inline_col("updatedAt", i), "t-updated");
    EXPECT_EQ(*qv::open_content(key, inlines[i], inline_col("content", i)), "code " + std::to_string(i));
  }
  EXPECT_EQ(outbox(), "block:0,inline:0,inline:0,inline:0");
  // The join keeps a queued record only if its version equals the block's current one. A count of
  // 1 means the block was queued with its new version.
  EXPECT_EQ(test_support::count(db,
                                "SELECT COUNT(*) FROM sync_outbox o JOIN blocks b ON b.blockId = o.recordId "
                                "AND b.version = o.version"),
            1);

  // Locking again changes nothing.
  const std::string locked_version = block_col("version");
  ASSERT_TRUE(db.exec_script("DELETE FROM sync_outbox").has_value());
  EXPECT_EQ(*qv::set_block_locked(pool, key, block, true), false);
  EXPECT_EQ(block_col("version"), locked_version);
  EXPECT_EQ(outbox(), "<null>");  // nothing queued

  ASSERT_EQ(*qv::set_block_locked(pool, key, block, false), true);
  EXPECT_EQ(block_col("isLocked"), "0");
  EXPECT_EQ(block_col("content"), "first line\nsecond");
  EXPECT_EQ(block_col("title"), "My title");
  EXPECT_NE(block_col("version"), locked_version);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inline_col("content", i), "code " + std::to_string(i));
  EXPECT_EQ(outbox(), "block:0,inline:0,inline:0,inline:0");
}

TEST_F(VaultBlocks, EmptyAndBlankValues) {
  const std::string empty = base::uuid::v7();
  insert_block(empty, "", std::string("   "));
  ASSERT_TRUE(*qv::set_block_locked(pool, key, empty, true));
  // Length 56 again: the empty content was sealed, not left empty. The blank title becomes NULL
  // and stays NULL after unlocking.
  EXPECT_EQ(text("SELECT length(content) FROM blocks WHERE blockId = ?", empty), "56");
  EXPECT_EQ(text("SELECT title FROM blocks WHERE blockId = ?", empty), "<null>");
  ASSERT_TRUE(*qv::set_block_locked(pool, key, empty, false));
  EXPECT_EQ(text("SELECT content FROM blocks WHERE blockId = ?", empty), "");
  EXPECT_EQ(text("SELECT title FROM blocks WHERE blockId = ?", empty), "<null>");
  EXPECT_EQ(qv::set_block_locked(pool, key, "0190aaaa-0000-7000-8000-000000000000", true).error().message(),
            "block 0190aaaa-0000-7000-8000-000000000000 not found");
}

TEST_F(VaultBlocks, InlineValuesInTheOtherFormNeitherStickNorSealTwice) {
  ASSERT_TRUE(*qv::set_block_locked(pool, key, block, true));
  // An inline block that ended up plain under the locked parent.
  ASSERT_TRUE(
      db.execute("UPDATE inline_blocks SET content = 'left plain' WHERE blockId = ?", {inlines[1]}).has_value());
  // Unlocking meets two sealed inline blocks and a plain one. The plain one is kept as it is;
  // treating it as damaged would make the whole block impossible to unlock.
  ASSERT_TRUE(*qv::set_block_locked(pool, key, block, false));
  EXPECT_EQ(inline_col("content", 0), "code 0");
  EXPECT_EQ(inline_col("content", 1), "left plain");
  EXPECT_EQ(inline_col("content", 2), "code 2");

  // An inline block that is sealed already under the unlocked parent.
  ASSERT_TRUE(db.execute("UPDATE inline_blocks SET content = ? WHERE blockId = ?",
                         {*qv::seal_content(key, inlines[2], "already sealed"), inlines[2]})
                  .has_value());
  ASSERT_TRUE(*qv::set_block_locked(pool, key, block, true));
  // Had the text been sealed a second time, one opening would give the inner sealed text instead
  // of these words.
  EXPECT_EQ(*qv::open_content(key, inlines[2], inline_col("content", 2)), "already sealed");
  EXPECT_EQ(*qv::open_content(key, inlines[1], inline_col("content", 1)), "left plain");
}

TEST_F(VaultBlocks, AFailedUnlockWritesNothing) {
  ASSERT_TRUE(*qv::set_block_locked(pool, key, block, true));
  // Taken after locking and before the damage, to compare with the rows after the failed unlock.
  const std::string version = block_col("version");
  const std::string inline_version = inline_col("version", 0);
  const std::string sealed_inline = inline_col("content", 0);
  ASSERT_TRUE(db.execute("UPDATE blocks SET content = 'not base64!' WHERE blockId = ?", {block}).has_value());
  ASSERT_TRUE(db.exec_script("DELETE FROM sync_outbox").has_value());
  auto r = qv::set_block_locked(pool, key, block, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("vault content is not base64: ", 0), 0u) << r.error().message();
  EXPECT_EQ(block_col("isLocked"), "1");
  EXPECT_EQ(block_col("version"), version);
  // The inline blocks are still readable, so they could have been converted. They stay sealed
  // because the failure of the block undoes or prevents the change as a whole.
  EXPECT_EQ(inline_col("version", 0), inline_version);
  EXPECT_EQ(inline_col("content", 0), sealed_inline);
  EXPECT_EQ(outbox(), "<null>");  // nothing queued
  // A wrong key fails the same way and leaves the block locked.
  ASSERT_TRUE(db.execute("UPDATE blocks SET content = ? WHERE blockId = ?", {*qv::seal_content(key, block, "x"), block})
                  .has_value());
  // The content was replaced by a proper seal just before, so this failure comes from the key and
  // not from damaged text.
  EXPECT_EQ(qv::set_block_locked(pool, SecretKey::generate(), block, false).error().message(),
            qor_shared::crypto::kDecryptionFailed);
  EXPECT_EQ(block_col("isLocked"), "1");
}

TEST_F(VaultBlocks, SealedContentCopiedToAnotherBlockDoesNotOpen) {
  ASSERT_TRUE(*qv::set_block_locked(pool, key, block, true));
  const std::string other = base::uuid::v7();
  insert_block(other, "", std::nullopt);
  // The id is part of what is authenticated, so sealed text moved into another row is refused even
  // with the right key.
  EXPECT_EQ(err(qv::open_content(key, other, block_col("content"))), qor_shared::crypto::kDecryptionFailed);
}

TEST_F(VaultBlocks, TitlesOfLockedAndPlainBlocks) {
  ASSERT_TRUE(*qv::set_block_locked(pool, key, block, true));
  const std::string version = block_col("version");
  // A blank title clears the stored one to NULL, even on a locked block, and still counts as a
  // change with a new version.
  ASSERT_TRUE(qv::set_block_title(pool, &key, block, "    ").has_value());
  EXPECT_EQ(block_col("title"), "<null>");
  EXPECT_NE(block_col("version"), version);
  ASSERT_TRUE(qv::set_block_title(pool, &key, block, " secret title ").has_value());
  EXPECT_EQ(*qv::open_title(key, block, block_col("title")), "secret title");
  // Without a key the title could only be stored in plain text, which a locked block must not
  // have. The call is refused and the earlier title stays.
  EXPECT_EQ(qv::set_block_title(pool, nullptr, block, "x").error().message(), "no vault key for locked block " + block);
  EXPECT_EQ(*qv::open_title(key, block, block_col("title")), "secret title");
  const std::string missing = base::uuid::v7();
  EXPECT_EQ(qv::set_block_title(pool, &key, missing, "x").error().message(), "block " + missing + " not found");

  const std::string plain = base::uuid::v7();
  insert_block(plain, "", std::nullopt);
  // A plain block needs no key, so null is accepted here. The title is still trimmed.
  ASSERT_TRUE(qv::set_block_title(pool, nullptr, plain, "\tplain ").has_value());
  EXPECT_EQ(text("SELECT title FROM blocks WHERE blockId = ?", plain), "plain");
}

}  // namespace
