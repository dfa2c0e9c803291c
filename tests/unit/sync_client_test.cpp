// The sync server client: the base URL rule, status handling, the strict answer readers, the
// requests as the server sees them, and one live-channel connection.
#include "sync_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/support/sync_fake_server.h"

namespace {

using namespace qor_shared::sync_client;
using sync_fake::Answer;
using sync_fake::FakeServer;
using sync_fake::run_co;
using sync_fake::Seen;
namespace asio = boost::asio;

// Folds a result into one string so that a table can hold success and failure in a single column.
// The "ok: " prefix keeps a body that came through apart from an error text: status 204 with no
// body gives "ok: ", while 400 with no body gives "server error 400: ".
std::string err_text(const SyncResult<std::string>& r) { return r ? "ok: " + *r : r.error().display(); }

TEST(SyncClientBase, UrlRule) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  const Case cases[] = {
      {"  http://127.0.0.1:8080///  ", "http://127.0.0.1:8080"},
      {"\u00a0https://sync.example.org/\t", "https://sync.example.org"},
      {"https://sync.example.org/base/", "https://sync.example.org/base"},
      {"http://localhost:9/", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"HTTPS://sync.example.org", ""},
      {"https://", ""},
      {"http://", ""},
      {"ftp://x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = normalise_base(c.in);
    if (c.out.empty()) {
      // ASSERT rather than EXPECT, since the next lines read error(), which is there only when the
      // result holds no value. The price is that the rows after a failing one are not run.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().kind(), SyncError::Kind::Local);
      EXPECT_EQ(got.error().display(), "local error: server URL must start with http:// or https://") << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().display();
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(SyncClientBase, PlainHttpOnlyToThisMachine) {
  // Each host is a near miss of this machine: a private network address, a name that merely begins
  // with localhost, the first address after the IPv4 loopback block and the neighbour of the IPv6
  // loopback address. A test by prefix or by "looks local" would let one of them through in plain
  // text.
  for (const char* url : {"http://sync.example.org", "http://10.0.0.1:80", "http://localhost.example.org",
                          "http://128.0.0.1", "http://[::2]"}) {
    auto got = normalise_base(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().display(), "local error: server URL must use https:// unless the server is on this machine");
  }
  // The HTTPS client refuses as well, whatever its caller checked.
  auto client = qor_shared::https::Client::create();
  ASSERT_TRUE(client);
  // Two layers come back: run_co's own outcome outside and the client's result inside. The check
  // below therefore asks that the call did end, and that it ended with an error. Reading the inner
  // result without testing the outer one first would be wrong.
  auto sent = run_co<base::Result<qor_shared::https::Response>>([&]() {
    return (*client)->send({"GET", "http://192.0.2.1/", {}, std::nullopt});
  });
  // The address belongs to a block reserved for documentation, so no real server is meant to
  // answer there. A plain failure to connect would not do for this test, which is why the text of
  // the refusal is looked at next.
  ASSERT_TRUE(sent && !*sent);
  EXPECT_NE(sent->error().message().find("only this machine"), std::string::npos) << sent->error().message();
}

// display() is the sentence for people and debug() the structured form with the message in quotes.
// Context added to a local error stands in front of its cause: "disk" with context "ack" reads
// "ack: disk". Other tests compare these texts exactly, so a change of wording here reaches them
// too.
TEST(SyncClientBase, ErrorDisplayAndDebug) {
  EXPECT_EQ(SyncError::unauthorized().display(), "unauthorized (signed out)");
  EXPECT_EQ(SyncError::http(500, "boom").display(), "server error 500: boom");
  EXPECT_EQ(SyncError::network("reset").display(), "network error: reset");
  EXPECT_EQ(SyncError::local(base::Error("disk").context("ack")).display(), "local error: ack: disk");
  EXPECT_EQ(SyncError::http(500, "boom").debug(), "Http { status: 500, message: \"boom\" }");
  EXPECT_EQ(SyncError::unauthorized().debug(), "Unauthorized");
}

TEST(SyncClientStatus, CheckStatusTable) {
  // Two long bodies tell a limit in characters from one in bytes. The first has 1000 one-byte
  // letters, the second 400 letters of two bytes each, 800 bytes in all. Both are cut to 300
  // characters, which is 300 bytes of the first and 600 of the second, so no letter is split.
  const std::string html(1000, 'h');
  std::string two_byte;
  for (int i = 0; i < 400; ++i) two_byte += "\xc3\xa9";
  struct Case {
    unsigned status;
    std::string body;
    std::string display;
  };
  // A string under "error" becomes the message. When it is no string, as with 42, the raw body is
  // shown instead. 401 ignores its body, since the kind alone says what to do. The byte 0xff is
  // not valid UTF-8 and turns into the replacement character. An escaped \n in the JSON is first
  // decoded to a line break and then written out again as a backslash and n.
  const Case cases[] = {
      {200, "{\"a\":1}", "ok: {\"a\":1}"},
      {204, "", "ok: "},
      {500, R"({"error":"database is down"})", "server error 500: database is down"},
      {502, html, "server error 502: " + html.substr(0, 300)},
      {503, two_byte, "server error 503: " + two_byte.substr(0, 600)},
      {500, R"({"error":42})", R"(server error 500: {"error":42})"},
      {400, "", "server error 400: "},
      {401, R"({"error":"fine, really"})", "unauthorized (signed out)"},
      {403, "forbidden", "server error 403: forbidden"},
      {500, "bad \xff byte", "server error 500: bad \xef\xbf\xbd byte"},
      // Control characters never reach a log line or the status as they are.
      {500, R"({"error":"boom\n[error] [app_lib::vault] FORGED LOG LINE\r\u001b[2J\u2028"})",
       "server error 500: boom\\n[error] [app_lib::vault] FORGED LOG LINE\\r\\u{1b}[2J\\u{2028}"},
      {502, "<p>\n\t</p>", "server error 502: <p>\\n\\t</p>"},
      {503, R"(["in the array form"])", "server error 503: in the array form"},
  };
  for (const auto& c : cases) {
    qor_shared::https::Response r{c.status, c.body};
    // Success and error go through the same comparison, so a row that changes from one to the
    // other fails with both texts in view.
    EXPECT_EQ(err_text(check_status(r)), c.display) << c.status;
  }
}

TEST(SyncClientReaders, BadAnswersAreRefused) {
  struct Case {
    const char* what;
    std::string body;
  };
  // The numbers 1.0 and 1e3 are whole in value, but a cursor must also be written as an integer.
  // 9223372036854775808 is one more than a signed 64-bit integer holds and must not wrap to a
  // negative cursor. The array form has exactly three places, records, cursor and hasMore, so two
  // values are too few and four too many.
  const Case pulls[] = {
      {"duplicate key", R"({"cursor":1,"hasMore":false,"cursor":2})"},
      {"fraction", R"({"cursor":1.0,"hasMore":false})"},
      {"exponent", R"({"cursor":1e3,"hasMore":false})"},
      {"above 2^63-1", R"({"cursor":9223372036854775808,"hasMore":false})"},
      {"null cursor", R"({"cursor":null,"hasMore":false})"},
      {"string cursor", R"({"cursor":"5","hasMore":false})"},
      {"trailing text", R"({"cursor":1,"hasMore":false} x)"},
      {"two values", R"({"cursor":1,"hasMore":false}{})"},
      {"missing hasMore", R"({"cursor":1})"},
      {"missing cursor", R"({"hasMore":true})"},
      {"hasMore as number", R"({"cursor":1,"hasMore":1})"},
      {"hasMore null", R"({"cursor":1,"hasMore":null})"},
      {"records null", R"({"records":null,"cursor":1,"hasMore":false})"},
      {"a bad record", R"({"records":[{"recordId":"x"}],"cursor":1,"hasMore":false})"},
      {"an array of other values", R"([1,2])"},
      {"an array too long", R"([[],1,false,4])"},
      {"an array missing hasMore", R"([[],1])"},
      {"not JSON", "<html>"},
  };
  // EXPECT lets the remaining rows run after a failure, and the label tells which malformed answer
  // was taken.
  for (const auto& c : pulls) EXPECT_FALSE(read_pull_response(c.body)) << c.what;

  using Reader = bool (*)(std::string_view);
  // The readers return different result types. Each lambda reduces its own to a bool, and as it
  // captures nothing it converts to the plain function pointer Reader, so one table can drive all
  // five.
  const Reader push = [](std::string_view b) { return read_push_response(b).has_value(); };
  const Reader status = [](std::string_view b) { return read_pairing_status(b).has_value(); };
  const Reader account = [](std::string_view b) { return read_account_response(b).has_value(); };
  const Reader created = [](std::string_view b) { return read_pairing_created(b).has_value(); };
  const Reader frame = [](std::string_view b) { return parse_live_frame(b).has_value(); };
  // The same strictness holds outside the pull answer. A repeated key is refused even where both
  // values are the same empty list, because which one counts would otherwise be left to the
  // parser. A time in quotes or with an exponent is refused as well, although it could be
  // converted.
  const struct {
    const char* what;
    Reader reader;
    std::string body;
  } others[] = {
      {"push duplicate accepted", push, R"({"accepted":[],"accepted":[],"cursor":1})"},
      {"push ref without version", push, R"({"accepted":[{"recordId":"a"}],"cursor":1})"},
      {"push cursor exponent", push, R"({"cursor":1E2})"},
      {"status expiresAt float", status, R"({"claimed":false,"expiresAt":1.7e9})"},
      {"status expiresAt string", status, R"({"claimed":false,"expiresAt":"1700000000"})"},
      {"status claimed null", status, R"({"claimed":null,"expiresAt":1})"},
      {"status deviceName number", status, R"({"claimed":true,"deviceName":5,"expiresAt":1})"},
      {"account token null", account, R"({"accountId":"a","deviceId":"d","deviceToken":null})"},
      {"account duplicate token", account, R"({"accountId":"a","deviceId":"d","deviceToken":"x","deviceToken":"y"})"},
      {"created missing pairingId", created, R"({"expiresAt":5})"},
      {"live frame empty", frame, "{}"},
      {"live frame trailing", frame, R"({"cursor":3}])"},
      {"live frame fraction", frame, R"({"cursor":3.0})"},
  };
  for (const auto& c : others) EXPECT_FALSE(c.reader(c.body)) << c.what;

  // The error must name the missing key and the record it belongs to, so that a log line is enough
  // to tell which part of the answer did not fit.
  auto missing = read_pull_response(R"({"cursor":1})");
  EXPECT_NE(missing.error().message().find("hasMore"), std::string::npos) << missing.error().message();
  EXPECT_NE(missing.error().message().find("struct PullResponse"), std::string::npos);
}

TEST(SyncClientReaders, GoodAnswers) {
  // Shows where the reader is lenient: spaces around the value are fine, an unknown key is skipped
  // with all it contains, and absent records mean an empty list, whereas null records are refused
  // above. The cursor is the largest value allowed, one below the refused 9223372036854775808.
  auto pull = read_pull_response(R"( {"hasMore":true,"cursor":9223372036854775807,"extra":{"x":[1]}} )");
  ASSERT_TRUE(pull) << pull.error().message();
  EXPECT_TRUE(pull->records.empty());
  EXPECT_EQ(pull->cursor, INT64_MAX);
  EXPECT_TRUE(pull->has_more);

  // A cursor is a signed number and the reader sets no lower bound, so -5 comes through unchanged.
  auto neg = read_pull_response(R"({"cursor":-5,"hasMore":false,"records":[]})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->cursor, -5);

  // Both lists may be absent from a push answer and then count as empty. The cursor alone is
  // enough.
  auto push = read_push_response(R"({"cursor":3})");
  ASSERT_TRUE(push);
  SyncOutcome outcome;
  // An answer with empty lists adds nothing to either counter and yields no references. The sum is
  // zero only if both unsigned counters are.
  EXPECT_TRUE(count_push(outcome, *push).empty());
  EXPECT_EQ(outcome.pushed + outcome.stale, 0u);

  auto both = read_push_response(
      R"({"stale":[{"recordId":"s","version":"v2"}],"accepted":[{"recordId":"a","version":"v1"},{"recordId":"b","version":"v3"}],"cursor":3})");
  ASSERT_TRUE(both);
  // Starting from 1 shows that count_push adds to the outcome instead of setting it: 1 plus two
  // accepted records makes 3. A sync of several batches can then use one outcome throughout.
  outcome.pushed = 1;
  // The references come back with the accepted ones first and the stale ones behind them, whatever
  // the order of the keys in the JSON. Here "stale" is written first, yet the result is a, b, s.
  auto refs = count_push(outcome, *both);
  EXPECT_EQ(outcome.pushed, 3u);
  EXPECT_EQ(outcome.stale, 1u);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].record_id, "a");
  EXPECT_EQ(refs[2].record_id, "s");

  // For the device name, absent and null mean the same: no value. That is unlike claimed and
  // hasMore, where null is an error.
  for (const char* body :
       {R"({"claimed":true,"expiresAt":1700000000})", R"({"claimed":true,"deviceName":null,"expiresAt":1700000000})"}) {
    auto st = read_pairing_status(body);
    ASSERT_TRUE(st) << body;
    EXPECT_FALSE(st->device_name.has_value());
  }
  EXPECT_EQ(parse_live_frame(R"({"cursor":42})"), 42);
}

// The array form (the values in the order of the record's keys) is read in every answer.
TEST(SyncClientReaders, ArrayFormOfEveryAnswer) {
  // The outer array gives records, cursor and hasMore by position, while the record inside is
  // still an object, so the form is chosen at each level separately. A deleted record needs no
  // ciphertext.
  auto pull = read_pull_response(R"([[{"recordId":"r","recordType":"block","version":"v~","deleted":true}],7,false])");
  ASSERT_TRUE(pull) << pull.error().message();
  ASSERT_EQ(pull->records.size(), 1u);
  EXPECT_EQ(pull->records[0].record_id, "r");
  EXPECT_EQ(pull->cursor, 7);
  EXPECT_FALSE(pull->has_more);

  // Both forms of a reference in one answer: ["a","v1"] by position in the accepted list and an
  // object with keys in the stale one.
  auto push = read_push_response(R"([[["a","v1"]],[{"recordId":"s","version":"v2"}],3])");
  ASSERT_TRUE(push) << push.error().message();
  ASSERT_EQ(push->accepted.size(), 1u);
  EXPECT_EQ(push->accepted[0].version, "v1");
  EXPECT_EQ(push->stale[0].record_id, "s");

  // In the array form an optional value keeps its place: null stands for the device name, so that
  // the third value is still read as expiresAt.
  auto status = read_pairing_status(R"([true,null,1700000000])");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->claimed);
  EXPECT_FALSE(status->device_name);
  auto created = read_pairing_created(R"(["p",5])");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->expires_at, 5);
  auto account = read_account_response(R"(["a","d","t"])");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->device_token.view(), "t");
  EXPECT_EQ(parse_live_frame("[42]"), 42);
}

TEST(SyncClientLive, UrlAndFrames) {
  // The live URL keeps the security of its base: https becomes wss and http becomes ws. Port and
  // base path stay in front of the fixed path. Text with neither scheme is passed on as it is, for
  // live_url refuses nothing; that check is made by normalise_base.
  EXPECT_EQ(live_url("https://sync.example.org"), "wss://sync.example.org/v1/sync/live");
  EXPECT_EQ(live_url("http://127.0.0.1:5/base"), "ws://127.0.0.1:5/base/v1/sync/live");
  EXPECT_EQ(live_url("other"), "other/v1/sync/live");
}

// --- against a scripted server ----------------------------------------------------------------

const std::string kToken = "tok-SECRET-123";

// The slash added to the URL makes each test also go through the trimming in create; without it
// the targets seen by the server would begin with two slashes. The token is a parameter so that a
// test can hand in a malformed one.
SyncClient client_for(const FakeServer& server, std::string token = kToken, ClientOptions options = {}) {
  auto c = SyncClient::create(server.url() + "/", token, std::move(options));
  // EXPECT, because the ASSERT macros return without a value and so do not compile in a function
  // that returns a client.
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return *c;
}

TEST(SyncClientRequests, DeviceCallsAsTheServerSeesThem) {
  // The targets are matched from top to bottom. "/v1/pairing/" with its slash catches the status
  // request, while creating a pairing must match "/v1/pairing" exactly. Any other target gets 404,
  // so a wrong path shows up as a failed call and not just in the later comparison.
  FakeServer server([](const Seen& s) -> Answer {
    if (s.target.starts_with("/v1/sync/push"))
      return {200, R"({"accepted":[{"recordId":"r1","version":"v1"}],"cursor":7})"};
    if (s.target.starts_with("/v1/sync/pull")) return {200, R"({"records":[],"cursor":7,"hasMore":false})"};
    if (s.target.starts_with("/v1/pairing/")) return {200, R"({"claimed":true,"deviceName":"Laptop","expiresAt":99})"};
    if (s.target == "/v1/pairing") return {200, R"({"pairingId":"p","expiresAt":99})"};
    if (s.target == "/v1/devices/self/revoke") return {204, ""};
    return {404, "{}"};
  });
  auto client = client_for(server);

  // The second record is a deletion and has no ciphertext. The body compared below shows that its
  // key is then left out, not written as null.
  std::vector<SyncRecord> records{{"r1", "block", "v1", false, "AAAA"}, {"r2", "block", "v2~", true, std::nullopt}};
  auto pushed = run_co<SyncResult<PushResponse>>([&] { return client.push(records); });
  ASSERT_TRUE(pushed && *pushed) << (*pushed ? "" : pushed->error().display());
  EXPECT_EQ((*pushed)->accepted.size(), 1u);

  // A negative cursor goes into the query as it is, matching the reader, which accepts one as
  // well.
  auto pulled = run_co<SyncResult<PullResponse>>([&] { return client.pull(-3, 500); });
  ASSERT_TRUE(pulled && *pulled);

  // The initialiser sets the first byte and leaves the rest zero. What matters is the length of 32
  // and 73 bytes and that the two arrays differ, so that a mix-up of verifier and payload would be
  // noticed.
  const std::uint8_t verifier[32] = {1};
  const std::uint8_t sealed[73] = {2};
  auto created = run_co<SyncResult<PairingCreated>>(
      [&] { return client.create_pairing("0190a0b0-0000-7000-8000-000000000001", verifier, sealed); });
  ASSERT_TRUE(created && *created);

  // The id is given in braces and capitals on purpose. It must reach the server in the plain
  // lower-case form, as the target of the fourth request shows, or one pairing would have several
  // addresses.
  auto status = run_co<SyncResult<PairingStatus>>(
      [&] { return client.pairing_status("{0190A0B0-0000-7000-8000-00000000000A}"); });
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->device_name, "Laptop");

