// The vault through the headless host: the key store over an in-memory keyring, the unlock
// state with a scripted authenticator and a frozen clock, and the lock commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/uuid.h"
#include "build_config.h"
#include "crypto.h"
#include "lib/block_record.h"
#include "tests/host/headless.h"
#include "tests/host/vault_injection.h"
#include "tests/support/test_support.h"
#include "vault.h"
#include "vault/key_store.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace {

using shell::Json;
using test_host::AuthMode;

using Logs = test_support::LogCapture;

// Copies the key into a plain vector, so that gtest can compare it with what the keyring holds and
// print both when they differ.
std::vector<std::uint8_t> key_bytes(const qor_shared::crypto::SecretKey& k) {
  return {k.bytes().begin(), k.bytes().end()};
}

// Runs a whole headless application on a temporary data directory. The keyring, the authenticator
// and the key cell come from `vault`, which a test may replace. The unlock state is not part of
// the fixture: lock() and is_unlocked() take no application handle, so it is shared by the process
// and has to be cleared around each test.
class VaultHost : public ::testing::Test {
 protected:
  // Locks before starting, so that an unlock left behind by an earlier test in this process can't
  // make a locked case pass or fail by accident.
  void SetUp() override {
    app_lib::vault::lock();
    start();
  }
  void TearDown() override { app_lib::vault::lock(); }
  // Also called from inside tests, after `vault` was replaced and `host` reset. The data directory
  // is kept across such a restart, so files a test wrote earlier are still there. A failed ASSERT
  // here leaves this function but not the test that called it.
  void start() {
    test_host::Options options{dir.path()};
    options.vault = vault.services;
    auto started = test_host::Host::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().full();
    host = std::move(*started);
    ASSERT_TRUE(host->wait_for_event("startupSyncCompleted"));
  }
  shell::AppHandle app() { return host->app().shared_from_this(); }
  // Returns the value under "ok", which may be null: a command without a result passes because the
  // key is present. On failure it records the answer and returns a marker string, so the caller's
  // comparison fails too instead of dereferencing nothing.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host->call(cmd, args);
    EXPECT_TRUE(answer && answer->contains("ok")) << cmd << ": " << (answer ? answer->dump() : "<no answer>");
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json("<failed>");
  }
  // Records no failure itself. An unexpected success comes back as "<ok: ...>", so the caller's
  // comparison with the expected message fails and shows what was answered.
  std::string error(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host->call(cmd, args);
    if (!answer) return "<no answer>";
    if (!answer->contains("err")) return "<ok: " + answer->dump() + ">";
    return (*answer)["err"].get<std::string>();
  }
  // Keyring entries are filed under a service and an account. The service is built from the
  // running application's identifier, and the account in these tests is "vault-key".
  std::string service() { return host->app().identifier() + ".vault"; }

  // Members are destroyed in reverse order, so the host goes first, while the clock, the vault
  // services and the directory it was started with still exist.
  test_support::TempDir dir;
  test_host::TestVault vault = test_host::make_test_vault(AuthMode::allow);
  test_host::FakeClock clock;
  std::unique_ptr<test_host::Host> host;
};

// --- key store ---

TEST_F(VaultHost, CreatesTheKeyOnceAndServesLaterCallsFromTheCell) {
  // The capture has to exist before the first key() call, or the line logged on creation would be
  // missed.
  Logs logs;
  auto first = app_lib::vault::key(app());
  ASSERT_TRUE(first.has_value()) << first.error().full();
  EXPECT_EQ(logs.count(base::log::Level::info, "[VAULT] Created vault key"), 1);
  EXPECT_EQ(vault.keychain->peek(service(), "vault-key"), key_bytes(*first));
  // Reads are counted after the first call. The same count after the second call shows that it was
  // answered from memory, without asking the keyring again.
  const int copies = vault.keychain->copies();
  auto second = app_lib::vault::key(app());
  EXPECT_EQ(key_bytes(*second), key_bytes(*first));
  EXPECT_EQ(vault.keychain->copies(), copies);
  EXPECT_EQ(vault.keychain->adds(), 1);
  // The key must not reach the log, not even in its base64 form.
  EXPECT_FALSE(logs.any_containing(qor_shared::crypto::base64_encode(first->bytes())));
}

