// The sync server's store, run against both backends: SQLite and a private PostgreSQL cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/sqlite.h"
#include "secrets.h"
#include "store/store.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

namespace {

using sync_server::store::Device;
using sync_server::store::NewPairing;
using sync_server::store::PairingCreate;
using sync_server::store::Record;
using sync_server::store::Store;

// Tests name their secrets in readable words and hand the store the hex digest. Equal words give
// equal digests, so a token used at creation can be looked up later by writing the same words
// again.
std::string digest(const std::string& s) { return sync_server::secrets::digest_hex(s); }

// The parameter names the backend, and each test starts on an empty database of its own: a file in
// a temporary directory for SQLite, a fresh database in a shared cluster for PostgreSQL. SetUp
// opens the store, the test body works through store_, and TearDown closes it. Test bodies stay
// free of backend details except where the two really differ, and there they ask GetParam().
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sync_server::secrets::init()); }
  // The cluster outlives the single tests, so it is let go here, once the whole suite has run, and
  // not in TearDown.
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (GetParam() == "sqlite") {
      spec_ = "sqlite:" + (dir_.path() / "sync.db").string();
      auto opened = sync_server::store::open(spec_);
      ASSERT_TRUE(opened) << opened.error().full();
      store_ = std::move(*opened);
      return;
    }
    // The cluster is started by the first PostgreSQL test that needs it and then reused. A failed
    // start is remembered in cluster_error_, so later tests report it at once and do not try the
    // start again.
    if (!cluster_ && cluster_error_.empty()) {
      auto started = test_support::PgCluster::start();
      if (started) {
        cluster_ = std::move(*started);
      } else {
        cluster_error_ = started.error().full();
      }
    }
    if (!cluster_) {
      if (cluster_error_ == test_support::PgCluster::kMissing) GTEST_SKIP() << cluster_error_;
      FAIL() << cluster_error_;
    }
    auto uri = cluster_->fresh_database();
    ASSERT_TRUE(uri) << uri.error().full();
    // The connection string is kept in spec_ so that a test can close store_ and open the same
    // database again with other options.
    spec_ = *uri;
    auto opened = sync_server::store::open(spec_);
    ASSERT_TRUE(opened) << opened.error().full();
    store_ = std::move(*opened);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, and then there may be no store
    // to close.
    if (store_) store_->close();
  }

  // Recovery verifier, wrapped key and token all derive from the name: account("laptop") can later
  // be reached with digest("token laptop"). Names must differ within a test, since a verifier in
  // use is refused. A function that returns a value cannot use ASSERT, so a failure is recorded
  // and an empty Device comes back.
  Device account(const std::string& name) {
    auto made = store_->create_account(name, digest("recovery " + name), "wrapped " + name, digest("token " + name));
    EXPECT_TRUE(made && *made) << (made ? "verifier in use" : made.error().full());
    return made && *made ? **made : Device{};
  }

  // A record that is not a deletion. The defaults let a test spell out just the id and version it
  // is about; deletions are built by hand with no ciphertext.
  static Record live(std::string id, std::string version, std::string ciphertext = "c", std::string type = "block") {
    return Record{std::move(id), std::move(type), std::move(version), false, std::move(ciphertext)};
  }

  // Every record of the account, following pages to the end.
  std::vector<Record> pull_all(const std::string& account_id, int limit = 500) {
    std::vector<Record> out;
    std::int64_t cursor = 0;
    // The bound ends the loop even if a store kept answering has_more, so such a fault shows up as
    // a failed test and not as a hang.
    for (int page = 0; page < 10000; ++page) {
      // The byte budget of 1 GiB is far above anything stored here, which leaves the record limit
      // to decide where a page ends.
      auto got = store_->pull(account_id, cursor, limit, 1u << 30);
      EXPECT_TRUE(got) << got.error().full();
      if (!got) break;
      // Equal is allowed, because an empty page may leave the cursor where it was; going backwards
      // would hand out records a second time.
      EXPECT_GE(got->cursor, cursor);
      cursor = got->cursor;
      out.insert(out.end(), got->records.begin(), got->records.end());
      if (!got->has_more) break;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory, declared first, goes after the store
  // whose database file lies in it.
  test_support::TempDir dir_;
  std::string spec_;
  std::unique_ptr<Store> store_;
  // Static, because GoogleTest makes a new fixture object for each test while the cluster has to
  // last from one to the next.
  static inline std::unique_ptr<test_support::PgCluster> cluster_;
  static inline std::string cluster_error_;
};

TEST_P(StoreTest, AccountsRecoveryAndTokens) {
  const Device first = account("laptop");
  // Answers have two layers: the outer one tells whether the store worked, the inner one whether
  // the request was granted. A verifier already in use is therefore a good answer with nothing in
  // it, not an error.
  auto again = store_->create_account("other", digest("recovery laptop"), "w2", digest("token other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a second account with the same recovery verifier";

  auto recovered = store_->recover(digest("recovery laptop"), "phone", digest("token phone"));
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ((*recovered)->account_id, first.account_id);
  // Recovery adds a further device to the existing account and does not hand back the first one;
  // the wrapped key comes from the account as it was created.
  EXPECT_NE((*recovered)->device_id, first.device_id);
  EXPECT_EQ((*recovered)->wrapped_key, "wrapped laptop");
  auto none = store_->recover(digest("recovery nobody"), "x", digest("token x"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    std::string token;
    std::optional<std::string> device;
  };
  // Both granted tokens must lead to their own device. The last row presents the recovery verifier
  // as if it were a token, which must not sign anyone in.
  const std::vector<Case> cases = {
      {"token laptop", first.device_id}, {"token phone", (*recovered)->device_id},
      {"token x", std::nullopt},      // the refused recovery made no device
      {"token other", std::nullopt},  // nor did the refused account
      {"recovery laptop", std::nullopt},
  };
  for (const auto& c : cases) {
    auto who = store_->authenticate(digest(c.token));
    ASSERT_TRUE(who) << who.error().full();
    // This has to stop the test on a mismatch, since the lines below read the device out of the
    // answer.
    ASSERT_EQ(who->has_value(), c.device.has_value()) << c.token;
    if (c.device) {
      EXPECT_EQ((*who)->device_id, *c.device);
      EXPECT_EQ((*who)->account_id, first.account_id);
    }
  }

  ASSERT_TRUE(store_->revoke_device(first.device_id));
  EXPECT_FALSE(store_->authenticate(digest("token laptop")).value());
  EXPECT_TRUE(store_->authenticate(digest("token phone")).value()) << "revoking one device leaves the others";
}

TEST_P(StoreTest, PairingLifecycle) {
  const Device a = account("a");
  const Device b = account("b");
  // The store is told the time by its caller, so expiry can be tested with plain numbers and
  // without waiting. Pairings made here end at 1600.
  const std::int64_t now = 1000;
  NewPairing p{a.account_id, "p1", digest("verifier 1"), "payload 1", now + 600};
  // The last argument caps the open pairings of an account at two.
  ASSERT_EQ(store_->create_pairing(p, now, 2).value(), PairingCreate::created);
  // With one pairing open the cap is not reached yet, so this refusal can come from the id alone.
  EXPECT_EQ(store_->create_pairing(p, now, 2).value(), PairingCreate::id_taken);
  NewPairing stolen{b.account_id, "p1", digest("verifier x"), "other", now + 600};
  EXPECT_EQ(store_->create_pairing(stolen, now, 2).value(), PairingCreate::id_taken)
      << "another account must not take over a registered pairing id";
  ASSERT_EQ(store_->create_pairing({a.account_id, "p2", digest("verifier 2"), "payload 2", now + 600}, now, 2).value(),
            PairingCreate::created);
  // p1 and p2 are both open now, which fills account a's cap of two; the id p3 itself is free.
  EXPECT_EQ(store_->create_pairing({a.account_id, "p3", digest("v3"), "x", now + 600}, now, 2).value(),
            PairingCreate::too_many_open);
  EXPECT_EQ(store_->create_pairing({b.account_id, "p4", digest("v4"), "x", now + 600}, now, 2).value(),
            PairingCreate::created)
      << "the cap counts per account";

  auto open = store_->pairing_status(a.account_id, "p1", now);
  ASSERT_TRUE(open && *open);
  EXPECT_FALSE((*open)->claimed);
  EXPECT_FALSE((*open)->device_name);
  EXPECT_EQ((*open)->expires_at, now + 600);
  EXPECT_FALSE(store_->pairing_status(b.account_id, "p1", now).value()) << "only its own account sees a pairing";

  // A wrong verifier and an unknown id are refused alike with an empty answer. Neither attempt may
  // use up the pairing or the token digest t1, because the proper claim below needs both.
  EXPECT_FALSE(store_->claim_pairing("p1", digest("wrong"), "phone", digest("t1"), now).value());
  EXPECT_FALSE(store_->claim_pairing("nope", digest("verifier 1"), "phone", digest("t1"), now).value());
  auto claimed = store_->claim_pairing("p1", digest("verifier 1"), "phone", digest("t1"), now + 1);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->account_id, a.account_id);
  EXPECT_EQ((*claimed)->payload, "payload 1");
  // The claim itself registers the device: the token digest passed with it signs in straight away,
  // to the account that made the pairing.
  auto device = store_->authenticate(digest("t1")).value();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->account_id, a.account_id);
  EXPECT_EQ(device->device_id, (*claimed)->device_id);
  EXPECT_FALSE(store_->claim_pairing("p1", digest("verifier 1"), "again", digest("t2"), now + 2).value())
      << "a pairing is claimed once";
  // The refused second claim must leave no device behind, or its token would give access to the
  // account.
  EXPECT_FALSE(store_->authenticate(digest("t2")).value());

  // The account that made the pairing can still look it up after the claim, and learns from it the
  // name of the device that joined.
  auto after = store_->pairing_status(a.account_id, "p1", now + 2).value();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->claimed);
  EXPECT_EQ(after->device_name, "phone");
  // A claimed pairing no longer counts as open.
  EXPECT_EQ(store_->create_pairing({a.account_id, "p5", digest("v5"), "x", now + 600}, now + 2, 2).value(),
            PairingCreate::created);

  // Expiry: at expires_at the pairing is gone for status and claim alike.
  EXPECT_FALSE(store_->pairing_status(a.account_id, "p2", now + 600).value());
  // The limit is exclusive: at 1600 the pairing is gone although the verifier is right.
  EXPECT_FALSE(store_->claim_pairing("p2", digest("verifier 2"), "late", digest("t3"), now + 600).value());
  // Asked last on purpose. One second earlier, at 1599, p2 is still found, so the refusals at 1600
  // came from comparing times and did not remove the pairing.
  EXPECT_TRUE(store_->pairing_status(a.account_id, "p2", now + 599).value());
}

TEST_P(StoreTest, PushKeepsTheSupersedingVersion) {
  const Device a = account("a");
  struct Step {
    Record record;
    bool accepted;
  };
  // The steps build on one another within one account. A record is known by type and id together,
  // and a pushed version wins only if it is greater byte by byte than the stored one. "v3~" beats
  // "v3" because it is the same text with one more byte, and for the same reason a late "v3"
  // cannot undo the deletion.
  const std::vector<Step> steps = {
      {live("r1", "v2", "c2"), true},
      {live("r1", "v1", "c1"), false},        // older
      {live("r1", "v2", "c2 again"), false},  // the same version is not newer
      {live("r1", "v3", "c3"), true},
      {Record{"r1", "block", "v3~", true, std::nullopt}, true},  // a deletion of v3 supersedes it
      {live("r1", "v3", "c3 late"), false},
      {live("r1", "a", "ca", "inline"), true},   // another kind, another record
      {live("r1", "Z", "cZ", "inline"), false},  // bytewise: "Z" sorts before "a"
      {live("r2", "\xC3\xA9", "ce"), true},
      {live("r2", "z", "cz"), false},  // bytewise: 0x7A < 0xC3
  };
  for (const auto& step : steps) {
    auto pushed = store_->push(a.account_id, {step.record});
    ASSERT_TRUE(pushed) << pushed.error().full();
    EXPECT_EQ(pushed->accepted.size(), step.accepted ? 1u : 0u) << step.record.record_id << " " << step.record.version;
    EXPECT_EQ(pushed->stale.size(), step.accepted ? 0u : 1u) << step.record.record_id << " " << step.record.version;
    // One record was pushed, so exactly one of the two lists holds it.
    const auto& ref = step.accepted ? pushed->accepted : pushed->stale;
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(ref[0].record_id, step.record.record_id);
    // A stale answer names the version that was pushed, not the one the store holds.
    EXPECT_EQ(ref[0].version, step.record.version);
    // This holds for stale pushes too: they answer with the account's newest cursor even though
    // they stored nothing.
    EXPECT_EQ(pushed->cursor, store_->newest_cursor(a.account_id).value());
  }
  auto all = pull_all(a.account_id);
  // Ten steps leave three rows: r1 as a block, r1 as an inline record, and r2. Superseded versions
  // are replaced, not kept beside the new ones.
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, Record> by_key;
  // The type is part of the key, otherwise the two records called r1 would overwrite each other in
  // the map.
  for (auto& r : all) by_key[r.record_type + "/" + r.record_id] = r;
  EXPECT_EQ(by_key["block/r1"].version, "v3~");
  EXPECT_TRUE(by_key["block/r1"].deleted);
  EXPECT_FALSE(by_key["block/r1"].ciphertext);
  EXPECT_EQ(by_key["inline/r1"].ciphertext, "ca");
  EXPECT_EQ(by_key["block/r2"].version, "\xC3\xA9");

  // One push with the same record twice: the later copy is weighed against the earlier one.
  auto twice = store_->push(a.account_id, {live("r3", "v1"), live("r3", "v2"), live("r3", "v0")}).value();
  // v1 is stored, v2 supersedes it and v0 comes too late. Both winners are reported as accepted,
  // although just one row remains.
  EXPECT_EQ(twice.accepted.size(), 2u);
  ASSERT_EQ(twice.stale.size(), 1u);
  EXPECT_EQ(twice.stale[0].version, "v0");
}

// A large push is weighed as one set against the rows the account holds (read together, and
// in parts on some backends): each record meets its own account's row, ids a list cannot carry
// plainly are found too, and a record named again far along the push meets its earlier copy.
TEST_P(StoreTest, ALargePushMeetsWhatItsAccountHolds) {
  const Device a = account("a");
  const Device b = account("b");
  const std::string odd = "odd\x01id";  // a control byte
  // These rows are in place before the large push, so the cases below meet stored versions and not
  // merely each other.
  std::vector<Record> held = {live("newer", "v1", "old"), live("older", "v5"), live(odd, "v1"),
                              live("inline twin", "v4", "c", "inline")};
  // Not UTF-8: the PostgreSQL database takes none, SQLite keeps the bytes.
  const bool raw_bytes = GetParam() == "sqlite";
  if (raw_bytes) held.push_back(live("\xFF", "v2"));
  ASSERT_TRUE(store_->push(a.account_id, held));
  ASSERT_TRUE(store_->push(b.account_id, {live("b's", "v9")}));

  // A record with its place in the push and the answer expected for it. The place matters where
  // one record is named several times.
  struct Case {
    Record record;
    std::size_t at;  // where in the push it goes
    bool accepted;
  };
  std::vector<Case> cases = {
      {live("newer", "v2", "new"), 0, true},
      {live("older", "v3"), 1, false},
      {live(odd, "v2", "odd new"), 2, true},
      {live("b's", "v1", "mine"), 3, true},                // another account holds it, not this one
      {live("inline twin", "v5", "block kind"), 4, true},  // a block of the same id as an inline record
      {live("twice", "v1", "first"), 5, true},
      {live("twice", "v2", "second"), 1500, true},  // far along, past any part of the push
      {live("twice", "v0"), 1700, false},
      {Record{"newer", "block", "v3~", true, std::nullopt}, 1800, true},
  };
  if (raw_bytes) cases.push_back({live("\xFF", "v1"), 6, false});
  std::vector<Record> push;
  // The length is bounded by the size of the push and i only makes the names distinct, so there
  // are 1900 fillers that nothing else refers to.
  for (int i = 0; push.size() < 1900; ++i) push.push_back(live("filler " + std::to_string(i), "v1"));
  // Positions rise, so an insert does not move the cases already placed. The raw-bytes case comes
  // last and goes in at 6, which shifts the far ones by one but keeps their order: "twice" is
  // still met as v1, then v2, then v0.
  for (const auto& c : cases) push.insert(push.begin() + static_cast<std::ptrdiff_t>(c.at), c.record);

  auto pushed = store_->push(a.account_id, push);
  ASSERT_TRUE(pushed) << pushed.error().full();
  // Id and version are enough to tell the cases apart, as no two of them share both; the type can
  // be left out.
  std::set<std::pair<std::string, std::string>> accepted, stale;
  for (const auto& r : pushed->accepted) accepted.insert({r.record_id, r.version});
  for (const auto& r : pushed->stale) stale.insert({r.record_id, r.version});
  for (const auto& c : cases) {
    const std::pair<std::string, std::string> ref{c.record.record_id, c.record.version};
    EXPECT_EQ(accepted.count(ref), c.accepted ? 1u : 0u) << ref.first << " " << ref.second;
    EXPECT_EQ(stale.count(ref), c.accepted ? 0u : 1u) << ref.first << " " << ref.second;
  }
  EXPECT_EQ(pushed->accepted.size() + pushed->stale.size(), push.size()) << "every record is answered once";
  EXPECT_EQ(pushed->cursor, store_->newest_cursor(a.account_id).value());

  std::map<std::string, Record> kept;
  std::int64_t bytes = 0;
  // The account ends with 1907 rows, or 1908 with the raw-bytes record, so this reads three pages
  // of up to 700. Sizes are summed from what really comes back, to be held against the store's own
  // count below.
  for (auto& r : pull_all(a.account_id, 700)) {
    bytes += sync_server::store::stored_size(r);
    // emplace does not overwrite, so a record returned a second time is noticed here.
    EXPECT_TRUE(kept.emplace(r.record_type + "/" + r.record_id, r).second) << r.record_id << " kept twice";
  }
  EXPECT_EQ(kept["block/newer"].version, "v3~");
  EXPECT_FALSE(kept["block/newer"].ciphertext);
  EXPECT_EQ(kept["block/older"].version, "v5");
  EXPECT_EQ(kept["block/" + odd].ciphertext, "odd new");
  EXPECT_EQ(kept["block/b's"].ciphertext, "mine");
  EXPECT_EQ(kept["inline/inline twin"].version, "v4");
  EXPECT_EQ(kept["block/inline twin"].ciphertext, "block kind");
  EXPECT_EQ(kept["block/twice"].ciphertext, "second");
  if (raw_bytes) EXPECT_EQ(kept["block/\xFF"].version, "v2");
  EXPECT_EQ(store_->stored_bytes(a.account_id).value(), bytes) << "the count follows what is kept";
  EXPECT_EQ(store_->stored_records(a.account_id).value(), static_cast<std::int64_t>(kept.size()));
  ASSERT_EQ(pull_all(b.account_id).size(), 1u);
  EXPECT_EQ(pull_all(b.account_id)[0].version, "v9") << "the other account's row is untouched";
}

// Pushes of every length up to 80 records through one connection, each length twice: every
// statement shape is prepared once on it (past the ones it keeps, run as it is) and each sees
// every stored record of its push and writes every new one.
TEST_P(StoreTest, PushesOfEveryLengthThroughOneConnection) {
  // The store opened by SetUp is replaced by one on the same database with a single connection, so
  // that all pushes below share whatever that connection keeps. TearDown closes the replacement.
  store_->close();
  sync_server::store::StoreOptions one;
  one.connections = 1;
  auto opened = sync_server::store::open(spec_, one);
  ASSERT_TRUE(opened) << opened.error().full();
  store_ = std::move(*opened);
  const Device a = account("a");
  std::int64_t held = 0, renewed = 0;
  for (int n = 1; n <= 80; ++n) {
    std::vector<Record> push;
    // The length is part of the id, as in "5-0" to "5-4", so the first push of each length
    // consists of new records only.
    for (int i = 0; i < n; ++i) push.push_back(live(std::to_string(n) + "-" + std::to_string(i), "v1"));
    auto first = store_->push(a.account_id, push);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->accepted.size(), push.size()) << n;
    // The same again, the first half newer: the rest are met as stored.
    for (int i = 0; i < n / 2; ++i) push[static_cast<std::size_t>(i)].version = "v2";
    auto second = store_->push(a.account_id, push);
    ASSERT_TRUE(second) << second.error().full();
    // Integer division rounds down: of 5 records, 2 are renewed and 3 are stale; with a single
    // record nothing is renewed.
    EXPECT_EQ(second->accepted.size(), static_cast<std::size_t>(n / 2)) << n;
    EXPECT_EQ(second->stale.size(), static_cast<std::size_t>(n - n / 2)) << n;
    EXPECT_EQ(second->cursor, store_->newest_cursor(a.account_id).value());
    // Over all lengths this adds up to 3240 records, of which 1600 reach their second version.
    held += n;
    renewed += n / 2;
  }
  EXPECT_EQ(store_->stored_records(a.account_id).value(), held);
  std::int64_t newer = 0;
  for (const auto& r : pull_all(a.account_id)) newer += r.version == "v2";
  EXPECT_EQ(newer, renewed) << "every first half is at its second version";
}