  // The server answers 204 without a body. A call that returns just a status must take that as
  // success and not try to read JSON from it.
  auto revoked = run_co<SyncStatus>([&] { return client.revoke_self(); });
  ASSERT_TRUE(revoked && *revoked);

  // Each call has ended before the next begins, so the requests stand in the order of the calls
  // and can be addressed by index: push, pull, create, status, revoke.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  // Every device call carries the token, and none sends a User-Agent header, which would tell the
  // server more than it needs.
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer " + kToken) << s.target;
    EXPECT_FALSE(s.has_user_agent) << s.target;
  }
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The push body is compared as exact text: compact, with the keys in alphabetical order. Another
  // order would mean the same to a JSON reader but would fail here.
  EXPECT_EQ(seen[0].body,
            R"({"records":[{"ciphertext":"AAAA","deleted":false,"recordId":"r1","recordType":"block","version":"v1"},)"
            R"({"deleted":true,"recordId":"r2","recordType":"block","version":"v2~"}]})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/v1/sync/pull?since=-3&limit=500");
  EXPECT_EQ(seen[1].content_type, "");
  EXPECT_EQ(seen[2].target, "/v1/pairing");
  // Here the body is parsed first, so the values are checked without fixing the order of the keys.
  // Both byte arrays travel as base64 text.
  auto pairing = nlohmann::json::parse(seen[2].body);
  EXPECT_EQ(pairing["pairingId"], "0190a0b0-0000-7000-8000-000000000001");
  EXPECT_EQ(pairing["verifier"], qor_shared::crypto::base64_encode(verifier));
  EXPECT_EQ(pairing["payload"], qor_shared::crypto::base64_encode(sealed));
  EXPECT_EQ(seen[3].target, "/v1/pairing/0190a0b0-0000-7000-8000-00000000000a");
  EXPECT_EQ(seen[4].target, "/v1/devices/self/revoke");
  EXPECT_EQ(seen[4].body, "");
}