TEST_F(VaultHost, UsesAStoredKeyAndRefusesAStoredKeyOfTheWrongLength) {
  std::vector<std::uint8_t> stored(32, 0x42);
  vault.keychain->put(service(), "vault-key", stored);
  EXPECT_EQ(key_bytes(*app_lib::vault::key(app())), stored);
  EXPECT_EQ(vault.keychain->adds(), 0);

  // The first vault's cell already holds a good key and would answer from memory, so the bad
  // length needs fresh services, and a new host that is started with them.
  auto other = test_host::make_test_vault(AuthMode::allow);
  other.keychain->put(service(), "vault-key", std::vector<std::uint8_t>(31, 1));
  vault = other;
  host.reset();
  start();
  EXPECT_EQ(app_lib::vault::key(app()).error().message(), "key must be 32 bytes, got 31");
  // The refused entry is still there with its 31 bytes. Replacing it would destroy a key that
  // existing sealed content may depend on.
  EXPECT_EQ(vault.keychain->peek(service(), "vault-key")->size(), 31u);
  EXPECT_EQ(vault.keychain->adds(), 0);
}

TEST_F(VaultHost, KeyringFailuresAreErrorsAndNeverCreateAKey) {
  // A failed read is not the same as finding no key. If the store made a new one here, content
  // sealed under the unreadable key could no longer be opened.
  vault.keychain->fail_next_copy({platform::kStatusInteractionNotAllowed, "the keyring is locked"}, "vault-key");
  EXPECT_EQ(app_lib::vault::key(app()).error().message(), "Keychain read failed: the keyring is locked");
  EXPECT_EQ(vault.keychain->adds(), 0);

  // The status carries no text this time, so the message falls back to the numeric code.
  vault.keychain->fail_next_add({platform::kStatusIo, ""}, "vault-key");
  EXPECT_EQ(app_lib::vault::key(app()).error().message(), "Keychain write failed: error code -36");
  EXPECT_FALSE(vault.keychain->peek(service(), "vault-key").has_value());
  // The next call makes and saves a fresh key.
  ASSERT_TRUE(app_lib::vault::key(app()).has_value());
  // adds() counts attempts: the failed one above and the successful one just now make 2. It also
  // shows that the key from the failed attempt was not kept in the cell, since a kept key would
  // have needed no second add.
  EXPECT_EQ(vault.keychain->adds(), 2);
}