TEST_P(StoreTest, PullPagesInCursorOrderWithinOneAccount) {
  const Device a = account("a");
  const Device b = account("b");
  // The two accounts take turns, so b's records fall between a's in the order of writing. A page
  // for a has to pass over them without counting or returning them.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<Record> records;
    for (int i = 0; i < 5; ++i)
      records.push_back(live("a" + std::to_string(batch * 5 + i), "v1", std::string(100, 'x')));
    ASSERT_TRUE(store_->push(a.account_id, records));
    ASSERT_TRUE(store_->push(b.account_id, {live("b" + std::to_string(batch), "v1")}));
  }
  std::int64_t cursor = 0;
  std::vector<std::size_t> sizes;
  std::set<std::string> seen;
  for (int page = 0; page < 10; ++page) {
    auto got = store_->pull(a.account_id, cursor, 10, 1u << 20).value();
    EXPECT_GE(got.cursor, cursor);
    cursor = got.cursor;
    sizes.push_back(got.records.size());
    for (const auto& r : got.records) {
      EXPECT_EQ(r.record_id[0], 'a') << "a record of another account";
      EXPECT_TRUE(seen.insert(r.record_id).second) << r.record_id << " twice";
    }
    if (!got.has_more) break;
  }
  // 25 records in pages of 10. The short third page must already say that nothing follows;
  // otherwise a fourth, empty size would be listed.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(seen.size(), 25u);

  // Nothing after the newest cursor: the cursor stays where it was asked, never below.
  auto empty = store_->pull(a.account_id, cursor + 1000, 10, 1u << 20).value();
  EXPECT_TRUE(empty.records.empty());
  EXPECT_FALSE(empty.has_more);
  EXPECT_EQ(empty.cursor, cursor + 1000);

  // A newer version moves its record past the cursor, so the next pull gets exactly it.
  ASSERT_TRUE(store_->push(a.account_id, {live("a3", "v2", "new")}));
  auto next = store_->pull(a.account_id, cursor, 10, 1u << 20).value();
  // a3 was read before, yet it comes again because its new version took a new cursor, while the
  // other 24 stay behind the reader's position.
  ASSERT_EQ(next.records.size(), 1u);
  EXPECT_EQ(next.records[0].record_id, "a3");
  EXPECT_EQ(next.records[0].ciphertext, "new");
  EXPECT_EQ(pull_all(a.account_id).size(), 25u) << "one copy per record";

  // The byte budget ends a page early but always gives at least one record.
  auto small = store_->pull(a.account_id, 0, 100, 250).value();
  // The first two ciphertexts come to 200 bytes; a third of 100 would pass the budget of 250.
  EXPECT_EQ(small.records.size(), 2u);
  EXPECT_TRUE(small.has_more);
  auto tiny = store_->pull(a.account_id, 0, 100, 1).value();
  // The budget of 1 byte is smaller than any record here. An empty page would leave the reader
  // asking from the same cursor for good.
  EXPECT_EQ(tiny.records.size(), 1u);
  EXPECT_TRUE(tiny.has_more);
}

