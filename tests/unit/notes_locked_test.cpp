// The note commands on locked blocks, with a working vault: an in-memory keyring, a scripted
// authenticator that allows, and a frozen clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/uuid.h"
#include "tests/host/vault_injection.h"
#include "tests/support/notes_fixture.h"
#include "vault/vault.h"

namespace {

using notes_test::Json;

// True for the stored form of sealed text: padded Base64 of at least one empty envelope.
bool looks_sealed(const std::string& stored) {
  // Padded Base64 comes in groups of four characters, so 57 characters fail here. The shortest
  // length let through, 56, decodes to 40 to 42 bytes.
  if (stored.size() < 56 || stored.size() % 4 != 0) return false;
  for (char c : stored) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  }
  return true;
}

// Gives each test a vault that can be opened without a person and starts out locked. Tests move
// between the two states with unlock() and lock(), which go through the same commands as the page,
// and look behind the commands with stored().
class LockedNotes : public notes_test::NotesTest {
 protected:
  // The base class is built before test_vault, so the services cannot be passed up in an
  // initialiser. They are assigned here, when the member exists and the base SetUp has not yet
  // run.
  LockedNotes() { vault_services = test_vault.services; }
  void SetUp() override {
    // The vault is locked through a free function, not through an object of this fixture, so its
    // state can outlast a test. Locking before the base SetUp and again in TearDown keeps one
    // test's open vault out of the next.
    app_lib::vault::lock();
    NotesTest::SetUp();
  }
  void TearDown() override { app_lib::vault::lock(); }

  void unlock() { ok("vault_unlock", {{"reason", "Unlock your notes"}}); }
  void lock() { ok("vault_lock"); }

  // A plain block with the given text, then locked through the command.
  std::string locked_block(const std::string& text) {
    Json block = create("2026-03-05");
    std::string id = block["blockId"];
    unlock();
    // The text is saved while the block is still plain, so it is lock_block below that has to seal
    // text already stored. Each save carries a fresh version.
    EXPECT_EQ(ok("save_block_immediate", {{"blockId", id}, {"content", text}, {"version", base::uuid::v7()}}), true);
    ok("lock_block", {{"blockId", id}});
    // Callers get the block with the vault locked again, so a test that needs the text must call
    // unlock() itself.
    lock();
    return id;
  }
  std::string stored(const std::string& column, const std::string& table, const std::string& id) {
    auto v = db().query_value("SELECT " + column + " FROM " + table + " WHERE blockId = ?", {id});
    if (!v || !v->has_value()) return "<none>";
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    return "<null>";
  }

  test_host::TestVault test_vault = test_host::make_test_vault(test_host::AuthMode::allow);
  test_host::FakeClock clock;
};

// The files below `dir` that hold `marker` anywhere in their bytes.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses round the first iterator keep this from being read as a function
    // declaration. The bytes go into a string with its length, so zero bytes in a database file do
    // not end the search early.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(marker) != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST_F(LockedNotes, NoPlainTextOfALockedNoteStaysInAnyFile) {
  // A marker that appears nowhere else; what is sealed must be found in no file of the folder,
  // the database's write-ahead log included.
  const std::string marker = "marker-" + base::uuid::v7();
  // Opening the vault does not seal the block made next: it is created outside the vault and stays
  // plain until lock_block.
  unlock();
  std::string plain = create("2026-03-05")["blockId"];
  std::string code = base::uuid::v7();
  EXPECT_EQ(
      ok("save_block_immediate", {{"blockId", plain}, {"content", marker + " body"}, {"version", base::uuid::v7()}}),
      true);
  ok("set_block_title", {{"blockId", plain}, {"title", marker + " title"}});
  ok("create_inline_block_with_parent", {{"blockId", code}, {"parentBlockId", plain}, {"language", "text"}});
  ok("update_inline_block_content", {{"blockId", code}, {"content", marker + " code"}});
  // Without this check the empty results below would prove nothing, since a search that looked in
  // the wrong folder would be empty too.
  ASSERT_FALSE(files_holding(dir.path(), marker).empty());  // the plain note is on disk

  // One command has to deal with three places: the body, the title and the code of the inline
  // block beneath. The earlier plain bytes must go from the files as well, not just from the
  // current rows.
  ok("lock_block", {{"blockId", plain}});
  EXPECT_EQ(files_holding(dir.path(), marker), std::vector<std::string>{});

  // A block created in the vault and written while unlocked.
  std::string in_vault = create("2026-03-06", nullptr, "vault")["blockId"];
  // Unlike the first block, this one was never plain, so its text must not reach the disk unsealed
  // even on the way in.
  EXPECT_EQ(ok("save_block_immediate",
               {{"blockId", in_vault}, {"content", marker + " vault"}, {"version", base::uuid::v7()}}),
            true);
  ok("set_block_title", {{"blockId", in_vault}, {"title", marker + " vault title"}});
  EXPECT_EQ(files_holding(dir.path(), marker), std::vector<std::string>{});
  // The body reads back whole, so the marker vanished from the files by being sealed and not by
  // being lost.
  EXPECT_EQ(ok("get_block_by_id", {{"blockId", plain}})["content"], marker + " body");

  // Every connection of the store overwrites what it deletes.
  auto pool = host->app().sql().get("sqlite:local.db");
  ASSERT_TRUE(pool);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  // SQLite keeps this setting per connection, so it is asked on one taken from the app's own pool.
  // The value 1 is fully on; SQLite answers 2 for its fast mode, which can leave old content in
  // freed pages.
  auto secure = (*conn)->query_value("PRAGMA secure_delete");
  ASSERT_TRUE(secure && secure->has_value());
  EXPECT_EQ(std::get<std::int64_t>(**secure), 1);
}