TEST_F(VaultHost, MovesADevelopmentKeyFileIntoTheKeyring) {
  Logs logs;
  std::vector<std::uint8_t> dev(32, 0x07), current(32, 0x09);
  // Sets owner read and write explicitly, because the mode of a newly created file depends on the
  // umask and the key store refuses a file that other users can read or write.
  auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::filesystem::permissions(dir.path() / name,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  write("vault.vault.dev.key", dev);
  EXPECT_EQ(key_bytes(*app_lib::vault::key(app())), dev);
  EXPECT_EQ(vault.keychain->peek(service(), "vault-key"), dev);
  // The file goes away once its key is in the keyring, so the key is no longer lying in the data
  // directory. Nothing is left under the newer name either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.vault.dev.key"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault-key.dev"));
  EXPECT_EQ(logs.count(base::log::Level::warn, "[VAULT] Moved the development vault key into the Keychain"), 1);

  // Both names present: the current one is used, the older one stays.
  vault = test_host::make_test_vault(AuthMode::allow);
  host.reset();
  start();
  // The first part consumed this file, so it is written again. The two files hold different bytes,
  // 0x07 and 0x09, which makes it visible which one was taken.
  write("vault.vault.dev.key", dev);
  write("vault-key.dev", current);
  EXPECT_EQ(key_bytes(*app_lib::vault::key(app())), current);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vault.vault.dev.key"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault-key.dev"));

  // A file of the wrong length: nothing is written to the keyring, the file stays.
  vault = test_host::make_test_vault(AuthMode::allow);
  host.reset();
  start();
  // The older file survived the previous part. It is removed so that the 10-byte file is the sole
  // candidate and the refusal can't be mixed up with a fallback to the other name.
  std::filesystem::remove(dir.path() / "vault.vault.dev.key");
  write("vault-key.dev", std::vector<std::uint8_t>(10, 1));
  EXPECT_EQ(app_lib::vault::key(app()).error().message(), "key must be 32 bytes, got 10");
  EXPECT_EQ(vault.keychain->adds(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vault-key.dev"));
}

TEST_F(VaultHost, DevelopmentKeyFileMustBeThisUsersOwnPrivateRegularFile) {
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "vault-key.dev";
  // Target of the symbolic link case. It is a well-formed private file, so the link itself is the
  // one thing left to refuse.
  const fs::path elsewhere = dir.path() / "someone-elses.key";
  // A key of the right length, so that no case is refused for its content instead of for the kind,
  // mode or owner of the file.
  const std::string key(32, '\x07');
  auto write = [&](const fs::path& p, fs::perms mode) {
    std::ofstream(p, std::ios::binary) << key;
    fs::permissions(p, mode);
  };
  using fs::perms;
  // `make` puts the file in place and `reason` is the end of the expected message. A null reason
  // means the case can't be built by the current user and is skipped.
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  // The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it. The group and others cases differ from an accepted file by a single permission
  // bit. The owner case needs root, because an ordinary user can't give a file away.
  const std::vector<Case> cases = {
      {"symbolic link",
       [&] {
         write(elsewhere, perms::owner_read | perms::owner_write);
         fs::create_symlink(elsewhere, file);
       },
       "the development key file is a symbolic link"},
      {"readable by the group", [&] { write(file, perms::owner_read | perms::owner_write | perms::group_read); },
       "the development key file may be read or written by other users"},
      {"writable by others", [&] { write(file, perms::owner_read | perms::owner_write | perms::others_write); },
       "the development key file may be read or written by other users"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "the development key file is not a regular file"},
      {"directory", [&] { fs::create_directory(file); }, "the development key file is not a regular file"},
      {"another owner",
       [&] {
         write(file, perms::owner_read | perms::owner_write);
         if (::geteuid() == 0) ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       ::geteuid() == 0 ? "the development key file belongs to another user" : nullptr},
  };
  for (const auto& c : cases) {
    // New services for every case: a key cached by one case would answer the next without looking
    // at the file.
    vault = test_host::make_test_vault(AuthMode::allow);
    host.reset();
    start();
    // remove_all does not follow symbolic links, so this removes the link of the first case and
    // the next line removes its target. The path must be free before the next case creates
    // something else there.
    fs::remove_all(file);
    fs::remove_all(elsewhere);
    c.make();
    if (c.reason == nullptr) continue;  // not root: no file of another owner can be made
    auto refused = app_lib::vault::key(app());
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().full(), std::string("the development vault key was refused: ") + c.reason) << c.what;
    EXPECT_EQ(vault.keychain->adds(), 0) << c.what;
    // symlink_status looks at the link itself, so this checks that the refused entry was left in
    // place, whatever it points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << c.what;
  }
}

// The flags of the mapping that holds `address`, from /proc/self/smaps ("rd wr mr ... dd").
std::string mapping_flags(const void* address) {
  // Walks the mappings in file order. A line that parses as "from-to" starts a new mapping and
  // decides whether the address is inside it; the attribute lines that follow belong to that
  // mapping until the next such line. The upper bound is exclusive, so an address equal to `to`
  // belongs to a later mapping. The result is empty if no mapping holds the address or no VmFlags
  // line follows.
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {  // a mapping's first line
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      // Drops the 8 characters of "VmFlags:" but keeps the space after it, so every flag, the
      // first included, is preceded by a space.
      return line.substr(8);
    }
  }
  return {};
}