TEST_P(StoreTest, NoticesFollowPushesThatStoreSomething) {
  const Device a = account("a");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::int64_t>> notices;
  // The handler may run on a thread of the store's own, so the list is guarded by the mutex and
  // the test waits on the condition variable.
  store_->set_notice_handler([&](const std::string& account, std::int64_t cursor) {
    std::lock_guard lock(mutex);
    notices.emplace_back(account, cursor);
    cv.notify_all();
  });
  auto wait_for = [&](std::size_t n) {
    // The condition is the length of the list, not the wake-up, so a notice that arrived before
    // the wait began is not missed.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return notices.size() >= n; });
  };
  auto first = store_->push(a.account_id, {live("r1", "v1")}).value();
  ASSERT_TRUE(wait_for(1));
  ASSERT_TRUE(store_->push(a.account_id, {live("r1", "v0")}));  // all stale: no notice
  auto second = store_->push(a.account_id, {live("r2", "v1")}).value();
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lock(mutex);
  // Nothing waits for the missing notice directly. If the stale push had raised one, it would show
  // up here as an extra entry or in place of the second push's cursor.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], std::make_pair(a.account_id, first.cursor));
  EXPECT_EQ(notices[1], std::make_pair(a.account_id, second.cursor));
  // The handler refers to locals of this test, while the store lives on until TearDown; it must be
  // taken out before they go.
  store_->set_notice_handler(nullptr);
}