TEST(SyncClientRequests, FailuresAsSyncErrors) {
  // Each target fails, or succeeds, in its own way: pull gives status 200 with a cursor that is no
  // integer, push gives 401, the claim has a payload the client refuses, recovery is good, and
  // account creation meets a conflict.
  FakeServer server([](const Seen& s) -> Answer {
    if (s.target.starts_with("/v1/sync/pull")) return {200, R"({"cursor":1.5,"hasMore":false})"};
    if (s.target.starts_with("/v1/sync/push")) return {401, "anything"};
    if (s.target == "/v1/pairing/claim")
      return {200, R"({"accountId":"a","deviceId":"d","deviceToken":"t","payload":"AAAAAA"})"};
    if (s.target == "/v1/recover")
      return {200, R"({"accountId":"a","deviceId":"d","deviceToken":"t","wrappedKey":"AQI="})"};
    if (s.target == "/v1/accounts") return {409, R"({"error":"verifier in use"})"};
    return {404, "{}"};
  });
  auto client = client_for(server);

  auto pulled = run_co<SyncResult<PullResponse>>([&] { return client.pull(0, 500); });
  ASSERT_TRUE(pulled && !*pulled);
  // Status 200 does not make the call a success. An answer that can't be read counts as a network
  // error, and the prefix tells it apart from a broken connection.
  EXPECT_TRUE(pulled->error().is(SyncError::Kind::Network));
  EXPECT_TRUE(pulled->error().message().starts_with("invalid response body: ")) << pulled->error().message();

  const std::vector<SyncRecord> none;
  // An empty list is still sent: the answer is the server's 401, which a shortcut on the device
  // could not produce. The body "anything" is no JSON and does not matter, since the status
  // decides.
  auto pushed = run_co<SyncResult<PushResponse>>([&] { return client.push(none); });
  ASSERT_TRUE(pushed && !*pushed);
  EXPECT_TRUE(pushed->error().is(SyncError::Kind::Unauthorized));

  const std::uint8_t v[32] = {};
  // Claiming, recovering and creating an account are static calls that take the server URL,
  // because the device has no token before them and so no client can be built.
  auto claimed =
      run_co<SyncResult<PairingClaimed>>([&] { return SyncClient::claim_pairing(server.url(), "p", v, "Desk"); });
  ASSERT_TRUE(claimed && !*claimed);
  EXPECT_TRUE(claimed->error().message().starts_with("invalid payload: ")) << claimed->error().message();

  auto recovered = run_co<SyncResult<Recovered>>([&] { return SyncClient::recover(server.url(), "Desk", v); });
  ASSERT_TRUE(recovered && *recovered) << recovered->error().display();
  // The wrapped key arrives as base64 and is handed over decoded: "AQI=" becomes the two bytes 1
  // and 2.
  EXPECT_EQ((*recovered)->wrapped_key, (qor_shared::crypto::Bytes{1, 2}));
  EXPECT_EQ((*recovered)->device_token.view(), "t");

  const std::vector<std::uint8_t> wrapped{9};
  auto created =
      run_co<SyncResult<AccountResponse>>([&] { return SyncClient::create_account(server.url(), "Desk", v, wrapped); });
  ASSERT_TRUE(created && !*created);
  EXPECT_EQ(created->error().display(), "server error 409: verifier in use");
  auto seen = server.seen();
  // The last request is the account creation. It must go out without an Authorization header, as
  // there is no token yet.
  EXPECT_EQ(seen.back().authorization, "");
  EXPECT_EQ(seen.back().body, R"({"deviceName":"Desk","recoveryVerifier":")" + qor_shared::crypto::base64_encode(v) +
                                  R"(","wrappedKey":"CQ=="})");

  // A pairing id that is no UUID never leaves the device.
  const auto before = server.seen().size();
  // The claim above took the id "p" and got as far as the answer's payload, so the UUID rule is
  // applied by pairing_status, where the id becomes part of the path.
  auto bad = run_co<SyncResult<PairingStatus>>([&] { return client.pairing_status("abc"); });
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().display(), "local error: invalid pairing id");
  EXPECT_EQ(server.seen().size(), before);
}