TEST_F(VaultHost, TheVaultKeyLivesInMemoryLeftOutOfCoreDumps) {
  ASSERT_TRUE(app_lib::vault::key(app()).has_value());
  // The cell in which the services keep the key after first use. Its address is what matters here,
  // since a copy returned by key() may live in ordinary memory.
  const auto* kept = vault.services->key.get();
  ASSERT_NE(kept, nullptr);
  const std::string flags = mapping_flags(kept);
  ASSERT_FALSE(flags.empty());
  // "dd" is the kernel's mark for a mapping excluded from core dumps. Searching with the leading
  // space matches the start of a flag, not the middle of other text.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << "VmFlags:" << flags;
  // A copy handed out is the same key.
  EXPECT_EQ(key_bytes(*app_lib::vault::key(app())), key_bytes(*kept));
}

TEST_F(VaultHost, ConcurrentFirstUseCreatesOneKey) {
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<std::uint8_t>> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto k = app_lib::vault::key(app());
      if (k) got[i] = key_bytes(*k);
    });
  }
  for (auto& t : threads) t.join();
  // A call that failed leaves its element empty, which shows up here as a difference, or below as
  // a mismatch with the keyring if it was the first one.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(vault.keychain->adds(), 1);
  EXPECT_EQ(vault.keychain->peek(service(), "vault-key"), got[0]);
}

