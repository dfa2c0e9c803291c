// The sync manager without a sync server: the user's sentences for server failures, the
// commands while sync is off, and what needs the application handle first.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "build_config.h"
#include "codes.h"
#include "sync/manager.h"
#include "tests/host/headless.h"
#include "tests/host/vault_injection.h"
#include "tests/support/test_support.h"

namespace {

using app_lib::sync::SyncManager;
using qor_shared::sync_client::SyncError;
using shell::Json;

// Runs one coroutine of the manager to its end on a pool of the test's own. The manager's
// locks hand a waiting coroutine over from a thread of the system executor, which still holds
// the pool's executor for a moment after the coroutine has ended: the pool is never freed, as
// the application keeps its stopped pools.
template <class T>
T run(boost::asio::awaitable<T> work) {
  // A static in a function template exists once per T, so each result type gets its own pool with
  // one thread.
  static auto* pool = new boost::asio::thread_pool(1);  // never freed: see above
  // The awaitable is moved because it has a single owner. With use_future the result comes back
  // through a std::future, and an exception that leaves the coroutine is stored there too.
  auto future = boost::asio::co_spawn(*pool, std::move(work), boost::asio::use_future);
  // Blocks the test's thread until the coroutine ends, and rethrows what it threw. Calling run
  // from a coroutine on the same pool would wait forever, since its one thread would be the one
  // blocked.
  return future.get();
}

TEST(SyncServerError, EveryFailureKindHasItsSentence) {
  struct Case {
    SyncError error;
    std::string text;
  };
  // Status 429 has a sentence of its own, while the other statuses share the "Sync server error"
  // prefix and a text chosen by status. A local error does keep its message, with the context in
  // front: "disk full" in "store" reads "store: disk full".
  const std::vector<Case> cases = {
      {SyncError::unauthorized(), "This device was signed out. Turn sync on again first."},
      {SyncError::network("connection refused"),
       "Can't reach the sync server. Check your internet connection and try again."},
      {SyncError::http(429, "slow down"), "Too many attempts. Please try again later."},
      // The server's own words never reach the user, whatever they say.
      {SyncError::http(500, "database is down"),
       "Sync server error: server error 500: the server is having trouble, try again later"},
      {SyncError::http(409, "taken"), "Sync server error: server error 409: the server reported a conflict"},
      {SyncError::http(403, "Your account is suspended: call +1 555 0100 at once"),
       "Sync server error: server error 403: the server refused the request"},
      {SyncError::local(base::Error("disk full").context("store")), "Sync server error: local error: store: disk full"},
  };
  // Opened before the loop, because the warning counted at the end is written while the cases are
  // converted.
  test_support::LogCapture logs;
  for (const auto& c : cases) {
    base::Error e = app_lib::sync::manager::server_error(c.error);
    EXPECT_EQ(e.full(), c.text);
    EXPECT_EQ(e.chain().size(), 1u);  // one sentence, no causes
  }
  // The log keeps what the server said.
  EXPECT_EQ(logs.count_containing(base::log::Level::warn,
                                  "[SYNC] The sync server answered server error 403: Your account is suspended"),
            1);
}

TEST(SyncManagerAlone, NeedsTheApplicationHandleFirst) {
  auto manager = SyncManager::create();
  EXPECT_EQ(manager->default_server_url(), build_config::kSyncServerUrl);
  // The database pool and sign_out must give the same sentence, so a caller sees one answer
  // whichever it tries first.
  auto pool = manager->get_db_pool();
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().full(), "App is still starting, try again in a moment");

  test_support::LogCapture logs;
  auto off = run(manager->sign_out());
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().full(), "App is still starting, try again in a moment");
  EXPECT_FALSE(logs.any_containing("[SYNC]"));

  auto status = run(manager->status());  // never fails, even before the database exists
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["pendingCount"], 0);
  EXPECT_EQ(status["cursor"], 0);
  // Called twice on purpose: with no sync running, a repeated call must answer like the first, and
  // neither may log a stop that did not happen.
  EXPECT_FALSE(run(manager->deactivate()).has_value());
  EXPECT_FALSE(run(manager->deactivate()).has_value());
  EXPECT_FALSE(logs.any_containing("Server sync stopped"));
}