// Pushes made at the same time (written together, on SQLite, in one transaction) each get their
// own answer, their own cursors and their own notice; one refused push leaves the others stored.
TEST_P(StoreTest, ConcurrentPushesAreAnsweredEachAndKeptApart) {
  std::vector<Device> accounts;
  for (int i = 0; i < 4; ++i) accounts.push_back(account("acc" + std::to_string(i)));
  const Device tight = account("tight");
  std::atomic<int> notices{0};
  store_->set_notice_handler([&](const std::string&, std::int64_t) { ++notices; });
  // 16 threads with 30 pushes make 480. Thread 0 has every third of its pushes refused, which is
  // 10, so 470 are stored with two records each: 940 in all.
  constexpr int kThreads = 16, kPushes = 30;
  std::atomic<int> refused{0};
  // Each thread writes to its own entry and the entries are read after the join, so no lock is
  // needed. Failures are reported from the main thread.
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPushes; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (t == 0 && i % 3 == 0) {
          // Over its quota of 10 bytes: refused, whatever else is written with it.
          auto over = store_->push(tight.account_id, {live(id, "v1", std::string(11, 'x'))}, 10);
          if (!over || !over->over_quota) faults[t].push_back("tight push was not refused");
          ++refused;
          continue;
        }
        // The account changes with every push of a thread, so pushes to the same account and to
        // different ones meet at the same moment.
        const Device& d = accounts[(t + i) % accounts.size()];
        auto pushed = store_->push(d.account_id, {live(id + "a", "v1"), live(id + "b", "v1")});
        if (!pushed) {
          faults[t].push_back(pushed.error().full());
        } else if (pushed->accepted.size() != 2 || pushed->over_quota) {
          faults[t].push_back("push " + id + " not accepted whole");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : faults) {
    for (const auto& fault : f) ADD_FAILURE() << fault;
  }
  std::set<std::string> seen;
  std::size_t total = 0;
  // The small page size of 7 makes many page borders, where a record with a misplaced cursor would
  // be left out or given twice.
  for (const auto& d : accounts) {
    const auto records = pull_all(d.account_id, 7);
    total += records.size();
    for (const auto& r : records) EXPECT_TRUE(seen.insert(r.record_id).second) << r.record_id << " twice";
  }
  EXPECT_EQ(total, static_cast<std::size_t>(2 * (kThreads * kPushes - refused.load())));
  EXPECT_TRUE(pull_all(tight.account_id).empty());
  EXPECT_EQ(store_->stored_bytes(tight.account_id).value(), 0);
  // Notices may arrive after their push was answered. The wait ends once there are enough, and the
  // exact comparison afterwards catches surplus ones.
  test_support::wait_until([&] { return notices.load() >= kThreads * kPushes - refused.load(); });
  EXPECT_EQ(notices.load(), kThreads * kPushes - refused.load()) << "one notice per push that stored something";
  store_->set_notice_handler(nullptr);
}

