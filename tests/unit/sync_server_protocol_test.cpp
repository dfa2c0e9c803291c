// The sync server's protocol, spoken over plain HTTP to the real executable: every endpoint
// with good and bad bodies, each status the devices act on, and answer bodies read by the
// project's own strict client readers.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/json_read.h"
#include "sync_client.h"
#include "tests/support/plain_http.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace sc = qor_shared::sync_client;
namespace http = test_support::http;
using test_support::SyncServerProcess;
using Json = nlohmann::json;

// Returns n random bytes as padded Base64 text, the form in which this file sends verifiers, keys
// and payloads. 32 bytes become 44 characters and 73 become 100. A 31-byte value is still
// well-formed Base64, so the short verifier case fails on length and not on encoding.
std::string random_b64(std::size_t n) {
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  // The encoded length counts the terminating NUL that sodium_bin2base64 writes, so 32 bytes ask
  // for 45 characters here.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL. Left in, it would become part of the JSON string and the text would no longer
  // be Base64.
  out.pop_back();
  return out;
}

// Starts a server with the given extra arguments and hands its ownership to the test. A gtest
// ASSERT cannot be used in a function that returns a value, so a failed start is recorded with
// EXPECT and answered with null. Callers therefore assert the pointer before they use it.
std::unique_ptr<SyncServerProcess> start_server(std::vector<std::string> args = {}) {
  SyncServerProcess::Options options;
  options.args = std::move(args);
  auto server = SyncServerProcess::start(options);
  EXPECT_TRUE(server) << server.error().full();
  return server ? std::move(*server) : nullptr;
}

// One account with its first device. The ids and the token come from the server's answer. The
// verifier and the wrapped key are kept in the Base64 form that was sent, so that tests can
// recover with them, compare answers to them and search the log or the database for them.
struct Account {
  std::string account_id;
  std::string device_id;
  std::string token;
  std::string recovery_verifier;
  std::string wrapped_key;
};

// Creates an account through the HTTP endpoint with fresh random secrets, so two calls do not
// collide on the verifier. If the answer cannot be read, the failure is recorded and the account
// comes back with empty ids and token, so the calls that follow in the test fail as well.
Account create_account(const std::string& url, const std::string& name = "laptop") {
  Account a;
  a.recovery_verifier = random_b64(32);
  a.wrapped_key = random_b64(73);
  const auto res = http::request(
      url, "POST", "/v1/accounts",
      Json{{"deviceName", name}, {"recoveryVerifier", a.recovery_verifier}, {"wrappedKey", a.wrapped_key}}.dump());
  EXPECT_EQ(res.status, 200) << res.body;
  auto read = sc::read_account_response(res.body);
  EXPECT_TRUE(read) << read.error().full() << " in " << res.body;
  if (!read) return a;
  a.account_id = read->account_id;
  a.device_id = read->device_id;
  // Copied into a string of its own, because the answer that holds the token ends with this
  // function.
  a.token = std::string(read->device_token.view());
  return a;
}

// Builds one record as JSON text. The deleted flag follows from the ciphertext: record_json("r2",
// "v1~") gives a tombstone without a ciphertext member, while passing "AAAA" gives a live record.
// Contradictory records, such as a live one without ciphertext, cannot be made here and are
// written out by hand in the table.
std::string record_json(const std::string& id, const std::string& version, const std::string& ciphertext = "") {
  Json r{{"recordId", id}, {"recordType", "block"}, {"version", version}, {"deleted", ciphertext.empty()}};
  if (!ciphertext.empty()) r["ciphertext"] = ciphertext;
  return r.dump();
}