TEST(SyncClientRequests, TransportFailuresAndLimits) {
  // Nobody listens on the port of a server that has just gone.
  std::string gone_url;
  {
    // The temporary server lives until the end of this statement. Its URL is copied into the
    // string before that, which leaves an address that was valid a moment ago and whose port is
    // now closed.
    gone_url = FakeServer([](const Seen&) { return Answer{}; }).url();
  }
  auto gone = SyncClient::create(gone_url, kToken);
  ASSERT_TRUE(gone);
  auto refused = run_co<SyncResult<PullResponse>>([&] { return gone->pull(0, 500); });
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().is(SyncError::Kind::Network)) << refused->error().display();

  FakeServer slow([](const Seen&) { return Answer{200, R"({"cursor":1,"hasMore":false})", std::chrono::seconds(3)}; });
  ClientOptions quick;
  // The limit of 300 ms is a tenth of the server's delay of 3 seconds, so the call must end by its
  // own timeout even on a slow machine. The answer itself would be a good one.
  quick.http.total_timeout = std::chrono::milliseconds(300);
  auto client = client_for(slow, kToken, quick);
  auto timed_out = run_co<SyncResult<PullResponse>>([&] { return client.pull(0, 500); });
  ASSERT_TRUE(timed_out && !*timed_out);
  EXPECT_TRUE(timed_out->error().is(SyncError::Kind::Network));
  EXPECT_NE(timed_out->error().message().find("timed out"), std::string::npos) << timed_out->error().message();
  // The token is in no error text.
  EXPECT_EQ(timed_out->error().display().find(kToken), std::string::npos);

  // An answer beyond the body limit is refused, not buffered.
  FakeServer big([](const Seen&) { return Answer{200, std::string(4096, ' ') + R"({"cursor":1,"hasMore":false})"}; });
  ClientOptions small;
  small.http.body_limit = 1024;
  auto limited = client_for(big, kToken, small);
  auto too_big = run_co<SyncResult<PullResponse>>([&] { return limited.pull(0, 500); });
  ASSERT_TRUE(too_big && !*too_big);
  EXPECT_TRUE(too_big->error().is(SyncError::Kind::Network));

  // A token that would break the header is never sent.
  auto injected = client_for(slow, "abc\r\nX-Evil: 1");
  // The client can be created with this token, and the check comes with the call. A carriage
  // return and line feed would end the header line and start a second header of the token's
  // choosing. The error is local, since nothing was asked of the server.
  auto bad = run_co<SyncResult<PullResponse>>([&] { return injected.pull(0, 500); });
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().display(), "local error: device token is not a valid header value");
}