TEST_P(StoreTest, TheQuotaCountsEveryStoredByteAndRefusesGrowthPastIt) {
  const Device a = account("a");
  const Device b = account("b");
  using sync_server::store::stored_size;
  const Record r1 = live("r1", "v1", std::string(40, 'x')), r2 = live("r2", "v1", std::string(30, 'y'));
  const Record r1_newer = live("r1", "v2", std::string(60, 'x'));
  const Record r3 = live("r3", "v1", std::string(70, 'z'));
  const Record tombstone{"r1", "block", "v3~", true, std::nullopt};
  EXPECT_EQ(stored_size(r1), 2 + 5 + 2 + 40 + 128) << "id, type, version, ciphertext and the row's share";
  // Sizes here are 177 for r1, 197 for its newer version, 167 for r2, 207 for r3 and 138 for the
  // deletion.
  EXPECT_EQ(stored_size(tombstone), 2 + 5 + 3 + 128) << "a deletion keeps its metadata";
  // The last step fills the quota exactly.
  const std::int64_t quota = stored_size(r2) + stored_size(tombstone) + stored_size(r3);
  struct Step {
    std::string what;
    std::vector<Record> records;
    bool over;
    std::int64_t kept;  // bytes the account keeps afterwards
    std::int64_t count;
  };
  const std::int64_t after_two = stored_size(r1) + stored_size(r2);
  const std::int64_t after_newer = stored_size(r1_newer) + stored_size(r2);
  // With a quota of 512 the account goes from 344 to 364 bytes. The two unknown deletions take 141
  // each: one would fit at 505, both would not at 646. In the last step r1 shrinks from 197 to
  // 138, and r3 then brings the total to exactly 512, which is allowed.
  const std::vector<Step> steps = {
      {"two records", {r1, r2}, false, after_two, 2},
      {"a newer version counts its own size", {r1_newer}, false, after_newer, 2},
      {"a stale record counts nothing", {live("r2", "v0", std::string(90, 'y'))}, false, after_newer, 2},
      {"growth past the quota", {live("r3", "v1", std::string(300, 'z'))}, true, after_newer, 2},
      {"deletion marks of records never held grow it too",
       {Record{"gone1", "block", "v1~", true, std::nullopt}, Record{"gone2", "block", "v1~", true, std::nullopt}},
       true,
       after_newer,
       2},
      {"a deletion in the same push makes room", {tombstone, r3}, false, quota, 3},
  };
  for (const auto& step : steps) {
    auto pushed = store_->push(a.account_id, step.records, quota);
    ASSERT_TRUE(pushed) << step.what << ": " << pushed.error().full();
    EXPECT_EQ(pushed->over_quota, step.over) << step.what;
    // A push over quota is refused as a whole, so its records are listed neither as accepted nor
    // as stale.
    if (step.over) EXPECT_TRUE(pushed->accepted.empty() && pushed->stale.empty()) << step.what;
    EXPECT_EQ(store_->stored_bytes(a.account_id).value(), step.kept) << step.what;
    EXPECT_EQ(store_->stored_records(a.account_id).value(), step.count) << step.what;
  }
  EXPECT_EQ(pull_all(a.account_id).size(), 3u) << "the refused push stored nothing";
  EXPECT_EQ(store_->stored_bytes(b.account_id).value(), 0) << "accounts are counted apart";
}