TEST_F(VaultHost, TwoApplicationsOnOneKeyringAndDataDirectoryEndWithOneKey) {
  // A second application with its own key cell, as a second process would have.
  auto second_vault = test_host::make_test_vault(AuthMode::allow, vault.keychain);
  test_host::Options options{dir.path()};
  options.vault = second_vault.services;
  auto second = test_host::Host::start(options);
  ASSERT_TRUE(second.has_value());
  // Slow adds widen the window in which both could find no key: a deliberate delay, not a wait.
  vault.keychain->before_add([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  std::vector<std::uint8_t> a, b;
  std::thread t1([&] { a = key_bytes(*app_lib::vault::key(app())); });
  std::thread t2([&] { b = key_bytes(*app_lib::vault::key((*second)->app().shared_from_this())); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(vault.keychain->peek(service(), "vault-key"), a);
  // One add, not two: the later application found the stored key before trying to add its own. The
  // search and the add therefore have to be held together across applications, not just within
  // one.
  EXPECT_EQ(vault.keychain->adds(), 1);
}

TEST_F(VaultHost, AnAddThatFindsAStoredKeyReadsItInsteadOfReplacingIt) {
  std::vector<std::uint8_t> theirs(32, 0x5a);
  // The hook runs after the store has found no key and before its own key is saved, which is
  // exactly the gap in which another writer can get in. It unregisters itself first, so that it
  // acts on one add.
  vault.keychain->before_add([&] {
    vault.keychain->before_add(nullptr);
    vault.keychain->put(service(), "vault-key", theirs);  // another writer got there first
  });
  // The caller must get the other writer's key. Returning its own would let it seal content with a
  // key that is stored nowhere.
  EXPECT_EQ(key_bytes(*app_lib::vault::key(app())), theirs);
  EXPECT_EQ(vault.keychain->peek(service(), "vault-key"), theirs);
}

// --- unlock state and vault commands ---

TEST_F(VaultHost, LockedAtStart) {
  // Touching a locked vault answers false and is not an error. Locking it again, below, succeeds
  // as well.
  EXPECT_EQ(ok("vault_touch"), false);
  EXPECT_EQ(ok("vault_status"), (Json{{"unlocked", false}}));
  // No block has this id, yet the answer is VAULT_LOCKED: the lock is checked before the block is
  // looked up.
  EXPECT_EQ(error("unlock_block", {{"blockId", base::uuid::v7()}}), "VAULT_LOCKED");
  EXPECT_EQ(ok("vault_lock"), nullptr);
}

TEST_F(VaultHost, UnlockLastsWhileActiveAndEndsAt300IdleSeconds) {
  Logs logs;
  EXPECT_EQ(ok("vault_unlock", {{"reason", "Show your locked notes"}}), nullptr);
  EXPECT_EQ(vault.authenticator->last_reason(), "Show your locked notes");
  EXPECT_EQ(logs.count(base::log::Level::info, "[VAULT] Unlocked"), 1);
  EXPECT_EQ(ok("vault_status"), (Json{{"unlocked", true}}));
  // Seconds since the unlock: the status at 299 does not move the limit, the touch at 299 does,
  // and so does the seal at 598. At 897 the vault is idle for 299 and still open. That check
  // extends nothing, so one second later, at 898, the idle time is 300 and the vault is locked.
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(ok("vault_status"), (Json{{"unlocked", true}}));  // does not extend
  EXPECT_EQ(ok("vault_touch"), true);                         // extends to now
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(app_lib::seal_if_locked(app(), true, base::uuid::v7(), "x").has_value());  // extends again
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(app_lib::vault::is_unlocked());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(app_lib::vault::is_unlocked());
  // Asked twice on purpose: the first call notices the timeout and logs it, and the second finds
  // the state already cleared, so the line appears once.
  EXPECT_FALSE(app_lib::vault::is_unlocked());
  EXPECT_EQ(logs.count(base::log::Level::info, "[VAULT] Locked after idle timeout"), 1);
  EXPECT_EQ(app_lib::seal_if_locked(app(), true, base::uuid::v7(), "x").error(), "VAULT_LOCKED");
  EXPECT_EQ(app_lib::seal_if_locked(app(), false, base::uuid::v7(), "x"), "x");  // plain needs no unlock
}

TEST_F(VaultHost, RequireAt300SecondsFailsAndAClockSetBackLocks) {
  ok("vault_unlock", {{"reason", "r"}});
  clock.advance(std::chrono::seconds(300));
  // The limit is exclusive: at exactly 300 idle seconds a touch fails and can't revive the unlock.
  EXPECT_EQ(ok("vault_touch"), false);
  // Capturing starts after the touch, so the count of zero below speaks for is_unlocked() alone.
  Logs logs;
  EXPECT_FALSE(app_lib::vault::is_unlocked());
  EXPECT_EQ(logs.count(base::log::Level::info, "[VAULT] Locked after idle timeout"), 0);  // already cleared

  ok("vault_unlock", {{"reason", "r"}});
  // The clock now stands one second before the unlock. An idle time of -1 is below 300 and would
  // pass a bare upper limit, so a negative value has to lock as well.
  clock.advance(std::chrono::seconds(-1));
  EXPECT_EQ(ok("vault_status"), (Json{{"unlocked", false}}));
}

TEST_F(VaultHost, RefusedOrCancelledPromptsLeaveTheStateAsItWas) {
  vault.authenticator->set_mode(AuthMode::cancel);
  EXPECT_EQ(error("vault_unlock", {{"reason", "r"}}), "Authentication was cancelled.");
  EXPECT_EQ(ok("vault_status"), (Json{{"unlocked", false}}));
  vault.authenticator->set_mode(AuthMode::allow);
  ok("vault_unlock", {{"reason", "r"}});
  // Now the vault is already open. A denied second prompt reports its error but does not take away
  // the unlock that was granted before.
  vault.authenticator->set_mode(AuthMode::deny);
  EXPECT_EQ(error("vault_unlock", {{"reason", "r"}}), "authentication failed");
  EXPECT_EQ(ok("vault_status"), (Json{{"unlocked", true}}));
  EXPECT_EQ(ok("vault_lock"), nullptr);
  EXPECT_EQ(ok("vault_status"), (Json{{"unlocked", false}}));
}

TEST_F(VaultHost, NoPromptWhenTheKeyCannotBeHad) {
  // The key is fetched before the user is asked. Otherwise the user would authenticate and still
  // be left with a vault that can't open anything.
  vault.keychain->fail_next_copy({platform::kStatusNotAvailable, "no keyring service is available"}, "vault-key");
  EXPECT_EQ(error("vault_unlock", {{"reason", "r"}}), "Keychain read failed: no keyring service is available");
  EXPECT_EQ(vault.authenticator->calls(), 0);
  EXPECT_EQ(error("vault_unlock", Json::object()),
            "invalid args `reason` for command `vault_unlock`: command vault_unlock missing required key reason");
}

// --- lock_block and unlock_block ---

class VaultCommands : public VaultHost {
 protected:
  // The base SetUp has to run first, because the started host provides the database and its
  // tables. This connection opens the same file beside the host's own. The values 't-u' and 'v0'
  // are markers that let tests see whether a command changed the time or the version, and the
  // spaces around the title make trimming visible.
  void SetUp() override {
    VaultHost::SetUp();
    db = base::sqlite::Connection::open(dir.path() / "local.db").value();
    ASSERT_TRUE(db.execute("INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, version, title) "
                           "VALUES (?, 'the note', 't-c', 't-u', '2026-01-02', 'v0', ' Title ')",
                           {block})
                    .has_value());
    for (int i = 0; i < 3; ++i) {
      inlines.push_back(base::uuid::v7());
      ASSERT_TRUE(
          db.execute("INSERT INTO inline_blocks (blockId, parentBlockId, content, createdAt, updatedAt, version) "
                     "VALUES (?, ?, ?, 't-c', 't-u', 'v0')",
                     {inlines.back(), block, "code " + std::to_string(i)})
              .has_value());
    }
    // Empties the outbox after the inserts, so that later checks see just what the commands
    // queued.
    ASSERT_TRUE(db.exec_script("DELETE FROM sync_outbox").has_value());
  }
  std::string col(const char* sql, const std::string& id) {
    auto v = db.query_value(sql, {id});
    if (!v || !v->has_value()) return "<none>";
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    if (std::holds_alternative<std::nullptr_t>(**v)) return "<null>";
    return std::to_string(std::get<std::int64_t>(**v));
  }
  // Lists the queued records as type=1 when the queued version equals the version now in the row,
  // or =0 when it is stale. One block with three inline blocks gives
  // "block=1,inline=1,inline=1,inline=1". An empty outbox gives "<null>", because group_concat
  // over no rows is NULL. A record with no matching row yields NULL and is skipped.
  std::string outbox_versions() {
    return test_support::text(
        db,
        "SELECT group_concat(o.recordType || '=' || (o.version = coalesce(b.version, i.version)), ',') "
        "FROM (SELECT * FROM sync_outbox ORDER BY recordType, recordId) o "
        "LEFT JOIN blocks b ON b.blockId = o.recordId "
        "LEFT JOIN inline_blocks i ON i.blockId = o.recordId");
  }

  // Belongs to the derived class, so it is closed before the host and the directory of the base
  // class are destroyed.
  base::sqlite::Connection db;
  std::string block = base::uuid::v7();
  std::vector<std::string> inlines;
};

TEST_F(VaultCommands, LockWhileLockedThenUnlockWithThreeInlineBlocks) {
  // Locking works while the vault is locked: it needs the key but no unlock. The answer then hides
  // the content, while the title stays readable.
  auto record = ok("lock_block", {{"blockId", block}});
  EXPECT_EQ(record["isLocked"], true);
  EXPECT_EQ(record["isSealed"], true);
  EXPECT_EQ(record["content"], "");
  EXPECT_EQ(record["title"], "Title");
  EXPECT_EQ(record["updatedAt"], "t-u");
  EXPECT_NE(record["version"], "v0");
  EXPECT_EQ(outbox_versions(), "block=1,inline=1,inline=1,inline=1");

  auto key = *app_lib::vault::key(app());
  // Opens the stored text with the key directly, past the commands, to show that the row really
  // holds sealed content. Each inline block opens under its own id, not under its parent's.
  EXPECT_EQ(*qor_shared::vault::open_content(key, block, col("SELECT content FROM blocks WHERE blockId = ?", block)),
            "the note");
  for (int i = 0; i < 3; ++i) {
    auto stored = col("SELECT content FROM inline_blocks WHERE blockId = ?", inlines[i]);
    EXPECT_NE(stored, "code " + std::to_string(i));
    EXPECT_EQ(*qor_shared::vault::open_content(key, inlines[i], stored), "code " + std::to_string(i));
    EXPECT_NE(col("SELECT version FROM inline_blocks WHERE blockId = ?", inlines[i]), "v0");
  }

  // Again: answered unchanged, nothing written or queued.
  ASSERT_TRUE(db.exec_script("DELETE FROM sync_outbox").has_value());
  EXPECT_EQ(ok("lock_block", {{"blockId", block}})["version"], record["version"]);
  EXPECT_EQ(outbox_versions(), "<null>");

  EXPECT_EQ(error("unlock_block", {{"blockId", block}}), "VAULT_LOCKED");
  EXPECT_EQ(col("SELECT isLocked FROM blocks WHERE blockId = ?", block), "1");

  ok("vault_unlock", {{"reason", "r"}});
  // The block is locked already, so this call changes nothing and serves as a read. With the vault
  // open, the same block now comes with its content and isSealed false, although it is still
  // locked.
  auto opened = ok("lock_block", {{"blockId", block}});
  EXPECT_EQ(opened["content"], "the note");
  EXPECT_EQ(opened["isSealed"], false);

  auto plain = ok("unlock_block", {{"blockId", block}});
  EXPECT_EQ(plain["isLocked"], false);
  EXPECT_EQ(plain["isSealed"], false);
  EXPECT_EQ(plain["content"], "the note");
  EXPECT_EQ(plain["title"], "Title");
  EXPECT_EQ(col("SELECT content FROM blocks WHERE blockId = ?", block), "the note");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(col("SELECT content FROM inline_blocks WHERE blockId = ?", inlines[i]), "code " + std::to_string(i));
  }
  // The outbox was emptied before the second lock, which queued nothing, so these four records
  // come from the unlock.
  EXPECT_EQ(outbox_versions(), "block=1,inline=1,inline=1,inline=1");
}

TEST_F(VaultCommands, UnlockOfUnreadableContentFailsAndStaysSealed) {
  ok("lock_block", {{"blockId", block}});
  ok("vault_unlock", {{"reason", "r"}});
  ASSERT_TRUE(db.execute("UPDATE blocks SET content = 'garbage' WHERE blockId = ?", {block}).has_value());
  // Compares the beginning only: the command's prefix and the reason are fixed, while the rest
  // depends on where decoding stopped.
  auto e = error("unlock_block", {{"blockId", block}});
  EXPECT_EQ(e.rfind("Failed to unlock block: vault content is not base64: ", 0), 0u) << e;
  EXPECT_EQ(col("SELECT isLocked FROM blocks WHERE blockId = ?", block), "1");
  EXPECT_EQ(error("lock_block", {{"blockId", "nope"}}), "Failed to lock block: block nope not found");
}

TEST_F(VaultCommands, ExpiredUnlockSendsLockedBlocksSealedWithReadableTitles) {
  Logs logs;
  ok("vault_unlock", {{"reason", "r"}});
  ok("lock_block", {{"blockId", block}});
  // The block was locked while the vault was open, and now the unlock runs out. The fetch has to
  // look at the unlock state at the time of the call, not at the time of the lock.
  clock.advance(std::chrono::seconds(300));
  auto record = app_lib::fetch_block(app(), *host->manager()->get_db_pool(), block);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->is_sealed);
  EXPECT_EQ(record->content, "");
  EXPECT_EQ(record->title, "Title");
  // A closed vault is an ordinary state. It must not be logged as content that fails to decrypt.
  EXPECT_FALSE(logs.any_containing("Can't decrypt"));
}

TEST_F(VaultCommands, ContentThatDoesNotOpenIsSentSealedAndLogged) {
  Logs logs;
  ok("vault_unlock", {{"reason", "r"}});
  ok("lock_block", {{"blockId", block}});
  ASSERT_TRUE(
      db.execute("UPDATE blocks SET content = 'garbage', title = 'garbage' WHERE blockId = ?", {block}).has_value());
  // The vault is open, so sealing here is a result of the unreadable text. The command still
  // succeeds, with the content withheld and the title null, so one damaged block does not turn
  // into an error for the caller.
  auto record = ok("lock_block", {{"blockId", block}});
  EXPECT_EQ(record["isSealed"], true);
  EXPECT_EQ(record["title"], nullptr);
  EXPECT_TRUE(logs.any_containing("[VAULT] Can't decrypt " + block + ": vault content is not base64"));
  EXPECT_TRUE(logs.any_containing("[VAULT] Unreadable title for " + block));
}

// --- the stdin host's injection flags ---

TEST(VaultStdinHost, ScriptsTheAnswerAndMovesTheClock) {
  test_support::TempDir dir;
  const auto clock_file = dir.path() / "clock";
  std::ofstream(clock_file) << 0;
  // Each request waits for the answer before it, so the clock moves only after request 2 was
  // answered, however slow the machine.
  const auto script_file = dir.path() / "drive.sh";
  // The script runs the host as a coprocess. ask() sends one line and echoes what comes back until
  // a line carries the wanted id; it fails if a read waits 60 seconds or the output ends. Writing
  // 300 to the clock file between requests 2 and 3 moves the host's clock to the idle limit.
  // Closing the host's input lets it finish before `wait` returns.
  std::ofstream(script_file) << "coproc H { exec " MORVIK_TEST_HOST " --data-dir '" << (dir.path() / "d").string()
                             << "' --auth allow --clock-file '" << clock_file.string()
                             << "' 2>/dev/null; }\n"
                                "ask() { echo \"$2\" >&${H[1]}; while read -r -t 60 a <&${H[0]}; do echo \"$a\"; "
                                "case \"$a\" in *\"\\\"id\\\":$1,\"*) return 0;; esac; done; return 1; }\n"
                                "ask 1 '{\"id\":1,\"cmd\":\"vault_unlock\",\"args\":{\"reason\":\"r\"}}' || exit 1\n"
                                "ask 2 '{\"id\":2,\"cmd\":\"vault_status\"}' || exit 1\n"
                                "echo 300 > '"
                             << clock_file.string()
                             << "'\n"
                                "ask 3 '{\"id\":3,\"cmd\":\"vault_status\"}' || exit 1\n"
                                "exec {H[1]}>&-\nwait\n";
  const std::string script = "bash '" + script_file.string() + "'";
  FILE* out = popen(script.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::map<int, Json> answers;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    auto j = Json::parse(line, nullptr, false);
    // Lines that are not JSON objects or have no id, such as events, are passed over. Parsing is
    // told not to throw, so a bad line gives a discarded value.
    if (j.is_object() && j.contains("id")) answers[j["id"].get<int>()] = j;
  }
  // A failed ask() makes the script exit with 1, so 0 means that all three requests were answered.
  EXPECT_EQ(pclose(out), 0);
  EXPECT_EQ(answers[1], (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(answers[2]["ok"], (Json{{"unlocked", true}}));
  EXPECT_EQ(answers[3]["ok"], (Json{{"unlocked", false}}));

  // A single request through a pipe is enough here, because no step depends on an earlier answer.
  // The data directory is a different one, so nothing carries over from the first run.
  FILE* cancel = popen(
      ("echo '{\"id\":1,\"cmd\":\"vault_unlock\",\"args\":{\"reason\":\"r\"}}' | " MORVIK_TEST_HOST " --data-dir '" +
       (dir.path() / "e").string() + "' --auth cancel 2>/dev/null")
          .c_str(),
      "r");
  ASSERT_NE(cancel, nullptr);
  std::string all;
  while (std::fgets(line, sizeof line, cancel)) all += line;
  pclose(cancel);
  EXPECT_NE(all.find("\"err\":\"Authentication was cancelled.\""), std::string::npos) << all;
}

// --- the packaged polkit action ---

TEST(VaultPolicy, AsksForTheUsersOwnPasswordEveryTime) {
  std::ifstream in(MORVIK_POLICY_FILE);
  std::string policy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing file reads as an empty string. Stopping here matters because the two checks for
  // absent text at the end would pass on it.
  ASSERT_FALSE(policy.empty());
  EXPECT_NE(policy.find("<action id=\"" + std::string(build_config::kIdentifier) + ".unlock-vault\">"),
            std::string::npos);
  // polkit picks one of these three defaults by the kind of session, so all of them have to ask
  // for the user's own password.
  for (const char* tag : {"allow_any", "allow_inactive", "allow_active"}) {
    EXPECT_NE(policy.find(std::string("<") + tag + ">auth_self</" + tag + ">"), std::string::npos) << tag;
  }
  // The "_keep" variants remember an authorization for a while, which would let a later unlock
  // pass without a prompt. A plain "yes" would never prompt at all.
  EXPECT_EQ(policy.find("_keep"), std::string::npos);
  EXPECT_EQ(policy.find(">yes<"), std::string::npos);
}

}  // namespace