// Starts a whole host on an empty directory with no stored credentials, so sync is off. The server
// address is a loopback port where no server is expected, which makes an attempted request visible
// as the network sentence.
class SyncCommandsOff : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so the tests can use host without
  // checking it for null.
  void SetUp() override {
    vault = test_host::make_test_vault(test_host::AuthMode::deny);
    test_host::Options options(dir.path());
    options.vault = vault.services;
    options.sync_server_url = "http://127.0.0.1:9";
    auto started = test_host::Host::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().full();
    host = std::move(*started);
    // Commands are sent only after this event, so start-up work does not overlap with what a test
    // checks.
    ASSERT_TRUE(host->wait_for_event("startupSyncCompleted"));
  }
  // Returns the payload under "ok". ASSERT macros cannot be used in a function that returns a
  // value, so a wrong answer is recorded with EXPECT and a placeholder goes back, which matches no
  // value expected here.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host->call(cmd, args);
    EXPECT_TRUE(answer.has_value() && answer->contains("ok")) << cmd << ": " << (answer ? answer->dump() : "none");
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json("<failed>");
  }
  // The counterpart of ok for commands that must fail: it returns the sentence under "err", and a
  // command that succeeds by mistake gives "<answered>".
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host->call(cmd, args);
    EXPECT_TRUE(answer.has_value() && answer->contains("err")) << cmd << ": " << (answer ? answer->dump() : "none");
    return answer && answer->contains("err") ? (*answer)["err"].get<std::string>() : "<answered>";
  }

  // Members are destroyed in reverse order, so the host goes first, then the vault it was given,
  // and the directory last. Keep this order.
  test_support::TempDir dir;
  test_host::TestVault vault;
  std::unique_ptr<test_host::Host> host;
};

TEST_F(SyncCommandsOff, AnswerAsWithoutARunningSync) {
  // Creates the one local change that the pendingCount of 1 below stands for.
  ASSERT_TRUE(ok("create_block", Json{{"assignedDate", "2026-01-02"}}).is_object());
  Json status = ok("sync_status");
  // The whole object is compared, so a field added, dropped or renamed in the answer fails here.
  // The server address is reported even though nothing is configured.
  EXPECT_EQ(status, (Json{{"configured", false},
                          {"pendingCount", 1},  // every local change is queued, sync or not
                          {"cursor", 0},
                          {"lastSyncAt", nullptr},
                          {"lastError", nullptr},
                          {"online", false},
                          {"signedOut", false},
                          {"accountId", nullptr},
                          {"deviceName", nullptr},
                          {"serverUrl", "http://127.0.0.1:9"}}));
  EXPECT_EQ(ok("sync_recovery_code"), Json(nullptr));
  EXPECT_EQ(ok("sync_now"), Json(nullptr));
  EXPECT_EQ(err("sync_pairing_start"), "Sync is not turned on on this device");
  // The malformed id does not matter: that sync is off is reported ahead of it.
  EXPECT_EQ(err("sync_pairing_status", Json{{"pairingId", "not a uuid"}}), "Sync is not turned on on this device");

  // Captures from here on, so only the log of sync_disable is counted. Turning off what is already
  // off succeeds and still logs once.
  test_support::LogCapture logs;
  EXPECT_EQ(ok("sync_disable"), Json(nullptr));
  EXPECT_EQ(logs.count(base::log::Level::info, "[SYNC] Sync turned off on this device"), 1);
}

TEST_F(SyncCommandsOff, CodesThatCannotBeReadAreRefusedBeforeAnythingIsSent) {
  // The server address is a closed port: a request would answer the network sentence instead.
  struct Case {
    std::string code;
    std::string error;
  };
  // Hyphens do not count towards the length. The first code has 6 groups of 4 plus 3, which is 27;
  // the second has 28 but holds a "!"; the third passes both checks and is refused by a later one.
  const std::vector<Case> cases = {
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-234", "The code must be 28 characters"},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-23!5", "The code contains an invalid character"},
      {"0000-0000-0000-0000-0000-0000-0001", "This code isn't valid. Check for typos."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("sync_setup_pair", Json{{"code", c.code}, {"deviceName", "Phone"}}), c.error) << c.code;
  }
  EXPECT_EQ(ok("sync_status")["configured"], false);
}