TEST_P(StoreTest, TheRecordCapRefusesNewRecordsNotNewVersions) {
  const Device a = account("a");
  constexpr std::int64_t cap = 2;
  using sync_server::store::kNoQuota;
  struct Step {
    std::string what;
    std::vector<Record> records;
    bool over;
  };
  // After the first step the account stands at its cap of two and stays there. A deletion keeps
  // its row, so removing r2 makes no room: the deletion of the unknown r4 is still one record too
  // many.
  const std::vector<Step> steps = {
      {"two records", {live("r1", "v1"), live("r2", "v1")}, false},
      {"a third", {live("r3", "v1")}, true},
      {"a third named twice counts once, still too many", {live("r3", "v1"), live("r3", "v2")}, true},
      {"a new version", {live("r1", "v2")}, false},
      {"a deletion of a held record", {Record{"r2", "block", "v2~", true, std::nullopt}}, false},
      {"a deletion of one never held", {Record{"r4", "block", "v1~", true, std::nullopt}}, true},
      {"the same id of another type is another record", {live("r1", "v1", "c", "inline")}, true},
  };
  for (const auto& step : steps) {
    // No byte quota applies, so the record cap is the sole reason for a refusal; it is reported
    // through the same over_quota flag.
    auto pushed = store_->push(a.account_id, step.records, kNoQuota, cap);
    ASSERT_TRUE(pushed) << step.what << ": " << pushed.error().full();
    EXPECT_EQ(pushed->over_quota, step.over) << step.what;
    EXPECT_EQ(store_->stored_records(a.account_id).value(), 2) << step.what;
  }
}

