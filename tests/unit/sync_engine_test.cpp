// The sync engine end to end: two devices (two local.db files with their own vault keys) and
// our sync server on 127.0.0.1, each device running its own engine and live channel.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "base/sqlite.h"
#include "base/uuid.h"
#include "sync/engine.h"
#include "tests/support/sync_fake_server.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/sync_store_support.h"
#include "vault.h"

namespace {

namespace asio = boost::asio;
using app_lib::sync::engine::EngineHandle;
using app_lib::sync::engine::EngineStatus;
using app_lib::sync::engine::Timings;
using qor_shared::crypto::SecretKey;
using qor_shared::sync_client::SyncClient;
using qor_shared::sync_client::SyncOutcome;
using qor_shared::sync_client::SyncResult;
using sync_test::Device;
using sync_test::version;

// Short delays, so that a whole cycle of failing, waiting and retrying fits into one wait_until.
// They are the default of Running; a test that must rule out a timer as the cause of a pass raises
// the value on its own copy.
Timings quick_timings() {
  Timings t;
  // With 2 s a pass can start from the timer alone. A test on these timings therefore does not
  // show that a live notice arrived; the ones that must show it set ten minutes instead.
  t.idle_timer = std::chrono::milliseconds(2'000);
  t.pending_interval = std::chrono::milliseconds(100);
  t.settle = std::chrono::milliseconds(20);
  // Under the doubling and cap of next_delay, 20 ms grows to 40, 80 and 160 and then stays at 200,
  // so even a long row of failures retries several times a second.
  t.backoff_start = std::chrono::milliseconds(20);
  t.backoff_max = std::chrono::milliseconds(200);
  t.live_backoff_start = std::chrono::milliseconds(50);
  t.live_backoff_max = std::chrono::milliseconds(400);
  return t;
}

// For the cases that carry 20 MB each way: a sanitizer build on a loaded machine can take more
// than a minute for them.
constexpr auto kLongSyncLimit = std::chrono::seconds(240);

// The bytes of an SQLite database as they lie on disk, for searching them for plaintext. In WAL
// mode the latest commits can still be in the "-wal" file beside the database, so a search of the
// main file alone could miss them.
std::string file_bytes(const std::filesystem::path& path) {
  std::string all;
  for (const auto& p : {path, std::filesystem::path(path.string() + "-wal")}) {
    std::ifstream in(p, std::ios::binary);
    // A file that does not exist adds nothing and raises no error, so an empty result means that
    // neither was readable. A caller that looks for the absence of a word has to rule that out
    // first.
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// One account on the server and the device tokens of its devices.
struct Account {
  std::string url;
  SecretKey account_key = SecretKey::generate();
  // The same bytes create the account and later recover it, so they must not change once
  // first_token has run.
  std::array<std::uint8_t, 32> verifier{};

  // Creates the account on the server and answers the token of its first device. A failure is
  // recorded but does not end the test: the answer is then an empty token, and the engine started
  // with it cannot sign in.
  static std::string first_token(const std::string& url, const std::array<std::uint8_t, 32>& verifier) {
    // Filler in place of a wrapped key. The engines here get account_key directly and next_token
    // reads only the device token, so nothing ever unwraps these bytes.
    const std::vector<std::uint8_t> wrapped(73, 7);
    auto made = sync_fake::run_co<SyncResult<qor_shared::sync_client::AccountResponse>>(
        [&] { return SyncClient::create_account(url, "first", verifier, wrapped); });
    // There are two levels of failure: `made` is empty when the coroutine gave no result, and
    // `*made` is false when the client answered an error. error() may be read only in the second
    // case.
    EXPECT_TRUE(made && *made) << (made && !*made ? made->error().display() : "");
    return made && *made ? std::string((*made)->device_token.view()) : "";
  }
  // A further device of the same account (by the recovery verifier).
  std::string next_token() {
    // Each call adds a device to the account, so two calls give two tokens. A test that wants the
    // same device again has to keep the token, as the four-device test does.
    auto got = sync_fake::run_co<SyncResult<qor_shared::sync_client::Recovered>>(
        [&] { return SyncClient::recover(url, "next", verifier); });
    EXPECT_TRUE(got && *got) << (got && !*got ? got->error().display() : "");
    return got && *got ? std::string((*got)->device_token.view()) : "";
  }
  // The verifier is filled before first_token sends it. Were the order reversed, the account would
  // be registered under zeros and next_token would present a verifier the server does not know.
  explicit Account(std::string server_url) : url(std::move(server_url)) {
    randombytes_buf(verifier.data(), verifier.size());
    first = first_token(url, verifier);
  }
  std::string first;
};

// A device's running engine on a runtime of its own.
struct Running {
  // The engine runs from construction until stop() or the end of the scope, so the tests use plain
  // blocks to say when a device is online. The callback captures `this`, and the pools and the
  // atomic keep the object from being copied or moved.
  Running(Device& device, const std::string& url, const std::string& token, const SecretKey& account_key,
          Timings timings = quick_timings()) {
    auto client = SyncClient::create(url, token);
    EXPECT_TRUE(client);
    // The store works on the device's own database and gets a copy of its vault key, which it
    // needs to seal locked notes for this device. Running leaves the Device's key in place, so
    // several runs can follow each other on one device.
    auto store = qor_shared::sync_store::SyncStore(device.pool)
                     .with_vault_key(std::optional<SecretKey>(device.vault_key.copy()));
    // The callback runs on a thread of the engine's pools while the test reads the sum, hence the
    // atomic counter.
    handle.emplace(app_lib::sync::engine::spawn(
        *client, std::move(store), account_key.copy(), [this](const SyncOutcome& o) { applied_total += o.applied; },
        runtime.get_executor(), blocking.get_executor(), timings));
  }
  // The engine has to end before the pools and the counter it uses are destroyed.
  ~Running() { stop(); }
  // Blocks until the engine has ended. `handle` stays set afterwards, so status() still answers,
  // and the destructor calls handle->stop() a second time after an explicit stop; that repeated
  // stop has to complete as well.
  void stop() {
    if (!handle) return;
    std::promise<void> ended;
    // The completion handler fulfils the promise whether the coroutine returned or threw, so an
    // exception in the stop does not leave the test waiting for the full limit.
    asio::co_spawn(runtime, handle->stop(), [&](std::exception_ptr) { ended.set_value(); });
    // A stop waits for the step of a pass on the blocking pool, which nothing cuts short: one
    // over megabytes takes long in a sanitizer build on a loaded machine.
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  }
  EngineStatus status() const { return handle->status(); }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // handle goes before the counter and the two pools whose executors the engine was given.
  asio::thread_pool runtime{2};
  // One thread, so the blocking steps of this device run one after another.
  asio::thread_pool blocking{1};
  std::atomic<std::uint32_t> applied_total{0};
  std::optional<EngineHandle> handle;
};

// Each test gets a server and an account of its own. Tests that need server limits replace both,
// because an account exists only in the store of the server that made it.
class SyncEngineTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may use `server` and
  // `account` without checking them.
  void SetUp() override {
    auto started = test_support::SyncServerProcess::start();
    ASSERT_TRUE(started) << started.error().full();
    server = std::move(*started);
    account.emplace(server->url());
  }
  // Equal notes alone would not do: a change could still be queued on either side. Two empty
  // devices also count as converged, which is why several callers ask for notes as well. The
  // engines keep running during the comparison, so it belongs inside wait_until.
  bool converged(Device& a, Device& b) { return a.notes() == b.notes() && a.outbox().empty() && b.outbox().empty(); }

  std::unique_ptr<test_support::SyncServerProcess> server;
  // Optional because it needs the server's address, which is known only after the start.
  std::optional<Account> account;
};

TEST_F(SyncEngineTest, TwoDevicesConverge) {
  Device a, b;
  const std::string b1 = base::uuid::v7(), b2 = base::uuid::v7(), c1 = base::uuid::v7();
  a.add_block(b1, "first note", version(1));
  a.add_block(b2, "second note", version(2));
  a.add_collection(c1, "Work", version(3));
  a.add_membership(b1, c1, version(4));
  // Plain SQL is enough to make a change that syncs, as long as the row gets a greater version
  // than the one before, here 5 after 1.
  a.exec("UPDATE blocks SET title = 'Plans', version = ? WHERE blockId = ?", {version(5), b1});

  Running ra(a, server->url(), account->first, account->account_key);
  Running rb(b, server->url(), account->next_token(), account->account_key);
  ASSERT_TRUE(test_support::wait_until([&] { return converged(a, b) && !b.notes().empty(); })) << a.notes() << "\n--\n"
                                                                                               << b.notes();
  EXPECT_NE(b.notes().find("Plans"), std::string::npos);
  // The change callback runs once the pass that applied the records has ended.
  EXPECT_TRUE(test_support::wait_until([&] { return rb.applied_total.load() > 0; }));

  // Edits and deletions travel back the other way.
  b.edit_block(b1, "edited on b", version(10));
  // The deletion carries no version of its own here and must still travel. The wait below covers
  // it through converged(), since a has to lose b2 for the notes to be equal again.
  b.exec("DELETE FROM blocks WHERE blockId = ?", {b2});
  b.exec("UPDATE collections SET name = 'Home', version = ? WHERE collectionId = ?", {version(11), c1});
  ASSERT_TRUE(test_support::wait_until([&] {
    return converged(a, b) && a.notes().find("edited on b") != std::string::npos;
  })) << a.notes()
      << "\n--\n"
      << b.notes();
  EXPECT_EQ(a.count("SELECT count(*) FROM blocks WHERE blockId = '" + b2 + "'"), 0);
  EXPECT_NE(a.notes().find("Home"), std::string::npos);
  // The edit of b1 and the renaming of c1 must leave the membership between them in place.
  EXPECT_EQ(a.count("SELECT count(*) FROM block_collections"), 1);

  // Removing the membership converges as well.
  a.exec("DELETE FROM block_collections WHERE blockId = ?", {b1});
  // The count is part of the wait, so the result does not depend on whether notes() shows
  // memberships.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return converged(a, b) && b.count("SELECT count(*) FROM block_collections") == 0; }));

  const auto st = ra.status();
  EXPECT_TRUE(st.last_sync_at.has_value());
  // The message is evaluated only when the expectation fails, that is, when there is an error to
  // read; the same form is used in the tests below.
  EXPECT_FALSE(st.last_error.has_value()) << *st.last_error;
  EXPECT_TRUE(ra.handle->online());
}

// The greater version wins on both devices, whichever edit reaches the server first.
TEST_F(SyncEngineTest, ConcurrentEditsKeepTheGreaterVersionOnBoth) {
  Device a, b;
  const std::string id = base::uuid::v7();
  a.add_block(id, "base", version(1));
  {
    // Both engines stop at the end of this block. If they kept running, the first edit could reach
    // the other device before the second was made, and there would be no conflict.
    Running ra(a, server->url(), account->first, account->account_key);
    Running rb(b, server->url(), account->next_token(), account->account_key);
    ASSERT_TRUE(test_support::wait_until([&] { return converged(a, b) && !b.notes().empty(); }));
  }
  // Both edit while neither runs; then both sync.
  a.edit_block(id, "from a (older)", version(20));
  // Version 30 against 20: a must give up its own edit for the incoming one, and b must keep its
  // own although a's edit arrives from the server.
  b.edit_block(id, "from b (newer)", version(30));
  Running ra(a, server->url(), account->first, account->account_key);
  // b comes back under a new token. What it already has, including its place in the server's
  // sequence, lies in its local database and does not depend on the token.
  Running rb(b, server->url(), account->next_token(), account->account_key);
  ASSERT_TRUE(test_support::wait_until([&] { return converged(a, b); })) << a.notes() << "\n--\n" << b.notes();
  EXPECT_NE(a.notes().find("from b (newer)"), std::string::npos) << a.notes();
}

// Records whose parent is missing are put aside in sync_deferred and applied once the parent
// arrives. The test forces that order by removing the parent's row from a's outbox.
TEST_F(SyncEngineTest, InlineAndMembershipBeforeTheirParentWaitThenApply) {
  Device a, b;
  const std::string parent = base::uuid::v7(), inl = base::uuid::v7(), col = base::uuid::v7();
  a.add_collection(col, "Later", version(1));
  a.add_block(parent, "parent with ```" + inl + "```", version(2));
  a.add_inline(inl, parent, "print(1)", version(3));
  a.add_membership(parent, col, version(4));
  // The parent block is held back: only its children go out first.
  a.exec("DELETE FROM sync_outbox WHERE recordId = ?", {parent});

  Running rb(b, server->url(), account->next_token(), account->account_key);
  {
    // a runs only until its outbox is empty and then stops, so b is sure to get the children while
    // the parent is still unsent.
    Running ra(a, server->url(), account->first, account->account_key);
    ASSERT_TRUE(test_support::wait_until([&] { return a.outbox().empty(); }));
  }
  ASSERT_TRUE(test_support::wait_until([&] { return b.count("SELECT count(*) FROM sync_deferred") > 0; }));
  // The inline block must not appear without its parent, not even for a while.
  EXPECT_EQ(b.count("SELECT count(*) FROM inline_blocks"), 0);

  // The parent goes out with its next change, and the waiting records follow it in.
  a.edit_block(parent, "parent with ```" + inl + "``` again", version(5));
  Running ra(a, server->url(), account->first, account->account_key);
  ASSERT_TRUE(test_support::wait_until([&] { return converged(a, b); })) << a.notes() << "\n--\n" << b.notes();
  EXPECT_EQ(b.count("SELECT count(*) FROM inline_blocks"), 1);
  EXPECT_EQ(b.count("SELECT count(*) FROM block_collections"), 1);
  // Applied records have to leave the waiting table; a row left behind would be tried again
  // although it is already in place.
  EXPECT_EQ(b.count("SELECT count(*) FROM sync_deferred"), 0);
}

// Device a deletes note X, c sees the deletion, p does not: p files X in collection K and then
// saves X again, the save reaching the server after the membership, and a and c pulling in
// between. Every device, one paired later too, ends with X in K and nothing left waiting.
TEST_F(SyncEngineTest, AMembershipFiledBeforeTheDeletionWasSeenComesBackWithTheNote) {
  Device a, c, p, d;
  // These tokens are kept for all runs of a, c and p. d gets its own only at the end, so that it
  // joins after the whole history has been written.
  const std::string url = server->url(), ta = account->first, tc = account->next_token(), tp = account->next_token();
  const SecretKey& key = account->account_key;
  const std::string x = base::uuid::v7(), k = base::uuid::v7();
  // A cursor that cannot be read gives -1.
  const auto cursor = [](Device& dev) { return dev.store->get_cursor().value_or(-1); };
  const auto filed = [&](Device& dev) {
    return dev.count("SELECT count(*) FROM block_collections WHERE blockId = '" + x + "'") == 1;
  };
  p.add_block(x, "note", version(1));
  p.add_collection(k, "K", version(2));
  {
    Running rp(p, url, tp, key), ra(a, url, ta, key), rc(c, url, tc, key);
    ASSERT_TRUE(test_support::wait_until([&] { return converged(a, p) && converged(c, p) && !a.notes().empty(); }));
  }

  // p is not running, so it goes on holding X and knows nothing of the deletion.
  a.exec("DELETE FROM blocks WHERE blockId = ?", {x});
  {
    Running ra(a, url, ta, key), rc(c, url, tc, key);
    ASSERT_TRUE(test_support::wait_until([&] { return converged(a, c); })) << a.notes() << "\n--\n" << c.notes();
  }
  ASSERT_EQ(c.count("SELECT count(*) FROM blocks"), 0);

  // The save's queued row is held back, so that only the membership goes out now.
  p.add_membership(x, k, version(3));
  p.edit_block(x, "saved again on p", version(5));
  p.exec("DELETE FROM sync_outbox WHERE recordId = ?", {x});
  {
    Running rp(p, url, tp, key);
    // Both conditions are needed: an empty outbox says that the membership was sent, and
    // last_sync_at that a pass of this run came to its end.
    ASSERT_TRUE(test_support::wait_until([&] { return rp.status().last_sync_at.has_value() && p.outbox().empty(); }));
  }
  // How far p has read after its pass; the other two have to reach the same point.
  const auto head = cursor(p);
  {
    Running ra(a, url, ta, key), rc(c, url, tc, key);
    // The membership changes nothing visible on a and c, since X is gone there, so comparing notes
    // could not tell whether they had pulled it. Equal cursors do.
    ASSERT_TRUE(test_support::wait_until([&] { return cursor(a) == head && cursor(c) == head; }));
  }
  EXPECT_FALSE(filed(a));

  // The same text under version 6 queues the note again, in place of the row removed above.
  p.edit_block(x, "saved again on p", version(6));
  Running rp(p, url, tp, key), ra(a, url, ta, key), rc(c, url, tc, key), rd(d, url, account->next_token(), key);
  // Equal notes could come about before the last record is read. With the cursors equal too, every
  // device has handled the same records, and the checks below see a settled state.
  ASSERT_TRUE(test_support::wait_until([&] {
    return converged(a, p) && converged(c, p) && converged(d, p) && filed(a) && cursor(a) == cursor(p) &&
           cursor(c) == cursor(p) && cursor(d) == cursor(p);
  })) << "a:\n"
      << a.notes() << "\nc:\n"
      << c.notes() << "\nd:\n"
      << d.notes() << "\np:\n"
      << p.notes();
  for (Device* dev : {&a, &c, &d, &p}) {
    EXPECT_TRUE(filed(*dev));
    EXPECT_EQ(dev->count("SELECT count(*) FROM sync_deferred"), 0);
  }
}

TEST_F(SyncEngineTest, LockedBlockArrivesSealedUnderTheReceiversKey) {
  Device a, b;
  const std::string id = base::uuid::v7();
  // The last 12 characters of a fresh id make the marker unique to this run, so a hit in the file
  // can only come from this note.
  const std::string marker = "zebra-" + base::uuid::v7().substr(24);
  // The content goes into a's database already sealed, as a locked note is stored. b has another
  // vault key, so the text has to be opened and sealed anew on its way.
  auto sealed = qor_shared::vault::seal_content(a.vault_key, id, "secret " + marker);
  ASSERT_TRUE(sealed);
  a.add_block(id, *sealed, version(1));
  a.exec("UPDATE blocks SET isLocked = 1, version = ? WHERE blockId = ?", {version(2), id});

  Running ra(a, server->url(), account->first, account->account_key);
  Running rb(b, server->url(), account->next_token(), account->account_key);
  // Waits for the locked row and not for equal notes: the two stored texts differ, each being
  // sealed under its own device's key.
  ASSERT_TRUE(test_support::wait_until([&] { return b.count("SELECT count(*) FROM blocks WHERE isLocked = 1") == 1; }));
  // Stopped before the reads, so that the engine does not write to the database while its row and
  // its file are examined.
  rb.stop();
  const std::string stored = b.text("SELECT content FROM blocks WHERE blockId = '" + id + "'");
  EXPECT_FALSE(qor_shared::vault::open_content(a.vault_key, id, stored)) << "sealed under the sender's key";
  auto opened = qor_shared::vault::open_content(b.vault_key, id, stored);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(*opened, "secret " + marker);
  // The receiver must not leave the opened text in its database file either, not even in passing.
  EXPECT_EQ(b.file_bytes().find(marker), std::string::npos);
}

// The server's file is searched for a word that stands in a note, a title and a collection name.
// Then one stored record is altered, to show that it fails without holding up the others.
TEST_F(SyncEngineTest, ServerHoldsNoPlaintextAndATamperedRecordFailsAlone) {
  Device a, b;
  const std::string word = "quokka" + base::uuid::v7().substr(28);
  const std::string b1 = base::uuid::v7(), b2 = base::uuid::v7(), col = base::uuid::v7();
  a.add_block(b1, "note about " + word, version(1));
  a.exec("UPDATE blocks SET title = ?, version = ? WHERE blockId = ?", {"title " + word, version(2), b1});
  a.add_block(b2, "plain second", version(3));
  a.add_collection(col, "collection " + word, version(4));
  {
    Running ra(a, server->url(), account->first, account->account_key);
    ASSERT_TRUE(test_support::wait_until([&] { return a.outbox().empty() && ra.status().last_sync_at.has_value(); }));
  }
  const auto server_db = server->dir() / "sync.db";
  const std::string bytes = file_bytes(server_db);
  // An empty read would let the next check pass without having searched anything.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(word), std::string::npos);

  // One flipped character in one stored record.
  {
    auto conn = base::sqlite::Connection::open(server_db);
    ASSERT_TRUE(conn);
    auto ct = conn->query_value("SELECT ciphertext FROM records WHERE record_id = ?", {b2});
    ASSERT_TRUE(ct && ct->has_value());
    std::string text = std::get<std::string>(**ct);
    // The new character differs from the old one in every case: an 'A' becomes 'B', anything else
    // becomes 'A'.
    text[20] = text[20] == 'A' ? 'B' : 'A';
    ASSERT_TRUE(conn->execute("UPDATE records SET ciphertext = ? WHERE record_id = ?", {text, b2}));
  }
  Running rb(b, server->url(), account->next_token(), account->account_key);
  // The pass counts as finished although one record failed: last_sync_at is set and last_error
  // tells how many could not be decrypted.
  ASSERT_TRUE(test_support::wait_until([&] { return rb.status().last_sync_at.has_value(); }));
  EXPECT_EQ(rb.status().last_error.value_or(""), "1 change(s) from the server could not be decrypted");
  EXPECT_EQ(b.count("SELECT count(*) FROM blocks WHERE blockId = '" + b1 + "'"), 1);
  EXPECT_EQ(b.count("SELECT count(*) FROM blocks WHERE blockId = '" + b2 + "'"), 0);
  EXPECT_EQ(b.count("SELECT count(*) FROM collections"), 1);
}

TEST_F(SyncEngineTest, LargePushIsSplitAndTheTooLargeRecordStaysHere) {
  // The fixture's server has no small limits, so it is replaced, and the account is made anew on
  // the server that takes its place.
  server.reset();
  test_support::SyncServerProcess::Options options;
  options.args = {"--max-record-bytes", "20000"};
  auto started = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(started) << started.error().full();
  server = std::move(*started);
  account.emplace(server->url());

  Device a, b;
  const std::string big = base::uuid::v7();
  for (int i = 0; i < 5; ++i) a.add_block(base::uuid::v7(), "small " + std::to_string(i), version(10 + i));
  // 30,000 characters are over the record limit of 20,000 before any encryption; the five small
  // notes are far below it.
  a.add_block(big, std::string(30'000, 'x'), version(30));
  test_support::LogCapture logs;
  Running ra(a, server->url(), account->first, account->account_key);
  // The refused record leaves the outbox too. If it stayed queued, it would be sent and refused
  // again with every pass and this wait would never end.
  ASSERT_TRUE(test_support::wait_until([&] { return ra.status().last_error.has_value() && a.outbox().empty(); }));
  EXPECT_EQ(*ra.status().last_error, "1 note(s) are too large to sync and stay on this device only");
  bool logged = false;
  for (const auto& r : logs.records()) logged |= r.message.starts_with("[SYNC] Server rejected record " + big + ": ");
  EXPECT_TRUE(logged);

  Running rb(b, server->url(), account->next_token(), account->account_key);
  // Exactly five: the refusal of one record must not keep the others from being stored.
  ASSERT_TRUE(test_support::wait_until([&] { return b.count("SELECT count(*) FROM blocks") == 5; }));
  EXPECT_EQ(b.count("SELECT count(*) FROM blocks WHERE blockId = '" + big + "'"), 0);
}

// A year of long notes: 200 of 100 KB each, 20 MB in all, more than one request may carry.
TEST_F(SyncEngineTest, TwoHundredLongNotesReachTheOtherDevice) {
  Device a, b;
  // 200 times 100,000 characters make 20,000,000. The letters repeat after 26 notes, so notes 0
  // and 26 have the same text and differ only in id and version.
  for (int i = 0; i < 200; ++i) a.add_block(base::uuid::v7(), std::string(100'000, 'a' + i % 26), version(i + 1));
  Running ra(a, server->url(), account->first, account->account_key);
  Running rb(b, server->url(), account->next_token(), account->account_key);
  // The long limit covers the transfer itself; the second wait is for the little that can remain
  // after the last note has arrived.
  ASSERT_TRUE(test_support::wait_until([&] { return b.count("SELECT count(*) FROM blocks") == 200; }, kLongSyncLimit));
  ASSERT_TRUE(test_support::wait_until([&] { return converged(a, b); }));
  EXPECT_FALSE(ra.status().last_error.has_value()) << *ra.status().last_error;
}

// Under a small request limit every request is refused at its head: the device still reads the
// 413, sends record by record, and only the one note over the record limit stays here.
TEST_F(SyncEngineTest, UnderASmallServerLimitOnlyTheNoteTooLargeStaysHere) {
  server.reset();
  test_support::SyncServerProcess::Options options;
  // Limits far under the client's own push size: every push of several notes is refused as a
  // whole and sent again note by note, and one note is over the record limit.
  options.args = {"--max-request-bytes", "100000", "--max-record-bytes", "20000"};
  auto started = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(started) << started.error().full();
  server = std::move(*started);
  account.emplace(server->url());

  Device a, b;
  // Each note is well under the record limit, but ten of them already fill the request limit of
  // 100,000 with their text alone.
  for (int i = 0; i < 200; ++i) a.add_block(base::uuid::v7(), std::string(10'000, 'a' + i % 26), version(i + 1));
  const std::string big = base::uuid::v7();
  a.add_block(big, std::string(30'000, 'x'), version(500));
  Running ra(a, server->url(), account->first, account->account_key);
  ASSERT_TRUE(test_support::wait_until([&] { return ra.status().last_error.has_value() && a.outbox().empty(); },
                                       kLongSyncLimit));
  // The count is 1 and not 201: a refusal of the whole request says nothing about its single
  // notes, so they are judged only when sent by themselves.
  EXPECT_EQ(*ra.status().last_error, "1 note(s) are too large to sync and stay on this device only");
  Running rb(b, server->url(), account->next_token(), account->account_key);
  ASSERT_TRUE(test_support::wait_until([&] { return b.count("SELECT count(*) FROM blocks") == 200; }, kLongSyncLimit));
  EXPECT_EQ(b.count("SELECT count(*) FROM blocks WHERE blockId = '" + big + "'"), 0);
}

TEST_F(SyncEngineTest, RevokedDeviceEndsSignedOut) {
  Device a;
  const std::string token = account->next_token();
  Running ra(a, server->url(), token, account->account_key);
  // The token has to work first, so that the sign-out is known to come from the revocation and not
  // from a bad start.
  ASSERT_TRUE(test_support::wait_until([&] { return ra.status().last_sync_at.has_value(); }));
  // A second client with the engine's own token: revoking itself here takes the token away from
  // the running engine.
  auto client = SyncClient::create(server->url(), token);
  ASSERT_TRUE(client);
  auto revoked = sync_fake::run_co<qor_shared::sync_client::SyncStatus>([&] { return client->revoke_self(); });
  ASSERT_TRUE(revoked && *revoked);
  // Gives the engine something to send, so that its next pass meets the refusal without waiting
  // for the idle timer.
  a.add_block(base::uuid::v7(), "after revoke", version(1));
  // The engine ends by itself here. Unlike a server error, a refused token is not retried.
  ASSERT_TRUE(test_support::wait_until([&] { return ra.handle->finished(); }));
  const auto st = ra.status();
  EXPECT_TRUE(st.signed_out);
  EXPECT_EQ(st.last_error.value_or(""), "unauthorized (signed out)");
  EXPECT_FALSE(ra.handle->online());
  ra.handle->wake();  // reaches nobody
  EXPECT_TRUE(ra.handle->finished());
}

TEST_F(SyncEngineTest, LiveNoticeWakesTheOtherDevice) {
  Device a, b;
  // Without the live channel nothing would pull within a minute.
  Timings slow = quick_timings();
  slow.idle_timer = std::chrono::minutes(10);
  Running rb(b, server->url(), account->next_token(), account->account_key, slow);
  Running ra(a, server->url(), account->first, account->account_key);
  // b's first pass must be over before the note is written, else that pass could bring the note
  // without any notice.
  ASSERT_TRUE(test_support::wait_until([&] { return rb.status().last_sync_at.has_value() && rb.handle->online(); }));
  const auto first_sync = rb.status().last_sync_at;
  a.add_block(base::uuid::v7(), "live one", version(1));
  ASSERT_TRUE(test_support::wait_until([&] { return b.notes().find("live one") != std::string::npos; },
                                       std::chrono::seconds(20)));

  // After a restart on the same port and store, the channel connects again and still wakes.
  const auto port = server->port();
  const auto db = server->dir() / "sync.db";
  server->stop();
  test_support::SyncServerProcess::Options options;
  options.store = "sqlite:" + db.string();
  options.args = {"--listen", "127.0.0.1:" + std::to_string(port)};
  auto restarted = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(restarted) << restarted.error().full();
  a.add_block(base::uuid::v7(), "after restart", version(2));
  ASSERT_TRUE(test_support::wait_until([&] { return b.notes().find("after restart") != std::string::npos; },
                                       std::chrono::seconds(30)))
      << b.notes();
}

// --- against a scripted server ----------------------------------------------------------------

TEST(SyncEngineFake, BacksOffOnServerErrorsAndRecovers) {
  std::atomic<int> pulls{0};
  // The handler runs on the server's side while the test thread waits, hence the atomic counter.
  // Pulls 1 to 3 get a 500 and the fourth succeeds; every other request, the live channel's
  // included, gets a 404.
  sync_fake::FakeServer server([&](const sync_fake::Seen& s) -> sync_fake::Answer {
    if (s.target.starts_with("/v1/sync/pull")) {
      if (++pulls <= 3) return {500, R"({"error":"try later"})"};
      return {200, R"({"records":[],"cursor":4,"hasMore":false})"};
    }
    return {404, "{}"};
  });
  Device a;
  test_support::LogCapture logs;
  auto key = SecretKey::generate();
  Running ra(a, server.url(), "t", key);
  ASSERT_TRUE(test_support::wait_until([&] { return ra.status().last_sync_at.has_value(); }));
  const auto st = ra.status();
  EXPECT_FALSE(st.last_error.has_value());
  // Online although the live channel was only ever refused: a good pass is enough to set the flag.
  EXPECT_TRUE(ra.handle->online());
  EXPECT_EQ(a.text("SELECT value FROM sync_state WHERE key = 'pull_cursor'"), "4");
  int warned = 0;
  // The delay stands between the fixed start and the fixed end of the message, so the check does
  // not depend on its value. Three failed pulls must give exactly three warnings.
  for (const auto& r : logs.records()) {
    if (r.target == app_lib::sync::engine::kLogTarget && r.message.starts_with("[SYNC] Sync failed (retry in ") &&
        r.message.ends_with("): server error 500: try later")) {
      ++warned;
    }
  }
  EXPECT_EQ(warned, 3);
}

TEST(SyncEngineFake, ErrorsSetTheOnlineFlagByKind) {
  struct Case {
    unsigned status;
    bool online_after;
  };
  // The flag is true after a first good pass; then every pass fails with the status.
  // The status shows our sentence for the code; the server's text goes to the log, escaped.
  const std::string said = "Your account is locked.\nCall +1 555 0100 now";
  // 503 and 429 turn the flag off. After a 404 it stays on, because the server was reached and did
  // answer.
  for (const Case c : {Case{503, false}, Case{429, false}, Case{404, true}}) {
    std::atomic<int> pulls{0};
    sync_fake::FakeServer server([&](const sync_fake::Seen& s) -> sync_fake::Answer {
      // Only pulls are counted, since the left side is tested first. The first one succeeds and
      // each later one fails with the status of the case.
      if (s.target.starts_with("/v1/sync/pull") && ++pulls > 1) return {c.status, said};
      return {200, R"({"cursor":0,"hasMore":false})"};
    });
    Device a;
    test_support::LogCapture logs;
    auto key = SecretKey::generate();
    Running ra(a, server.url(), "t", key);
    ASSERT_TRUE(test_support::wait_until([&] { return ra.handle->online(); }));
    // Starts the failing pass at once instead of after the 2 s of the idle timer.
    ra.handle->wake();
    ASSERT_TRUE(test_support::wait_until([&] { return ra.status().last_error.has_value(); }));
    const std::string sentence = c.status == 503   ? "the server is having trouble, try again later"
                                 : c.status == 429 ? "the server is busy, try again later"
                                                   : "the server does not offer this service";
    EXPECT_EQ(*ra.status().last_error, "server error " + std::to_string(c.status) + ": " + sentence);
    EXPECT_EQ(ra.handle->online(), c.online_after) << c.status;
    // At least one and not exactly one: with delays of 20 ms and up, further retries may have been
    // logged by now. The line break must appear as a backslash and an n, so that the server's text
    // cannot begin a log line of its own.
    EXPECT_GE(logs.count_containing(base::log::Level::warn, "server error " + std::to_string(c.status) +
                                                                ": Your account is locked.\\nCall +1 555 0100 now"),
              1);
  }
}

TEST(SyncEngineFake, LiveFramesWakeOnlyForANewerCursor) {
  std::atomic<int> pulls{0};
  sync_fake::FakeServer server([&](const sync_fake::Seen& s) -> sync_fake::Answer {
    if (s.target.starts_with("/v1/sync/pull")) {
      ++pulls;
      return {200, R"({"cursor":7,"hasMore":false})"};
    }
    return {404, "{}"};
  });
  std::atomic<int> script_step{0};
  std::atomic<bool> first_pass_done{false};
  server.set_live([] { return 101u; },
                  [&](sync_fake::LiveSession s) -> asio::awaitable<void> {
                    // Wait until the first pass has kept its cursor, then announce the same cursor, then a newer one.
                    for (int i = 0; i < 1500 && !first_pass_done.load(); ++i) {
                      // Up to 1500 waits of 10 ms, about 15 s, so a first pass that never ends
                      // does not hold the session for good.
                      co_await s.sleep(std::chrono::milliseconds(10));
                    }
                    co_await s.send(R"({"cursor":7})");
                    script_step = 1;
                    // Half a second in which a pull wrongly caused by the equal cursor would show
                    // up in the count.
                    co_await s.sleep(std::chrono::milliseconds(500));
                    script_step = 2;
                    co_await s.send(R"({"cursor":8})");
                    // Keeps the channel open after the last frame, so that a closed connection and
                    // its retry do not mix into the count.
                    co_await s.sleep(std::chrono::seconds(3));
                  });
  Device a;
  Timings slow = quick_timings();
  slow.idle_timer = std::chrono::minutes(10);
  // With both timers at ten minutes, a pull after the first can only come from a frame.
  slow.pending_interval = std::chrono::minutes(10);
  auto key = SecretKey::generate();
  Running ra(a, server.url(), "t", key, slow);
  ASSERT_TRUE(test_support::wait_until([&] { return ra.status().last_sync_at.has_value(); }));
  first_pass_done = true;
  ASSERT_TRUE(test_support::wait_until([&] { return script_step.load() == 2; }));
  EXPECT_EQ(pulls.load(), 1) << "an equal cursor woke the engine";
  ASSERT_TRUE(test_support::wait_until([&] { return pulls.load() == 2; }));
}

// The channel opens but stays silent. The client has to give it up after its idle timeout, and the
// loop has to connect again.
TEST(SyncEngineFake, SilentLiveChannelIsDroppedAndRetried) {
  sync_fake::FakeServer server([](const sync_fake::Seen&) -> sync_fake::Answer {
    return {200, R"({"cursor":0,"hasMore":false})"};
  });
  server.set_live([] { return 101u; },
                  [](sync_fake::LiveSession s) -> asio::awaitable<void> { co_await s.sleep(std::chrono::seconds(5)); });
  Device a;
  auto client = SyncClient::create(server.url(), "t", [] {
    qor_shared::sync_client::ClientOptions o;
    // Far shorter than the 5 s the server keeps the session open, so it is the client that ends
    // the connection.
    o.live_idle_timeout = std::chrono::milliseconds(150);
    return o;
  }());
  ASSERT_TRUE(client);
  asio::thread_pool runtime{2};
  // The loop runs here without an engine, so nothing but the loop can touch the online flag or
  // leave a wake.
  auto shared = std::make_shared<app_lib::sync::engine::Shared>(runtime.get_executor());
  test_support::LogCapture logs;
  auto task =
      asio::co_spawn(runtime, app_lib::sync::engine::live_loop(*client, shared, quick_timings()), asio::use_future);
  // Three attempts mean that two silent connections were dropped and each was followed by a new
  // one.
  ASSERT_TRUE(test_support::wait_until([&] { return server.live_attempts() >= 3; }));
  EXPECT_FALSE(shared->online.load());
  // A lost connection is no notice of a change and must not start a pass.
  EXPECT_FALSE(shared->wake.try_take());
  bool logged = false;
  for (const auto& r : logs.records()) {
    logged |= r.message.starts_with("[SYNC] Live connection error (retry in ") &&
              r.message.ends_with("network error: live connection idle timeout");
  }
  EXPECT_TRUE(logged);
  // The loop would go on retrying for good, so its future is not waited for; stopping and joining
  // the pool ends its work before the objects above are destroyed.
  runtime.stop();
  runtime.join();
}

TEST(SyncEngineFake, LiveUpgradeRefusedWithUnauthorizedWakesOnceAndEnds) {
  sync_fake::FakeServer server([](const sync_fake::Seen&) -> sync_fake::Answer { return {404, "{}"}; });
  // The upgrade itself is refused, so there is no session and no script for one.
  server.set_live([] { return 401u; }, nullptr);
  auto client = SyncClient::create(server.url(), "t");
  ASSERT_TRUE(client);
  asio::thread_pool runtime{1};
  auto shared = std::make_shared<app_lib::sync::engine::Shared>(runtime.get_executor());
  auto done =
      asio::co_spawn(runtime, app_lib::sync::engine::live_loop(*client, shared, quick_timings()), asio::use_future);
  // The loop returns by itself on a 401; the limit only keeps a loop that goes on retrying from
  // hanging the test.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // One wake is left, through which an engine would run a pass and meet the refusal itself. The
  // second take finds nothing.
  EXPECT_TRUE(shared->wake.try_take());
  EXPECT_FALSE(shared->wake.try_take());
  EXPECT_EQ(server.live_attempts(), 1);
}

TEST(SyncEngineTexts, DelaysAndTimes) {
  using std::chrono::milliseconds;
  EXPECT_EQ(app_lib::sync::engine::whole_seconds(milliseconds(1000)), "1s");
  EXPECT_EQ(app_lib::sync::engine::whole_seconds(milliseconds(60000)), "60s");
  std::string waits;
  auto d = milliseconds(1000);
  // The delay doubles until the cap: after 32 s would come 64, which becomes 60 and stays there.
  // Nine rounds show the cap holding three times.
  for (int i = 0; i < 9; ++i, d = app_lib::sync::engine::next_delay(d, milliseconds(60000))) {
    waits += app_lib::sync::engine::whole_seconds(d) + " ";
  }
  EXPECT_EQ(waits, "1s 2s 4s 8s 16s 32s 60s 60s 60s ");
  // A whole second, so that the fraction in the text comes from `extra` alone.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The fraction takes 0, 3, 6 or 9 digits, whichever is the fewest that lose nothing. With date
  // and time at 19 characters and the offset at 6, the cases give 25, 29, 32 and 35 characters,
  // the point included.
  const struct {
    std::chrono::nanoseconds extra;
    std::size_t fraction_digits;
  } cases[] = {{std::chrono::nanoseconds(0), 0},
               {std::chrono::milliseconds(120), 3},
               {std::chrono::microseconds(123456), 6},
               {std::chrono::nanoseconds(5), 9}};
  for (const auto& c : cases) {
    // The clock's own duration may be coarser than a nanosecond, hence the cast. The case of 5 ns
    // needs a clock that counts nanoseconds; a coarser one would cut it to 0 and the fraction
    // would vanish.
    const auto text = app_lib::sync::engine::rfc3339_local(
        base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.extra));
    // YYYY-MM-DDTHH:MM:SS[.f]+hh:mm
    EXPECT_EQ(text.size(), 19 + (c.fraction_digits ? c.fraction_digits + 1 : 0) + 6) << text;
    // The zone is that of the machine, so only the form of the offset is checked. UTC too has to
    // be written as a sign with hours and minutes; a plain Z would fail here and in the length.
    EXPECT_TRUE(text[text.size() - 6] == '+' || text[text.size() - 6] == '-') << text;
    EXPECT_EQ(text[text.size() - 3], ':') << text;
  }
}

}  // namespace