TEST(SyncClientRequests, KeptConnectionsAreReused) {
  FakeServer server([](const Seen&) { return Answer{200, R"({"cursor":1,"hasMore":false})"}; });
  auto client = client_for(server);
  // The calls run one after another on one client, so a connection is free again before the next
  // call needs it. Each must succeed, and the server must have seen three requests, none lost and
  // none sent twice.
  for (int i = 0; i < 3; ++i) {
    auto r = run_co<SyncResult<PullResponse>>([&] { return client.pull(i, 500); });
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(server.seen().size(), 3u);
}

// Coroutines that share one client on a pool of threads, with no strand of their own: some
// answers come in time (their connections are kept and taken again), some after the client's
// limit (the expiry closes the socket while a read waits), and live connections end by their
// idle limit. Each connection keeps to a strand of its own: every call ends, and nothing else.
TEST(SyncClientRequests, CallsOnAPoolOfThreadsEachEndWithTheirAnswerOrTheirTimeOut) {
  // Counts requests across the server's handler calls. Every fourth one is held back for 500 ms,
  // well over the client's limit of 200 ms, and the others are answered at once, so both outcomes
  // occur under load.
  std::atomic<int> asked{0};
  FakeServer server([&](const Seen&) {
    const bool late = ++asked % 4 == 0;
    return Answer{200, R"({"cursor":1,"hasMore":false})", std::chrono::milliseconds(late ? 500 : 0)};
  });
  // Each live connection is accepted, gets one frame and then hears nothing for 5 seconds, a
  // hundred times the idle limit of 50 ms set below. It must therefore end by that limit.
  server.set_live([] { return 101u; },
                  [](sync_fake::LiveSession s) -> asio::awaitable<void> {
                    co_await s.send(R"({"cursor":1})");
                    co_await s.sleep(std::chrono::seconds(5));
                  });
  ClientOptions quick;
  quick.http.total_timeout = std::chrono::milliseconds(200);
  quick.live_idle_timeout = std::chrono::milliseconds(50);
  auto client = client_for(server, kToken, quick);
  constexpr int kTasks = 8, kCalls = 20;
  // The coroutines run on four threads, so the counters are atomic and the list of unexpected
  // texts has a mutex.
  std::atomic<int> answered{0}, timed_out{0}, live_ended{0};
  std::mutex mutex;
  std::vector<std::string> other;
  asio::thread_pool pool{4};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The loop variable is captured by value, because it changes while the coroutines run.
    // Everything else is taken by reference and must stay alive until the futures below are done.
    tasks.push_back(asio::co_spawn(
        pool,
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < kCalls; ++i) {
            // Tasks 0 and 4 of the eight open live connections, and the other six pull.
            if (t % 4 == 0) {
              auto r = co_await client.live([](const LiveFrame&) {});
              if (!r && r.error().display() == "network error: live connection idle timeout") {
                ++live_ended;
                continue;
              }
              // The lock is taken after the co_await and released at the end of the block. Held
              // across a suspension, it could be released on another thread than the one that
              // locked it, which a mutex does not allow.
              std::lock_guard lock(mutex);
              other.push_back(r ? "live: ok" : "live: " + r.error().display());
              continue;
            }
            // The result falls into one of three groups: answered, timed out, or anything else.
            // The last group keeps the text, so that a failure of the test shows what went wrong.
            auto r = co_await client.pull(i, 500);
            if (r) {
              ++answered;
            } else if (r.error().message().find("timed out") != std::string::npos) {
              ++timed_out;
            } else {
              std::lock_guard lock(mutex);
              other.push_back(r.error().display());
            }
          }
        },
        asio::use_future));
  }
  // The wait has a bound, so a call that never ends makes the test fail here instead of blocking
  // it in get().
  for (auto& task : tasks) ASSERT_EQ(task.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // get() throws again whatever exception left the coroutine; waiting alone would hide it.
  for (auto& task : tasks) task.get();
  EXPECT_EQ(other, std::vector<std::string>{});
  // Six tasks with 20 calls make 120 pulls, each counted once. How they split depends on timing,
  // so the sum is checked. The live calls are 2 times 20, 40 in all, and have one permitted
  // ending.
  EXPECT_EQ(answered + timed_out, (kTasks - kTasks / 4) * kCalls);
  EXPECT_EQ(live_ended, kTasks / 4 * kCalls);
  // Both outcomes must have occurred, or the run would not have exercised kept connections
  // alongside expiring ones.
  EXPECT_GT(answered, 0);
  EXPECT_GT(timed_out, 0);
  pool.join();
}