TEST_F(LockedNotes, CreateIntoTheVaultGivesALockedSealedBlock) {
  // No unlock comes first: creating into the vault works while it is locked, and the answer comes
  // back with its content withheld.
  Json block = create("2026-03-05", nullptr, "vault");
  ASSERT_TRUE(block.is_object());
  EXPECT_EQ(block["isLocked"], true);
  EXPECT_EQ(block["isSealed"], true);  // the vault is locked
  EXPECT_EQ(block["content"], "");
  const std::string id = block["blockId"];
  // The helper returns the number the query yields, here the flag itself and not a count of rows.
  EXPECT_EQ(count("SELECT isLocked FROM blocks WHERE blockId = '" + id + "'"), 1);
  // Even an empty body is stored as an envelope, never as an empty string.
  EXPECT_TRUE(looks_sealed(stored("content", "blocks", id))) << stored("content", "blocks", id);
  unlock();
  Json opened = ok("get_block_by_id", {{"blockId", id}});
  EXPECT_EQ(opened["isSealed"], false);
  EXPECT_EQ(opened["content"], "");
}

TEST_F(LockedNotes, CreateIntoTheVaultWithoutAKeyWritesNothing) {
  // Makes the next read of the vault key from the keyring fail, so the command has nothing to seal
  // with.
  test_vault.keychain->fail_next_copy(
      platform::KeychainError{platform::kStatusInteractionNotAllowed, "keyring is locked"}, "vault-key");
  std::string error = err("create_block", {{"assignedDate", "2026-03-05"}, {"collectionId", "vault"}});
  // With position 0, rfind looks at the very start alone, so this is a test that the text does not
  // begin with "<ok".
  EXPECT_EQ(error.rfind("<ok", 0), std::string::npos) << error;
  EXPECT_NE(error.find("keyring is locked"), std::string::npos) << error;
  // Neither the row nor an outbox entry may remain, or a block without sealed text would be kept
  // or queued for sync.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);
  EXPECT_EQ(outbox(), "");
}

TEST_F(LockedNotes, SavingALockedBlockNeedsTheVaultAndStoresSealedText) {
  std::string id = locked_block("first words");
  std::string before = stored("content", "blocks", id);
  EXPECT_EQ(err("save_block_immediate", {{"blockId", id}, {"content", "secret"}, {"version", base::uuid::v7()}}),
            "VAULT_LOCKED");
  // The comparison is on stored bytes, so a refused save may not even seal the old text anew.
  EXPECT_EQ(stored("content", "blocks", id), before);

  unlock();
  EXPECT_EQ(ok("save_block_immediate", {{"blockId", id}, {"content", "secret plans"}, {"version", base::uuid::v7()}}),
            true);
  std::string sealed = stored("content", "blocks", id);
  EXPECT_TRUE(looks_sealed(sealed));
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  Json listed = ok("load_all_blocks")[0];
  EXPECT_EQ(listed["content"], "secret plans");
  EXPECT_EQ(listed["isSealed"], false);

  lock();
  // Nothing was written since the last listing. The same row now answers with empty text, and
  // isSealed tells the page that the text is withheld, not absent.
  listed = ok("load_all_blocks")[0];
  EXPECT_EQ(listed["content"], "");
  EXPECT_EQ(listed["isSealed"], true);
}