// A store written before every stored byte was counted (stored_bytes held ciphertext only, and
// no record count) is counted anew when it is opened, and goes on from there.
TEST_P(StoreTest, AStoreFromBeforeIsCountedAnewWhenOpened) {
  const bool sqlite = GetParam() == "sqlite";
  // The 5 in stored_bytes is the length of 'AAAAA' alone. The second row is a deletion without
  // ciphertext, so the old way of counting gave it nothing.
  const std::string rows =
      "INSERT INTO accounts (id, recovery_hash, wrapped_key, stored_bytes) VALUES ('acc', 'h', 'w', 5);"
      "INSERT INTO records VALUES ('acc', 'block', 'r1', 'v1', " +
      std::string(sqlite ? "0" : "false") + ", 'AAAAA', 1);" +
      "INSERT INTO records VALUES ('acc', 'block', 'r2', 'v2~', " + (sqlite ? "1" : "true") + ", NULL, 2);";
  // The tables are written out by hand, without a column for the record count. The cursor source
  // is set to 2 because the two rows already use cursors 1 and 2, and cursors must be unique.
  const std::string old_schema =
      std::string(
          "CREATE TABLE accounts (id TEXT PRIMARY KEY, recovery_hash TEXT NOT NULL UNIQUE, wrapped_key TEXT NOT NULL, "
          "created_at BIGINT NOT NULL DEFAULT 0, stored_bytes BIGINT NOT NULL DEFAULT 0);"
          "CREATE TABLE records (account_id TEXT NOT NULL, record_type TEXT NOT NULL, record_id TEXT NOT NULL, "
          "version TEXT NOT NULL, deleted ") +
      (sqlite ? "INTEGER" : "BOOLEAN") +
      " NOT NULL, ciphertext TEXT, cursor BIGINT NOT NULL UNIQUE, PRIMARY KEY (account_id, record_type, record_id));" +
      (sqlite ? "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                "INSERT INTO counters VALUES ('cursor', 2);"
              : "CREATE SEQUENCE record_cursor; SELECT setval('record_cursor', 2);") +
      rows;
  std::string spec;
  if (sqlite) {
    const auto path = dir_.path() / "old.db";
    auto conn = base::sqlite::Connection::open(path);
    ASSERT_TRUE(conn) << conn.error().full();
    ASSERT_TRUE(conn->exec_script(old_schema));
    spec = "sqlite:" + path.string();
  } else {
    auto uri = cluster_->fresh_database();
    ASSERT_TRUE(uri) << uri.error().full();
    // Plain libpq is used because the old tables must exist before the store opens this database
    // for the first time.
    PGconn* conn = PQconnectdb(uri->c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* res = PQexec(conn, old_schema.c_str());
    const auto status = PQresultStatus(res);
    // PQexec returns the result of the last statement in the script. A failure is noted without
    // leaving the test, so the result and the connection are still released below.
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    spec = *uri;
  }
  // The recount gives 142 for r1 and 138 for the deletion of r2, 280 together, in place of the 5
  // that was stored.
  const std::int64_t before = (2 + 5 + 2 + 5 + 128) + (2 + 5 + 3 + 128);
  const std::int64_t mark = 2 + 5 + 3 + 128;  // r3's deletion, below
  // The first opening must find 280 bytes and 2 records, then adds r3. The second must find 418
  // and 3, which shows that the recount is not added on top of a count that is already right.
  for (int opening = 0; opening < 2; ++opening) {
    auto opened = sync_server::store::open(spec);
    ASSERT_TRUE(opened) << opened.error().full();
    auto& store = **opened;
    // Opened again, nothing is counted twice.
    EXPECT_EQ(store.stored_bytes("acc").value(), opening == 0 ? before : before + mark) << "opening " << opening;
    EXPECT_EQ(store.stored_records("acc").value(), opening == 0 ? 2 : 3) << "opening " << opening;
    if (opening == 0) {
      auto pushed = store.push("acc", {live("r3", "v1", "AAAA")});
      ASSERT_TRUE(pushed) << pushed.error().full();
      EXPECT_EQ(pushed->accepted.size(), 1u);
      // Deleting r3 drops its 4 bytes of ciphertext but keeps its row, so the two pushes together
      // add just the 138 bytes of the deletion.
      auto deleted = store.push("acc", {Record{"r3", "block", "v2~", true, std::nullopt}});
      ASSERT_TRUE(deleted) << deleted.error().full();
      EXPECT_EQ(deleted->accepted.size(), 1u);
      EXPECT_EQ(store.stored_bytes("acc").value(), before + mark) << "counted as they come";
      EXPECT_EQ(store.stored_records("acc").value(), 3);
    }
    store.close();
  }
}

// The parameter is also the end of the test's name, so it may hold only letters, digits and
// underscores. SetUp compares it with "sqlite" and takes anything else for PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