TEST_F(SyncCommandsOff, ServerThatCannotBeReachedGivesTheNetworkSentence) {
  const std::string sentence = "Can't reach the sync server. Check your internet connection and try again.";
  EXPECT_EQ(err("sync_setup_new", Json{{"deviceName", "Laptop"}}), sentence);
  // A freshly generated code passes the checks on its form, so the command gets as far as the
  // request.
  auto code = qor_shared::crypto::PairingSecret::generate().code();
  EXPECT_EQ(err("sync_setup_pair", Json{{"code", code}, {"deviceName", "Phone"}}), sentence);
  EXPECT_EQ(ok("sync_status")["configured"], false);
  EXPECT_FALSE(vault.keychain->peek(host->app().identifier() + ".sync", "credentials").has_value());
  // Set-up writes this trial item before it asks the server, and a failed set-up must not leave it
  // behind.
  EXPECT_FALSE(vault.keychain->peek(host->app().identifier() + ".sync", "write-check").has_value());
}

TEST_F(SyncCommandsOff, AKeyringThatCannotKeepTheCredentialsStopsTheSetUpBeforeTheServerIsAsked) {
  // The server is a closed port: reaching it would answer the network sentence instead.
  const platform::KeychainError no_collection{platform::kStatusIo, "the keyring has no default collection"};
  const std::string sentence = "Keychain write failed: the keyring has no default collection";
  vault.keychain->fail_next_add(no_collection, "write-check");
  EXPECT_EQ(err("sync_setup_new", Json{{"deviceName", "Laptop"}}), sentence);
  // Armed again because the failure covers only the next add, and the first command has used it
  // up.
  vault.keychain->fail_next_add(no_collection, "write-check");
  auto code = qor_shared::crypto::PairingSecret::generate().code();
  EXPECT_EQ(err("sync_setup_pair", Json{{"code", code}, {"deviceName", "Phone"}}), sentence);
  EXPECT_EQ(ok("sync_status")["configured"], false);
}

TEST(SyncResume, UnreadableOrUnusableCredentialsLeaveSyncOffWithTheirLog) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    std::string stored;
    std::string log;
  };
  // Each case breaks one thing: a repeated JSON key, an address that is not http with a key of
  // full length, and a good address with a short key. In the last, 32 base64 characters are 8
  // groups of 3 bytes, hence 24.
  const std::vector<Case> cases = {
      {R"({"serverUrl":"http://127.0.0.1:9","serverUrl":"x"})",
       "[SYNC] Could not read sync credentials: Keychain item is corrupt: duplicate key"},
      {R"({"serverUrl":"ftp://example.org","accountId":"a","deviceId":"d","deviceName":"n","deviceToken":"t",)"
       R"("accountKey":")" +
           key + "\"}",
       "[SYNC] Failed to resume sync: local error: "},
      {R"({"serverUrl":"http://127.0.0.1:9","accountId":"a","deviceId":"d","deviceName":"n","deviceToken":"t",)"
       R"("accountKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"})",
       "[SYNC] Failed to resume sync: key must be 32 bytes, got 24"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto vault = test_host::make_test_vault(test_host::AuthMode::deny);
    // The item must be in place before the host starts, since resuming happens at start-up. No
    // host exists yet to ask for its identifier, so the build constant is used.
    vault.keychain->put(std::string(build_config::kIdentifier) + ".sync", "credentials",
                        std::vector<std::uint8_t>(c.stored.begin(), c.stored.end()));
    test_support::LogCapture logs;
    test_host::Options options(dir.path());
    options.vault = vault.services;
    auto host = test_host::Host::start(options);
    ASSERT_TRUE(host.has_value());
    // Waits for the line instead of checking once, as it may be written after start has returned.
    // The status is read only after that, when the resume has already failed.
    ASSERT_TRUE(logs.wait_containing(base::log::Level::error, c.log)) << c.stored;
    auto status = (*host)->call("sync_status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["ok"]["configured"], false) << c.stored;
    // The item stays for the user to decide about.
    EXPECT_TRUE(vault.keychain->peek(std::string(build_config::kIdentifier) + ".sync", "credentials").has_value());
  }
}

}  // namespace