// --- one live connection ----------------------------------------------------------------------

TEST(SyncClientLive, Connection) {
  FakeServer server([](const Seen&) { return Answer{}; });
  struct Case {
    const char* what;
    unsigned upgrade;
    std::string display;  // "ok" for success
    std::vector<std::int64_t> frames;
  };
  // A refused upgrade is reported through the same kinds as an ordinary request: 401 means signed
  // out, and another status is a server error with a fixed text. A close by the server after an
  // accepted upgrade is no error.
  const Case cases[] = {
      {"refused 403", 403, "server error 403: live upgrade rejected", {}},
      {"refused 401", 401, "unauthorized (signed out)", {}},
      {"frames then close", 101, "ok", {5, 6}},
  };
  for (const auto& c : cases) {
    // The script is set anew for each row, so the reference to the row's case is used while that
    // case still exists.
    server.set_live([&] { return c.upgrade; },
                    [](sync_fake::LiveSession s) -> asio::awaitable<void> {
                      // Of the four messages two are malformed: an object without a cursor and one
                      // with text behind it. They must be skipped without ending the connection,
                      // for the good frame 6 after them has to arrive. The callback sees 5 and 6.
                      co_await s.send(R"({"cursor":5})");
                      co_await s.send("{}");
                      co_await s.send(R"({"cursor":6} trailing)");
                      co_await s.send(R"({"cursor":6})");
                      co_await s.close();
                    });
    auto client = client_for(server);
    std::vector<std::int64_t> frames;
    auto r = run_co<SyncStatus>([&] { return client.live([&](const LiveFrame& f) { frames.push_back(f.cursor); }); });
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r ? std::string("ok") : r->error().display(), c.display) << c.what;
    EXPECT_EQ(frames, c.frames) << c.what;
  }
  // Upgrade requests are recorded like any other, so the last entry is the live connection. It
  // carries the token in the same header as the plain calls.
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/v1/sync/live");
  EXPECT_EQ(seen.back().authorization, "Bearer " + kToken);
  EXPECT_FALSE(seen.back().has_user_agent);
}