// Joins records that are already JSON text, without checking or escaping them. No records give
// {"records":[]}, which the server must accept as an empty push.
std::string push_body(const std::vector<std::string>& records) {
  std::string body = "{\"records\":[";
  // The comma goes in front of every record but the first, so there is none to trim at the end.
  for (std::size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  return body + "]}";
}

// Which of the project's readers an answer must pass.
enum class Reader { none, error_body, account, recovered, claimed, pairing_created, pairing_status, pull, push };

// Runs the chosen reader over an answer body. It returns an AssertionResult so that the caller's
// EXPECT_TRUE prints both the reason and the body.
testing::AssertionResult reads_as(Reader reader, const std::string& body) {
  auto fail = [&](const std::string& why) { return testing::AssertionFailure() << why << " in " << body; };
  switch (reader) {
    case Reader::none:
      // No demand is made on the body. The table uses this for its 401 answers and for the request
      // that exceeds the size limit, where the status alone matters.
      return testing::AssertionSuccess();
    case Reader::error_body: {
      auto parsed = base::json::parse_strict(body);
      if (!parsed) return fail(parsed.error().full());
      // The error member must be a string and must not be empty, so a bare {"error":""} fails too.
      auto text = base::json::required_string(*parsed, "error", "error body");
      if (!text || text->empty()) return fail("no error text");
      return testing::AssertionSuccess();
    }
    case Reader::account:
      if (auto r = sc::read_account_response(body); !r) return fail(r.error().full());
      return testing::AssertionSuccess();
    case Reader::recovered:
    case Reader::claimed: {
      // The client reads these as an account answer plus one Base64 field.
      if (auto r = sc::read_account_response(body); !r) return fail(r.error().full());
      auto parsed = base::json::parse_strict(body);
      // The two answers differ in this field alone: recovery returns the wrapped key, a claim
      // returns the pairing payload.
      const char* field = reader == Reader::recovered ? "wrappedKey" : "payload";
      auto text = base::json::required_string(*parsed, field, "answer");
      if (!text) return fail(text.error().full());
      // Checks that the text decodes. The bytes themselves are compared in the tests that know
      // what was sent.
      if (auto bytes = sc::decode_b64(field, *text); !bytes) return fail(bytes.error().display());
      return testing::AssertionSuccess();
    }
    case Reader::pairing_created:
      if (auto r = sc::read_pairing_created(body); !r) return fail(r.error().full());
      return testing::AssertionSuccess();
    case Reader::pairing_status:
      if (auto r = sc::read_pairing_status(body); !r) return fail(r.error().full());
      return testing::AssertionSuccess();
    case Reader::pull:
      if (auto r = sc::read_pull_response(body); !r) return fail(r.error().full());
      return testing::AssertionSuccess();
    case Reader::push:
      if (auto r = sc::read_push_response(body); !r) return fail(r.error().full());
      return testing::AssertionSuccess();
  }
  // Reached when the value is none of the enumerators. The switch has no default, so compilers
  // that warn about unhandled enumerators can point out a reader added without a case.
  return fail("unknown reader");
}

// Holds no state between tests. Each test starts its own server, so accounts, open pairings and
// attempt counts do not carry over from one to the next.
class SyncServerProtocol : public ::testing::Test {
 protected:
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, hence the
  // test for at least 0. It must come before the random helpers are used.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// Sends a table of requests to one server in order and checks the status and the form of each
// answer, then searches the log for secrets.
TEST_F(SyncServerProtocol, EveryEndpointWithGoodAndBadBodies) {
  // The size limits are small so that the table can exceed them cheaply: 21 records against 20,
  // and 70000 characters of ciphertext against 65536 bytes. The attempt and account limits are
  // high because the table makes many account, recovery and claim calls from one address, and a
  // 429 would hide the status under test.
  auto server = start_server({"--max-request-bytes", "65536", "--max-record-bytes", "1024", "--max-push-records", "20",
                              "--attempt-limit", "1000", "--account-limit", "1000"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const Account owner = create_account(url);
  const Account revoked = create_account(url, "old");
  // Revoked before the table runs, so that its token is one the server did issue and later
  // withdrew. That differs from the garbage token, which was not issued at all.
  ASSERT_EQ(http::request(url, "POST", "/v1/devices/self/revoke", std::nullopt, http::bearer(revoked.token)).status,
            204);
  // Fixed, because the same id is needed in the registration, in the claim and in the path of the
  // status requests.
  const std::string pairing_id = "0190f0a0-1111-7222-8333-444455556666";
  const std::string pairing_verifier = random_b64(32);
  const std::string pairing_payload = random_b64(73);
  const std::string fresh_verifier = random_b64(32);

  // Whose token a request carries. With none, no authorization header is sent.
  enum class Auth { none, owner, revoked, garbage };
  // One request with its expected outcome. A body of nullopt stands for a request without a body,
  // which is not the same as an empty one.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Auth auth;
    std::optional<std::string> body;
    int status;
    Reader reader;
  };
  // Sent several times unchanged. The attempts without a valid token must leave nothing behind, or
  // the owner's request after them would get 409 instead of 200. The owner's repeat then does get
  // 409.
  const std::string good_pairing =
      Json{{"pairingId", pairing_id}, {"payload", pairing_payload}, {"verifier", pairing_verifier}}.dump();
  // Sent twice as well: the first claim succeeds and the second gets 401, because a pairing can be
  // claimed once.
  const std::string claim =
      Json{{"deviceName", "phone"}, {"pairingId", pairing_id}, {"verifier", pairing_verifier}}.dump();
  // The order matters, since later cases rely on what earlier ones stored. Wrong claims come
  // before the right one and must not use it up, and r1 is pushed as v2 before v1 arrives as
  // stale, which is still a 200. In the oversized record, 1028 characters are valid Base64 for 771
  // bytes, so the expected 413 means that the 1024 limit is not measured on the decoded
  // ciphertext.
  const std::vector<Case> cases = {
      // Accounts.
      {"account", "POST", "/v1/accounts", Auth::none,
       Json{{"deviceName", "desk"}, {"recoveryVerifier", fresh_verifier}, {"wrappedKey", random_b64(73)}}.dump(), 200,
       Reader::account},
      {"account with an empty name", "POST", "/v1/accounts", Auth::none,
       Json{{"deviceName", ""}, {"recoveryVerifier", random_b64(32)}, {"wrappedKey", random_b64(73)}}.dump(), 200,
       Reader::account},
      {"account, verifier in use", "POST", "/v1/accounts", Auth::none,
       Json{{"deviceName", "x"}, {"recoveryVerifier", owner.recovery_verifier}, {"wrappedKey", random_b64(73)}}.dump(),
       409, Reader::error_body},
      {"account, short verifier", "POST", "/v1/accounts", Auth::none,
       Json{{"deviceName", "x"}, {"recoveryVerifier", random_b64(31)}, {"wrappedKey", random_b64(73)}}.dump(), 400,
       Reader::error_body},
      {"account, unpadded verifier", "POST", "/v1/accounts", Auth::none,
       Json{{"deviceName", "x"}, {"recoveryVerifier", random_b64(32).substr(0, 43)}, {"wrappedKey", random_b64(73)}}
           .dump(),
       400, Reader::error_body},
      {"account, no wrapped key", "POST", "/v1/accounts", Auth::none,
       Json{{"deviceName", "x"}, {"recoveryVerifier", random_b64(32)}}.dump(), 400, Reader::error_body},
      {"account, name not a string", "POST", "/v1/accounts", Auth::none,
       Json{{"deviceName", 7}, {"recoveryVerifier", random_b64(32)}, {"wrappedKey", random_b64(73)}}.dump(), 400,
       Reader::error_body},
      {"account, key twice", "POST", "/v1/accounts", Auth::none,
       R"({"deviceName":"a","deviceName":"b","recoveryVerifier":")" + random_b64(32) + R"(","wrappedKey":"AAAA"})", 400,
       Reader::error_body},
      {"account, not JSON", "POST", "/v1/accounts", Auth::none, "deviceName=x", 400, Reader::error_body},
      {"account, an array", "POST", "/v1/accounts", Auth::none, "[]", 400, Reader::error_body},
      {"account, trailing text", "POST", "/v1/accounts", Auth::none, "{} x", 400, Reader::error_body},
      {"account, deep nesting", "POST", "/v1/accounts", Auth::none, std::string(5000, '[') + std::string(5000, ']'),
       400, Reader::error_body},
      {"account, GET", "GET", "/v1/accounts", Auth::none, std::nullopt, 405, Reader::error_body},
      // Recovery.
      {"recover", "POST", "/v1/recover", Auth::none,
       Json{{"deviceName", "tablet"}, {"recoveryVerifier", owner.recovery_verifier}}.dump(), 200, Reader::recovered},
      {"recover, unknown verifier", "POST", "/v1/recover", Auth::none,
       Json{{"deviceName", "tablet"}, {"recoveryVerifier", random_b64(32)}}.dump(), 401, Reader::none},
      {"recover, no verifier", "POST", "/v1/recover", Auth::none, Json{{"deviceName", "tablet"}}.dump(), 400,
       Reader::error_body},
      // Pairing.
      {"pairing, no token", "POST", "/v1/pairing", Auth::none, good_pairing, 401, Reader::none},
      {"pairing, unknown token", "POST", "/v1/pairing", Auth::garbage, good_pairing, 401, Reader::none},
      {"pairing, revoked token", "POST", "/v1/pairing", Auth::revoked, good_pairing, 401, Reader::none},
      {"pairing", "POST", "/v1/pairing", Auth::owner, good_pairing, 200, Reader::pairing_created},
      {"pairing, id registered", "POST", "/v1/pairing", Auth::owner, good_pairing, 409, Reader::error_body},
      {"pairing, bad verifier", "POST", "/v1/pairing", Auth::owner,
       Json{{"pairingId", "other"}, {"payload", pairing_payload}, {"verifier", "not base64!"}}.dump(), 400,
       Reader::error_body},
      {"pairing, empty id", "POST", "/v1/pairing", Auth::owner,
       Json{{"pairingId", ""}, {"payload", pairing_payload}, {"verifier", pairing_verifier}}.dump(), 400,
       Reader::error_body},
      {"pairing status", "GET", "/v1/pairing/" + pairing_id, Auth::owner, std::nullopt, 200, Reader::pairing_status},
      {"pairing status, no token", "GET", "/v1/pairing/" + pairing_id, Auth::none, std::nullopt, 401, Reader::none},
      {"pairing status, unknown id", "GET", "/v1/pairing/0190f0a0-1111-7222-8333-000000000000", Auth::owner,
       std::nullopt, 404, Reader::error_body},
      {"claim, wrong verifier", "POST", "/v1/pairing/claim", Auth::none,
       Json{{"deviceName", "phone"}, {"pairingId", pairing_id}, {"verifier", random_b64(32)}}.dump(), 401,
       Reader::none},
      {"claim, unknown id", "POST", "/v1/pairing/claim", Auth::none,
       Json{{"deviceName", "phone"}, {"pairingId", "nope"}, {"verifier", pairing_verifier}}.dump(), 401, Reader::none},
      {"claim, no name", "POST", "/v1/pairing/claim", Auth::none,
       Json{{"pairingId", pairing_id}, {"verifier", pairing_verifier}}.dump(), 400, Reader::error_body},
      {"claim", "POST", "/v1/pairing/claim", Auth::none, claim, 200, Reader::claimed},
      {"claim again", "POST", "/v1/pairing/claim", Auth::none, claim, 401, Reader::none},
      {"pairing status, claimed", "GET", "/v1/pairing/" + pairing_id, Auth::owner, std::nullopt, 200,
       Reader::pairing_status},
      // Records.
      {"push, no token", "POST", "/v1/sync/push", Auth::none, push_body({record_json("r1", "v1", "AAAA")}), 401,
       Reader::none},
      {"push, revoked token", "POST", "/v1/sync/push", Auth::revoked, push_body({record_json("r1", "v1", "AAAA")}), 401,
       Reader::none},
      {"push", "POST", "/v1/sync/push", Auth::owner,
       push_body({record_json("r1", "v2", "AAAA"), record_json("r2", "v1~")}), 200, Reader::push},
      {"push, stale", "POST", "/v1/sync/push", Auth::owner, push_body({record_json("r1", "v1", "BBBB")}), 200,
       Reader::push},
      {"push, nothing", "POST", "/v1/sync/push", Auth::owner, push_body({}), 200, Reader::push},
      {"push, ciphertext null on a tombstone", "POST", "/v1/sync/push", Auth::owner,
       R"({"records":[{"recordId":"r3","recordType":"block","version":"v1~","deleted":true,"ciphertext":null}]})", 200,
       Reader::push},
      {"push, live record without ciphertext", "POST", "/v1/sync/push", Auth::owner,
       R"({"records":[{"recordId":"r4","recordType":"block","version":"v1","deleted":false}]})", 400,
       Reader::error_body},
      {"push, deleted as a number", "POST", "/v1/sync/push", Auth::owner,
       R"({"records":[{"recordId":"r4","recordType":"block","version":"v1","deleted":0}]})", 400, Reader::error_body},
      {"push, no records", "POST", "/v1/sync/push", Auth::owner, "{}", 400, Reader::error_body},
      {"push, record not an object", "POST", "/v1/sync/push", Auth::owner, R"({"records":[1]})", 400,
       Reader::error_body},
      {"push, record too large", "POST", "/v1/sync/push", Auth::owner,
       push_body({record_json("big", "v1", std::string(1028, 'A'))}), 413, Reader::error_body},
      {"push, too many records", "POST", "/v1/sync/push", Auth::owner,
       push_body(std::vector<std::string>(21, record_json("many", "v1", "AAAA"))), 413, Reader::error_body},
      {"push, request too large", "POST", "/v1/sync/push", Auth::owner,
       push_body({record_json("huge", "v1", std::string(70000, 'A'))}), 413, Reader::none},
      {"pull", "GET", "/v1/sync/pull?since=0&limit=500", Auth::owner, std::nullopt, 200, Reader::pull},
      {"pull, no query", "GET", "/v1/sync/pull", Auth::owner, std::nullopt, 200, Reader::pull},
      {"pull, no token", "GET", "/v1/sync/pull?since=0&limit=500", Auth::none, std::nullopt, 401, Reader::none},
      {"pull, limit 0", "GET", "/v1/sync/pull?since=0&limit=0", Auth::owner, std::nullopt, 400, Reader::error_body},
      {"pull, since not a number", "GET", "/v1/sync/pull?since=x&limit=5", Auth::owner, std::nullopt, 400,
       Reader::error_body},
      {"pull, POST", "POST", "/v1/sync/pull", Auth::owner, "{}", 405, Reader::error_body},
      {"revoke, no token", "POST", "/v1/devices/self/revoke", Auth::none, std::nullopt, 401, Reader::none},
      {"unknown path", "GET", "/v1/nothing", Auth::owner, std::nullopt, 404, Reader::error_body},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a token from the case before cannot leak into one that
    // should have none.
    std::map<std::string, std::string> headers;
    if (c.auth == Auth::owner) headers = http::bearer(owner.token);
    if (c.auth == Auth::revoked) headers = http::bearer(revoked.token);
    if (c.auth == Auth::garbage) headers = http::bearer(std::string(64, 'a'));
    const auto res = http::request(url, c.method, c.target, c.body, headers);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // The body is read only when the status is right, so a wrong status gives one failure and not
    // a second, misleading one. These are expectations, so the remaining cases still run.
    if (res.status == c.status) EXPECT_TRUE(reads_as(c.reader, res.body)) << c.name;
  }
  // The log names requests, never tokens or bodies.
  const std::string log = server->log_text();
  // Shows that the log was captured and does name requests. Without this, the searches below would
  // also pass on an empty log.
  EXPECT_NE(log.find("POST /v1/sync/push 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(owner.token), std::string::npos);
  EXPECT_EQ(log.find(owner.recovery_verifier), std::string::npos);
  EXPECT_EQ(log.find(pairing_verifier), std::string::npos);
}

// Follows one account through three devices: the creator, a tablet that joins by recovery and a
// phone that joins by pairing. A second account runs beside it and must see nothing of the first.
// Here the values in the answers are compared, where the table test checks their form.
TEST_F(SyncServerProtocol, AnswersCarryWhatTheDevicesNeed) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const Account a = create_account(url);
  const Account b = create_account(url, "other account");

  // Recovery hands back the key wrapped at creation, to a new device of the same account.
  auto rec = http::request(url, "POST", "/v1/recover",
                           Json{{"deviceName", "tablet"}, {"recoveryVerifier", a.recovery_verifier}}.dump());
  ASSERT_EQ(rec.status, 200) << rec.body;
  auto rec_json = Json::parse(rec.body);
  EXPECT_EQ(rec_json["accountId"], a.account_id);
  EXPECT_NE(rec_json["deviceId"], a.device_id);
  EXPECT_EQ(rec_json["wrappedKey"], a.wrapped_key);
  const std::string tablet = rec_json["deviceToken"];
  EXPECT_NE(tablet, a.token);

  // Pairing: expiresAt in seconds since 1970, the claim answers the payload as registered.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string verifier = random_b64(32), payload = random_b64(80);
  auto made = http::request(url, "POST", "/v1/pairing",
                            Json{{"pairingId", "pid-1"}, {"payload", payload}, {"verifier", verifier}}.dump(),
                            http::bearer(a.token));
  ASSERT_EQ(made.status, 200) << made.body;
  auto created = sc::read_pairing_created(made.body).value();
  EXPECT_EQ(created.pairing_id, "pid-1");
  // The expected lifetime is 600 seconds. Ten seconds either way leave room for rounding and a
  // slow machine.
  EXPECT_GE(created.expires_at, before + 590);
  EXPECT_LE(created.expires_at, before + 610);
  // Another account gets the same 404 as for an unknown id, so the answer does not reveal that the
  // pairing exists.
  EXPECT_EQ(http::request(url, "GET", "/v1/pairing/pid-1", std::nullopt, http::bearer(b.token)).status, 404)
      << "another account must not see the pairing";
  auto claim = http::request(url, "POST", "/v1/pairing/claim",
                             Json{{"deviceName", "phone"}, {"pairingId", "pid-1"}, {"verifier", verifier}}.dump());
  ASSERT_EQ(claim.status, 200) << claim.body;
  auto claim_json = Json::parse(claim.body);
  EXPECT_EQ(claim_json["accountId"], a.account_id);
  EXPECT_EQ(claim_json["payload"], payload);
  auto status =
      sc::read_pairing_status(http::request(url, "GET", "/v1/pairing/pid-1", std::nullopt, http::bearer(a.token)).body)
          .value();
  // A claimed pairing stays readable to its account. It now carries the name of the device that
  // joined, and the claim has not moved its expiry.
  EXPECT_TRUE(status.claimed);
  EXPECT_EQ(status.device_name, "phone");
  EXPECT_EQ(status.expires_at, created.expires_at);

  // Records: stored as sent, pulled by the account's devices only, in cursor order.
  const std::string c1 = random_b64(1024), c2 = random_b64(40);
  auto pushed =
      http::request(url, "POST", "/v1/sync/push",
                    push_body({record_json("r1", "v1", c1), record_json("r2", "v1", c2), record_json("r3", "v1~")}),
                    http::bearer(a.token));
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  auto push_answer = sc::read_push_response(pushed.body).value();
  EXPECT_EQ(push_answer.accepted.size(), 3u);
  // Reading is done with the phone's token and later the tablet's, while the creator's token
  // pushed. Records belong to the account, not to the device that sent them.
  const std::string phone = claim_json["deviceToken"];
  // A limit of 2 splits the three records: r1 and r2 come on this page with has_more set, and the
  // tombstone r3 is left for the next.
  const std::string page_body =
      http::request(url, "GET", "/v1/sync/pull?since=0&limit=2", std::nullopt, http::bearer(phone)).body;
  // The page is written as the JSON library writes the same value, members in its order.
  EXPECT_EQ(page_body, base::json::Json::parse(page_body).dump());
  auto pulled = sc::read_pull_response(page_body).value();
  ASSERT_EQ(pulled.records.size(), 2u);
  EXPECT_TRUE(pulled.has_more);
  EXPECT_EQ(pulled.records[0].ciphertext, c1);
  EXPECT_EQ(pulled.records[1].ciphertext, c2);
  // A different device continues from the phone's cursor, which works because the cursor is a
  // position in the account's records and not in one device's session.
  auto rest = sc::read_pull_response(http::request(url, "GET",
                                                   "/v1/sync/pull?since=" + std::to_string(pulled.cursor) + "&limit=2",
                                                   std::nullopt, http::bearer(tablet))
                                         .body)
                  .value();
  ASSERT_EQ(rest.records.size(), 1u);
  EXPECT_FALSE(rest.has_more);
  EXPECT_TRUE(rest.records[0].deleted);
  EXPECT_FALSE(rest.records[0].ciphertext);
  // After the last page the cursor equals the one the push answered, so pulling again from there
  // would not repeat these records.
  EXPECT_EQ(rest.cursor, push_answer.cursor);
  auto other =
      sc::read_pull_response(
          http::request(url, "GET", "/v1/sync/pull?since=0&limit=500", std::nullopt, http::bearer(b.token)).body)
          .value();
  EXPECT_TRUE(other.records.empty()) << "records of one account reached another";
  // The cursor stays at the since value of 0 when the account has no records, whatever other
  // accounts have pushed.
  EXPECT_EQ(other.cursor, 0);

  // The push's answer is written as the JSON library writes it too, ids that need escaping
  // among its accepted and its stale records.
  EXPECT_EQ(pushed.body, base::json::Json::parse(pushed.body).dump());
  // A raw string: the id contains a double quote, and a backslash followed by the letter t, not a
  // tab. JSON has to escape both characters.
  const std::string quoted = R"(q"uo\te)";
  // One push with three outcomes in order. The quoted id is new, so v1 is accepted. Its second
  // version starts with v!, and '!' (0x21) sorts below '1' (0x31), so it is stale against the
  // record accepted just before it. For r1 the version equals the stored one, and an equal version
  // is stale too.
  auto again = http::request(
      url, "POST", "/v1/sync/push",
      push_body({record_json(quoted, "v1", c2), record_json(quoted, R"(v!\)", c2), record_json("r1", "v1", c2)}),
      http::bearer(a.token));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, base::json::Json::parse(again.body).dump());
  auto again_answer = sc::read_push_response(again.body).value();
  ASSERT_EQ(again_answer.accepted.size(), 1u) << again.body;
  EXPECT_EQ(again_answer.accepted[0].record_id, quoted);
  EXPECT_EQ(again_answer.accepted[0].version, "v1");
  ASSERT_EQ(again_answer.stale.size(), 2u) << again.body;
  EXPECT_EQ(again_answer.stale[0].record_id, quoted);
  EXPECT_EQ(again_answer.stale[0].version, R"(v!\)");
  EXPECT_EQ(again_answer.stale[1].record_id, "r1");
  // One accepted record is enough to move the cursor, even though the other two were stale.
  EXPECT_GT(again_answer.cursor, push_answer.cursor);
}

TEST_F(SyncServerProtocol, PairingsExpireAndAreCapped) {
  // Long enough that the first pairing is still open when the third is asked for, on a loaded
  // machine under the sanitizers too (with one second it had expired there, and the third went in).
  auto server = start_server({"--pairing-seconds", "5", "--max-open-pairings", "2"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const Account a = create_account(url);
  // Registers a pairing for account a under the given id. The verifier is a parameter because the
  // first one is needed again for a late claim.
  auto pair = [&](const std::string& id, const std::string& verifier) {
    return http::request(url, "POST", "/v1/pairing",
                         Json{{"pairingId", id}, {"payload", random_b64(73)}, {"verifier", verifier}}.dump(),
                         http::bearer(a.token));
  };
  const std::string v1 = random_b64(32);
  auto first = pair("p1", v1);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(pair("p2", random_b64(32)).status, 200);
  auto third = pair("p3", random_b64(32));
  EXPECT_EQ(third.status, 429) << third.body;
  EXPECT_TRUE(reads_as(Reader::error_body, third.body));
  // The refused third request must not push out an open pairing. This also shows that p1 had not
  // expired yet, so the 429 did come from the cap of 2.
  EXPECT_EQ(http::request(url, "GET", "/v1/pairing/p1", std::nullopt, http::bearer(a.token)).status, 200);

  // Waits for the expiry that the server itself gave instead of sleeping a fixed time. The
  // comparison includes the second of expires_at, so the pairing must already be gone when the
  // clock reaches it.
  const std::int64_t expires = sc::read_pairing_created(first.body).value().expires_at;
  ASSERT_TRUE(test_support::wait_until([&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() >= expires;
  }));
  // After expiry the pairing answers like an unknown id: 404 for its status and 401 for a claim.
  // The claim below uses the right verifier, so expiry is the one reason left for refusing it.
  auto gone = http::request(url, "GET", "/v1/pairing/p1", std::nullopt, http::bearer(a.token));
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(http::request(url, "POST", "/v1/pairing/claim",
                          Json{{"deviceName", "late"}, {"pairingId", "p1"}, {"verifier", v1}}.dump())
                .status,
            401)
      << "an expired pairing cannot be claimed";
  // p2 was made after p1 and may still be open at this moment. With a cap of 2, the place freed by
  // p1 is enough for p4.
  EXPECT_EQ(pair("p4", random_b64(32)).status, 200) << "expired pairings no longer count as open";
}

TEST_F(SyncServerProtocol, ClaimsAndRecoveriesShareOneAttemptLimit) {
  // The window of an hour is far longer than the test, so the count cannot start afresh halfway
  // through.
  auto server = start_server({"--attempt-limit", "4", "--attempt-window-seconds", "3600"});
  ASSERT_TRUE(server);
  const std::string url = server->url();
  // Creating the account must not count as an attempt. If it did, the fourth guess below would
  // already get 429.
  const Account a = create_account(url);
  // A guess at a pairing id that was not registered, with a new random verifier each time.
  auto claim = [&] {
    return http::request(url, "POST", "/v1/pairing/claim",
                         Json{{"deviceName", "x"}, {"pairingId", "guess"}, {"verifier", random_b64(32)}}.dump())
        .status;
  };
  auto recover = [&](const std::string& verifier) {
    return http::request(url, "POST", "/v1/recover", Json{{"deviceName", "x"}, {"recoveryVerifier", verifier}}.dump())
        .status;
  };
  // Claims and recoveries alternate, two of each, to reach the limit of 4 together. With a
  // separate count for each endpoint, both would stand at 2 and the fifth call would get 401
  // instead of 429.
  EXPECT_EQ(claim(), 401);
  EXPECT_EQ(recover(random_b64(32)), 401);
  EXPECT_EQ(claim(), 401);
  EXPECT_EQ(recover(random_b64(32)), 401);
  EXPECT_EQ(claim(), 429);
  EXPECT_EQ(recover(a.recovery_verifier), 429) << "even the right code waits once the limit is reached";
  // Device calls are not counted.
  EXPECT_EQ(http::request(url, "GET", "/v1/sync/pull?since=0&limit=1", std::nullopt, http::bearer(a.token)).status,
            200);
}

// Opens live channels for two accounts, pushes to one of them and checks who hears it, then
// revokes the device that is listening.
TEST_F(SyncServerProtocol, LiveChannelSendsTheNewestCursor) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const Account a = create_account(url);
  const Account b = create_account(url, "b");

  http::LiveClient refused;
  // connect returns the HTTP status of the upgrade request: 101 when the channel opens, 401 when
  // the token is missing or unknown.
  EXPECT_EQ(refused.connect(url, ""), 401);
  http::LiveClient garbage;
  EXPECT_EQ(garbage.connect(url, std::string(64, '0')), 401);

  http::LiveClient live;
  ASSERT_EQ(live.connect(url, a.token), 101);
  http::LiveClient other;
  ASSERT_EQ(other.connect(url, b.token), 101);
  auto first = live.next_text(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  // A frame arrives on connecting, before any push. It carries the account's current cursor, which
  // is 0 for a new account.
  EXPECT_EQ(sc::parse_live_frame(*first), 0) << *first;
  // Takes the other account's first frame off its channel. Left there, it would be found by the
  // silence check below and look like a leaked push.
  ASSERT_TRUE(other.next_text(std::chrono::seconds(5)));

  auto pushed =
      http::request(url, "POST", "/v1/sync/push", push_body({record_json("r1", "v1", "AAAA")}), http::bearer(a.token));
  ASSERT_EQ(pushed.status, 200);
  const std::int64_t cursor = sc::read_push_response(pushed.body).value().cursor;
  auto frame = live.next_text(std::chrono::seconds(5));
  ASSERT_TRUE(frame);
  EXPECT_EQ(sc::parse_live_frame(*frame), cursor) << *frame;
  // Silence can only be tested by waiting, so this spends the full half second when all is well.
  EXPECT_FALSE(other.next_text(std::chrono::milliseconds(500))) << "another account heard the push";

  // Revoking the device ends its channel and refuses its next upgrade.
  ASSERT_EQ(http::request(url, "POST", "/v1/devices/self/revoke", std::nullopt, http::bearer(a.token)).status, 204);
  // No text comes back both when the wait runs out and when the channel ends. The check of
  // closed_by_server after it tells the two apart.
  EXPECT_FALSE(live.next_text(std::chrono::seconds(5)));
  EXPECT_TRUE(live.closed_by_server()) << live.last_error() << "; log: " << server->log_text();
  http::LiveClient again;
  EXPECT_EQ(again.connect(url, a.token), 401);
  other.close();
}

// Stops the server while a client is blocked reading from a live channel. The process must exit
// with code 0 and the client must see a proper close.
TEST_F(SyncServerProtocol, StopsCleanlyOnSigterm) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const Account a = create_account(server->url());
  http::LiveClient live;
  ASSERT_EQ(live.connect(server->url(), a.token), 101);
  // Consumes the frame sent on connecting, so that the read below finds nothing waiting and is
  // still blocked when the server stops.
  ASSERT_TRUE(live.next_text(std::chrono::seconds(5)));
  // The device is reading when the server stops, as a real one would be.
  std::atomic<bool> started{false};
  // launch::async forces a separate thread. A deferred call would not run until get(), and the
  // wait for started would fail.
  auto reading = std::async(std::launch::async, [&] {
    started = true;
    return live.next_text(std::chrono::seconds(10));
  });
  ASSERT_TRUE(test_support::wait_until([&] { return started.load(); }));
  // stop returns the raw wait status, so the exit code has to be taken out with the wait macros. A
  // server killed by a signal fails the WIFEXITED part.
  const int status = server->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(reading.get());
  EXPECT_TRUE(live.closed_by_server()) << "open channels are closed, not dropped: " << live.last_error();
}

// Sends a wrapped key, a pairing and a record, stops the server and searches the raw database file
// for what should and should not be in it.
TEST_F(SyncServerProtocol, TheStoreHoldsOnlyWhatTheDevicesSent) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  const Account a = create_account(url);
  const std::string pairing_verifier = random_b64(32);
  ASSERT_EQ(http::request(url, "POST", "/v1/pairing",
                          Json{{"pairingId", "p"}, {"payload", random_b64(73)}, {"verifier", pairing_verifier}}.dump(),
                          http::bearer(a.token))
                .status,
            200);
  // 300 bytes give 400 characters. SQLite can spread much longer values over several pages, and a
  // search for one unbroken run would then miss them.
  const std::string ciphertext = random_b64(300);
  ASSERT_EQ(http::request(url, "POST", "/v1/sync/push", push_body({record_json("r1", "v1", ciphertext)}),
                          http::bearer(a.token))
                .status,
            200);
  const auto db = server->dir() / "sync.db";
  // The server has to end before the file is read, so that its contents no longer change. A raw
  // status of 0 means a normal exit with code 0.
  ASSERT_EQ(server->stop(), 0);
  // The file must be readable and writable by its owner and closed to everyone else, mode 0600
  // exactly. The mask keeps the nine permission bits and drops set-user-id and similar ones.
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(db, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The values that must be present are searched first. They show that the file holds this test's
  // data in plain searchable form, which gives the absence checks after them their meaning.
  EXPECT_NE(bytes.find(ciphertext), std::string::npos) << "the ciphertext is kept as sent";
  EXPECT_NE(bytes.find(a.wrapped_key), std::string::npos);
  EXPECT_EQ(bytes.find(a.token), std::string::npos) << "a device token in the clear";
  EXPECT_EQ(bytes.find(a.recovery_verifier), std::string::npos) << "a recovery verifier in the clear";
  EXPECT_EQ(bytes.find(pairing_verifier), std::string::npos) << "a pairing verifier in the clear";
}

// One event loop for all calls of a test: a client's connection pool belongs to the loop it
// was first used on.
class ClientLoop {
 public:
  ClientLoop() : thread_([this] { ioc_.run(); }) {}
  // stop() makes run() return even if a call is still pending, and the thread is then joined,
  // since destroying a joinable std::thread ends the program. The members go after this body, so
  // the context outlives its thread.
  ~ClientLoop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  // Starts the coroutine on the loop and blocks the calling thread until it has a result. Several
  // threads may call this at once, as the live channel test does. It must not be called from the
  // loop's own thread, which would then wait for itself. An exception thrown in the coroutine
  // comes out of get().
  template <class T>
  T run(boost::asio::awaitable<T> call) {
    auto done = boost::asio::co_spawn(ioc_, std::move(call), boost::asio::use_future);
    // There is no T to return after a timeout, and the unfinished coroutine may still refer to the
    // caller's locals, so the process is ended. The limit also covers a live channel, which must
    // open, do its work and close within 60 seconds.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "client call did not finish";
      std::abort();
    }
    return done.get();
  }

 private:
  boost::asio::io_context ioc_;
  // The guard keeps run() from returning while no call is pending. Without it the loop could end
  // before the first coroutine was handed to it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc_.get_executor()};
  // Declared last because the thread uses the context as soon as it starts, and members are
  // constructed in the order of their declaration.
  std::thread thread_;
};

// The raw counterpart of random_b64, for the client calls, which take bytes where the tests above
// send Base64 text.
qor_shared::crypto::Bytes random_bytes(std::size_t n) {
  qor_shared::crypto::Bytes out(n);
  randombytes_buf(out.data(), n);
  return out;
}

// The project's own client, end to end: every call it makes, and the statuses it acts on.
TEST_F(SyncServerProtocol, TheSyncClientSpeaksWithTheServer) {
  using Kind = sc::SyncError::Kind;
  auto server = start_server();
  ASSERT_TRUE(server);
  // Declared before the clients and therefore destroyed after them, so their loop still exists
  // when they go.
  ClientLoop loop;
  auto run_client = [&](auto call) { return loop.run(std::move(call)); };
  const std::string url = server->url();
  const auto recovery = random_bytes(32), wrapped = random_bytes(73);
  auto account = run_client(sc::SyncClient::create_account(url, "laptop", recovery, wrapped));
  ASSERT_TRUE(account) << account.error().display();
  // The same recovery bytes again give the 409 for a verifier in use. The client reports it as an
  // Http error with its status, while a 401 has a kind of its own, Unauthorized.
  auto again = run_client(sc::SyncClient::create_account(url, "laptop", recovery, wrapped));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Kind::Http) && again.error().status() == 409) << again.error().display();

  auto laptop = sc::SyncClient::create(url, account->device_token.view());
  ASSERT_TRUE(laptop) << laptop.error().display();
  const std::string pairing_id = "0190f0a0-aaaa-7bbb-8ccc-ddddeeeeffff";
  const auto verifier = random_bytes(32), sealed = random_bytes(72);
  auto created = run_client(laptop->create_pairing(pairing_id, verifier, sealed));
  ASSERT_TRUE(created) << created.error().display();
  auto open = run_client(laptop->pairing_status(pairing_id));
  ASSERT_TRUE(open) << open.error().display();
  EXPECT_FALSE(open->claimed);
  // Differs from the registered id in its last group, so it is well formed but unknown.
  auto missing = run_client(laptop->pairing_status("0190f0a0-aaaa-7bbb-8ccc-000000000000"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);

  // A wrong verifier is refused without using up the pairing, since the right claim straight after
  // it must succeed.
  auto wrong = run_client(sc::SyncClient::claim_pairing(url, pairing_id, random_bytes(32), "phone"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(Kind::Unauthorized));
  auto claimed = run_client(sc::SyncClient::claim_pairing(url, pairing_id, verifier, "phone"));
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(claimed->account_id, account->account_id);
  // Compared as raw bytes, so the payload has survived encoding by the client, storage, and
  // decoding on the claiming side.
  EXPECT_EQ(claimed->payload, sealed);
  auto recovered = run_client(sc::SyncClient::recover(url, "tablet", recovery));
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(recovered->wrapped_key, wrapped);
  auto unknown = run_client(sc::SyncClient::recover(url, "tablet", random_bytes(32)));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(Kind::Unauthorized));

  // Records pushed by the laptop reach the phone; the live channel tells the laptop of the
  // phone's push.
  auto phone = sc::SyncClient::create(url, claimed->device_token.view());
  ASSERT_TRUE(phone);
  // One live record and one tombstone, with different types and an id containing a slash. The
  // tombstone has no ciphertext and must come back the same way, as an absent value and not as an
  // empty string.
  std::vector<qor_shared::sync_store::SyncRecord> records = {
      {"b1", "block", "v1", false, random_b64(64)},
      {"b1/c1", "membership", "v1~", true, std::nullopt},
  };
  auto pushed = run_client(laptop->push(records));
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(pushed->accepted.size(), 2u);
  auto pulled = run_client(phone->pull(0, sc::kPullPage));
  ASSERT_TRUE(pulled) << pulled.error().display();
  // Compares whole records in order, so a changed field or a changed order fails here.
  EXPECT_EQ(pulled->records, records);
  EXPECT_FALSE(pulled->has_more);

  // Carries the cursor from the loop's thread, where the callback runs, to the test's thread. Like
  // the frame counter, it is captured by reference and must outlive the listener.
  std::promise<std::int64_t> heard;
  std::atomic<int> frames{0};
  // live() finishes when the channel ends, so it needs a thread to block. Meanwhile its coroutine
  // is suspended on the loop, which leaves the loop free for the phone's push and the revocation.
  std::thread listener([&] {
    auto ended = run_client(laptop->live([&](const sc::LiveFrame& frame) {
      // The increment yields the old count, so the comparison with 1 picks the second frame. Later
      // frames are passed over, because setting a promise twice throws.
      if (frames++ == 1) heard.set_value(frame.cursor);  // the first frame is the cursor at connect
    }));
    EXPECT_TRUE(ended) << ended.error().display();
  });
  // The push must wait for the first frame. If it came earlier, the cursor sent on connecting
  // could already include it, and no second frame might follow.
  ASSERT_TRUE(test_support::wait_until([&] { return frames.load() > 0; }));
  auto later = run_client(phone->push({{"b2", "block", "v1", false, random_b64(64)}}));
  ASSERT_TRUE(later) << later.error().display();
  auto cursor = heard.get_future();
  // The wait is bounded so that a frame that does not come fails the test instead of hanging it.
  ASSERT_EQ(cursor.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(cursor.get(), later->cursor);

  // Revoking ends the laptop's channel (a close: the client sees success) and its token.
  auto revoked = run_client(laptop->revoke_self());
  EXPECT_TRUE(revoked) << revoked.error().display();
  // Can be joined only after the revocation, because that is what ends the live call in the
  // listener.
  listener.join();
  // The same client object is used again, so it is the server that now refuses the token.
  auto after = run_client(laptop->pull(0, 10));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(Kind::Unauthorized));
  // A refused upgrade is reported as Unauthorized too, whereas the channel closed by the
  // revocation counted as success.
  auto live_after = run_client(laptop->live([](const sc::LiveFrame&) {}));
  ASSERT_FALSE(live_after);
  EXPECT_TRUE(live_after.error().is(Kind::Unauthorized));
}

}  // namespace