TEST_F(LockedNotes, TitlesOfLockedBlocksAreSealedButShownWhileTheVaultIsLocked) {
  std::string id = locked_block("body");
  // The vault is locked at this point, yet setting a title succeeds, unlike saving the body. The
  // title is trimmed before it is sealed, so "  Plans  " is answered as "Plans".
  Json answer = ok("set_block_title", {{"blockId", id}, {"title", "  Plans  "}});
  EXPECT_EQ(answer["title"], "Plans");
  EXPECT_EQ(answer["isSealed"], true);
  std::string title = stored("title", "blocks", id);
  EXPECT_TRUE(looks_sealed(title)) << title;
  EXPECT_EQ(ok("load_all_blocks")[0]["title"], "Plans");
  // A title of spaces trims to nothing and is stored as NULL, not as a sealed empty text.
  EXPECT_EQ(ok("set_block_title", {{"blockId", id}, {"title", "   "}})["title"], nullptr);
  EXPECT_EQ(stored("title", "blocks", id), "<null>");
}

TEST_F(LockedNotes, TitleOfAPlainBlockChangesTheVersionButNotTheEditTime) {
  Json block = create("2026-03-05");
  const std::string id = block["blockId"];
  // Creating the block may have queued its own entry. Clearing the outbox lets the check below
  // demand exactly the one entry from the title change, carrying the new version.
  exec("DELETE FROM sync_outbox");
  Json titled = ok("set_block_title", {{"blockId", id}, {"title", " Monday "}});
  EXPECT_EQ(titled["title"], "Monday");
  EXPECT_NE(titled["version"], block["version"]);
  EXPECT_EQ(titled["updatedAt"], block["updatedAt"]);
  EXPECT_EQ(outbox(), id + ":block:0:" + titled["version"].get<std::string>());
  std::string missing = base::uuid::v7();
  EXPECT_EQ(err("set_block_title", {{"blockId", missing}, {"title", "x"}}),
            "Failed to set block title: block " + missing + " not found");
}

TEST_F(LockedNotes, DeletingALockedBlockNeedsTheVault) {
  std::string id = locked_block("keep me");
  // The refusal must leave the row in place; the same call then succeeds once the vault is open.
  EXPECT_EQ(err("delete_block", {{"blockId", id}}), "VAULT_LOCKED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 1);
  unlock();
  EXPECT_EQ(ok("delete_block", {{"blockId", id}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);
}

TEST_F(LockedNotes, InlineBlocksUnderALockedParent) {
  std::string parent = locked_block("see below");
  std::string code = base::uuid::v7();
  // The same arguments are used for the refused and the accepted call, so the state of the vault
  // is the one difference between them.
  const Json create_args = {{"blockId", code}, {"parentBlockId", parent}, {"language", "python"}};
  EXPECT_EQ(err("create_inline_block_with_parent", create_args), "VAULT_LOCKED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM inline_blocks"), 0);

  unlock();
  EXPECT_EQ(ok("create_inline_block_with_parent", create_args), 0);
  EXPECT_EQ(ok("update_inline_block_content", {{"blockId", code}, {"content", "print('hidden')"}}), nullptr);
  std::string sealed = stored("content", "inline_blocks", code);
  EXPECT_TRUE(looks_sealed(sealed)) << sealed;
  EXPECT_EQ(sealed.find("hidden"), std::string::npos);
  EXPECT_EQ(ok("get_inline_block_by_id", {{"blockId", code}})["content"], "print('hidden')");
  EXPECT_EQ(ok("update_inline_block_language", {{"blockId", code}, {"language", "rust"}}), nullptr);

  lock();
  EXPECT_EQ(ok("get_inline_block_by_id", {{"blockId", code}})["content"], "");
  EXPECT_EQ(err("update_inline_block_content", {{"blockId", code}, {"content", "leak"}}), "VAULT_LOCKED");
  EXPECT_EQ(err("update_inline_block_language", {{"blockId", code}, {"language", "go"}}), "VAULT_LOCKED");
  EXPECT_EQ(err("delete_inline_block", {{"blockId", code}}), "VAULT_LOCKED");
  // The sealed copy was taken before the language changed to rust, so this shows that neither that
  // change nor the three refused commands touched the stored code.
  EXPECT_EQ(stored("content", "inline_blocks", code), sealed);

  unlock();
  EXPECT_EQ(ok("delete_inline_block", {{"blockId", code}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inline_blocks"), 0);
}

}  // namespace