TEST(SyncClientLive, SilenceAndBadToken) {
  FakeServer server([](const Seen&) { return Answer{}; });
  server.set_live([] { return 101u; },
                  [](sync_fake::LiveSession s) -> asio::awaitable<void> {
                    // One frame shows that the connection was up and working. The silence of 5
                    // seconds after it is far beyond the limit of 300 ms, so the call ends with
                    // the idle error and the frame has been delivered once.
                    co_await s.send(R"({"cursor":1})");
                    co_await s.sleep(std::chrono::seconds(5));
                  });
  ClientOptions options;
  options.live_idle_timeout = std::chrono::milliseconds(300);
  auto client = client_for(server, kToken, options);
  int frames = 0;
  auto r = run_co<SyncStatus>([&] { return client.live([&](const LiveFrame&) { ++frames; }); });
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().display(), "network error: live connection idle timeout");
  EXPECT_EQ(frames, 1);

  // The count is taken before the second call and compared after it. If it has not moved, the
  // token was refused before any upgrade was tried.
  const int attempts = server.live_attempts();
  auto bad = client_for(server, "line\nfeed", options);
  auto refused = run_co<SyncStatus>([&] { return bad.live([](const LiveFrame&) {}); });
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().display(), "local error: device token is not a valid header value");
  EXPECT_EQ(server.live_attempts(), attempts);
}

}  // namespace
