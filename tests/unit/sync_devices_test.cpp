// Several devices against our sync server on 127.0.0.1: creating an account, pairing by code
// and QR, recovering by the recovery code, live changes, revocation, resuming after a restart
// and the sentences the user sees when something goes wrong.
//
// Each device is an in-process headless host with its own data folder and in-memory keyring.
// The engines' idle timer is set far beyond each test's length, so a change that arrives on
// another device can only have been announced by the live channel.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "base/log.h"
#include "base/uuid.h"
#include "build_config.h"
#include "codes.h"
#include "sync_client.h"
#include "tests/host/headless.h"
#include "tests/host/vault_injection.h"
#include "tests/support/qr_reader.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

using shell::Json;
using namespace std::chrono_literals;

app_lib::sync::engine::Timings quiet_timings() {
  app_lib::sync::engine::Timings t;
  t.idle_timer = std::chrono::hours(1);
  return t;
}

// One device: a headless host over its own folder and keyring, restartable.
class Device {
 public:
  explicit Device(std::string server_url) : server_url_(std::move(server_url)) {}

  void start() {
    test_host::Options options(dir_.path());
    options.vault = vault_.services;
    options.sync_server_url = server_url_;
    options.engine_timings = quiet_timings();
    auto started = test_host::Host::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().full();
    host_ = std::move(*started);
    ASSERT_TRUE(host_->wait_for_event("startupSyncCompleted"));
  }
  void stop() { host_.reset(); }
  // The authentication that showing or creating a code asks for.
  void unlock() { ok("vault_unlock", Json{{"reason", "Show the code"}}); }

  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host_->call(cmd, args, 40s);
    EXPECT_TRUE(answer.has_value() && answer->contains("ok")) << cmd << ": " << (answer ? answer->dump() : "none");
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json("<failed>");
  }
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host_->call(cmd, args, 40s);
    EXPECT_TRUE(answer.has_value() && answer->contains("err")) << cmd << ": " << (answer ? answer->dump() : "none");
    return answer && answer->contains("err") ? (*answer)["err"].get<std::string>() : "<answered>";
  }

  // A new block holding `text`; answers its id.
  std::string write_block(const std::string& text) {
    Json block = ok("create_block", Json{{"assignedDate", "2026-03-04"}});
    std::string id = block.value("blockId", "");
    edit_block(id, text);
    return id;
  }
  void edit_block(const std::string& id, const std::string& text) {
    EXPECT_EQ(ok("save_block_immediate", Json{{"blockId", id}, {"content", text}, {"version", base::uuid::v7()}}),
              Json(true));
  }
  // The block's content here, or "<none>".
  std::string content_of(const std::string& id) {
    auto answer = host_->call("get_block_by_id", Json{{"blockId", id}});
    if (!answer || !answer->contains("ok") || !(*answer)["ok"].is_object()) return "<none>";
    return (*answer)["ok"].value("content", "<none>");
  }
  bool shows(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 20s) {
    return test_support::wait_until([&] { return content_of(id) == text; }, limit);
  }
  Json status() { return ok("sync_status"); }

  std::optional<std::vector<std::uint8_t>> stored_credentials() {
    return vault_.keychain->peek(identifier() + ".sync", "credentials");
  }
  void put_credentials(const std::vector<std::uint8_t>& bytes) {
    vault_.keychain->put(identifier() + ".sync", "credentials", bytes);
  }
  std::string identifier() const { return build_config::kIdentifier; }
  test_host::Host& host() { return *host_; }

 private:
  std::string server_url_;
  test_support::TempDir dir_;
  test_host::TestVault vault_ = test_host::make_test_vault(test_host::AuthMode::allow);
  std::unique_ptr<test_host::Host> host_;
};

// Our server in a temporary folder; restartable on the same port and store.
class SyncDevices : public ::testing::Test {
 protected:
  // Starts the server; a second start (after `server->stop()`) takes the same port and store.
  void start_server(std::vector<std::string> extra = {}) {
    test_support::SyncServerProcess::Options options;
    options.store = "sqlite:" + (server_dir.path() / "sync.db").string();
    options.args = std::move(extra);
    if (port) options.args.insert(options.args.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    auto started = test_support::SyncServerProcess::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().full();
    server = std::move(*started);
    port = server->port();
  }
  std::unique_ptr<Device> device() {
    auto d = std::make_unique<Device>(server->url());
    d->start();
    return d;
  }
  // A device that created a new account; answers its recovery phrase through `phrase`.
  std::unique_ptr<Device> first_device(std::string* phrase = nullptr) {
    auto d = device();
    Json created = d->ok("sync_setup_new", Json{{"deviceName", "\u00a0 Laptop\u3000\t"}});
    if (phrase) *phrase = created.value("recoveryPhrase", "");
    return d;
  }
  std::unique_ptr<Device> paired_device(Device& from, const std::string& name) {
    from.unlock();
    Json start = from.ok("sync_pairing_start");
    auto d = device();
    EXPECT_EQ(d->ok("sync_setup_pair", Json{{"code", start.value("code", "")}, {"deviceName", name}}), Json(nullptr));
    return d;
  }

  test_support::TempDir server_dir;
  std::unique_ptr<test_support::SyncServerProcess> server;
  std::uint16_t port = 0;
};

TEST_F(SyncDevices, CreatePairByCodeAndQrRecoverAndSeeChangesLive) {
  start_server();
  std::string phrase;
  auto laptop = first_device(&phrase);
  EXPECT_TRUE(std::regex_match(phrase, std::regex("([0-9A-HJKMNP-TV-Z]{4}-){6}[0-9A-HJKMNP-TV-Z]{4}"))) << phrase;
  // Either code hands the account over: nothing without the vault's authentication.
  EXPECT_EQ(laptop->err("sync_recovery_code"), "VAULT_LOCKED");
  EXPECT_EQ(laptop->err("sync_pairing_start"), "VAULT_LOCKED");
  laptop->unlock();
  EXPECT_EQ(laptop->ok("sync_recovery_code"), Json(phrase));
  Json status = laptop->status();
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["deviceName"], "Laptop");  // trimmed of Unicode white space (U+00A0, U+3000)
  EXPECT_TRUE(status["accountId"].is_string());
  EXPECT_EQ(status["serverUrl"], server->url());
  auto stored = laptop->stored_credentials();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(std::string(stored->begin(), stored->end()).find("\"recoveryCode\":\"" + phrase + "\""), std::string::npos);
  EXPECT_EQ(laptop->err("sync_setup_new", Json{{"deviceName", "Again"}}), "Sync is already turned on");

  const std::string note = laptop->write_block("written on the laptop");

  // Pairing: the code as text and as a QR image that reads back to the same text.
  Json start = laptop->ok("sync_pairing_start");
  const std::string code = start.value("code", "");
  const std::string pairing_id = start.value("pairingId", "");
  EXPECT_EQ(test_support::decode_qr_svg(start.value("qrSvg", "")), code);
  EXPECT_GT(
      start.value("expiresAt", std::int64_t{0}),
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_EQ(laptop->ok("sync_pairing_status", Json{{"pairingId", pairing_id}}),
            (Json{{"claimed", false}, {"deviceName", nullptr}, {"expiresAt", start["expiresAt"]}}));

  auto phone = device();
  EXPECT_EQ(phone->ok("sync_setup_pair", Json{{"code", code}, {"deviceName", " Phone "}}), Json(nullptr));
  EXPECT_EQ(phone->ok("sync_recovery_code"), Json(nullptr));  // joined with a pairing code
  std::string upper = pairing_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json claimed = laptop->ok("sync_pairing_status", Json{{"pairingId", "{" + upper + "}"}});
  EXPECT_EQ(claimed["claimed"], true);
  EXPECT_EQ(claimed["deviceName"], "Phone");
  EXPECT_TRUE(phone->shows(note, "written on the laptop"));
  EXPECT_EQ(laptop->err("sync_pairing_status", Json{{"pairingId", "nope"}}),
            "Sync server error: local error: invalid pairing id");

  // A change on one device reaches the other through the live channel.
  laptop->edit_block(note, "edited on the laptop");
  EXPECT_TRUE(phone->shows(note, "edited on the laptop"));
  ASSERT_TRUE(phone->host().wait_for_event("fileSystemSyncCompleted", 1s));
  for (const auto& event : phone->host().events()) {
    if (event.value("type", "") != "fileSystemSyncCompleted") continue;
    EXPECT_EQ(
        event.dump().rfind("{\"type\":\"fileSystemSyncCompleted\",\"group_id\":\"server\",\"blocks_imported\":", 0), 0u)
        << event.dump();
    EXPECT_GE(event.value("blocks_imported", 0), 1);
  }
  const std::string from_phone = phone->write_block("written on the phone");
  EXPECT_TRUE(laptop->shows(from_phone, "written on the phone"));

  // Recovery: the phrase typed in lower case with spaces between the groups.
  std::string typed = phrase;
  for (auto& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto tablet = device();
  EXPECT_EQ(tablet->ok("sync_setup_pair", Json{{"code", typed}, {"deviceName", "Tablet"}}), Json(nullptr));
  tablet->unlock();
  EXPECT_EQ(tablet->ok("sync_recovery_code"), Json(phrase));  // kept in canonical form
  EXPECT_TRUE(tablet->shows(note, "edited on the laptop"));
  EXPECT_TRUE(tablet->shows(from_phone, "written on the phone"));
  EXPECT_EQ(tablet->status()["accountId"], status["accountId"]);
}

TEST_F(SyncDevices, RestartResumesDisableRevokesAndASignedOutDeviceSaysSo) {
  start_server();
  auto laptop = first_device();
  auto phone = paired_device(*laptop, "Phone");
  const std::string note = laptop->write_block("first");
  ASSERT_TRUE(phone->shows(note, "first"));

  // A restarted device resumes from its stored credentials and pulls what it missed.
  laptop->stop();
  phone->edit_block(note, "while the laptop was off");
  laptop->start();
  // The resume follows the start-up steps, after "startupSyncCompleted".
  EXPECT_TRUE(test_support::wait_until([&] { return laptop->status()["configured"] == true; }));
  EXPECT_TRUE(laptop->shows(note, "while the laptop was off"));

  // Another copy of the phone's credentials, to see what a revoked token does.
  auto phone_credentials = phone->stored_credentials();
  ASSERT_TRUE(phone_credentials.has_value());

  test_support::LogCapture logs;
  EXPECT_EQ(phone->ok("sync_disable"), Json(nullptr));
  EXPECT_EQ(logs.count(base::log::Level::info, "[SYNC] Sync turned off on this device"), 1);
  EXPECT_FALSE(logs.any_containing("Could not revoke device"));
  EXPECT_FALSE(phone->stored_credentials().has_value());
  Json off = phone->status();
  EXPECT_EQ(off["configured"], false);
  EXPECT_EQ(off["accountId"], Json(nullptr));
  EXPECT_EQ(phone->ok("sync_recovery_code"), Json(nullptr));

  auto revoked = std::make_unique<Device>(server->url());
  revoked->put_credentials(*phone_credentials);
  revoked->start();
  ASSERT_TRUE(test_support::wait_until([&] { return revoked->status()["signedOut"] == true; }));
  Json signed_out = revoked->status();
  EXPECT_EQ(signed_out["configured"], true);
  EXPECT_EQ(signed_out["online"], false);
  EXPECT_EQ(signed_out["lastError"], "unauthorized (signed out)");
  EXPECT_EQ(signed_out["deviceName"], "Phone");
  revoked->unlock();
  EXPECT_EQ(revoked->err("sync_pairing_start"), "This device was signed out. Turn sync on again first.");
  EXPECT_EQ(revoked->err("sync_setup_new", Json{{"deviceName", "x"}}), "Sync is already turned on");

  // Joining again replaces the signed-out sync.
  laptop->unlock();
  Json start = laptop->ok("sync_pairing_start");
  EXPECT_EQ(revoked->ok("sync_setup_pair", Json{{"code", start["code"]}, {"deviceName", "Phone 2"}}), Json(nullptr));
  Json again = revoked->status();
  EXPECT_EQ(again["signedOut"], false);
  EXPECT_EQ(again["deviceName"], "Phone 2");
  EXPECT_TRUE(revoked->shows(note, "while the laptop was off"));
}

// A locked note goes to a new account, or is left for the next one, only within the vault's
// authentication: else a fresh recovery code, or someone else's pairing code, would hand it over.
TEST_F(SyncDevices, LockedNotesReachAnotherAccountOnlyAfterTheVaultsAuthentication) {
  start_server();
  auto laptop = first_device();
  const std::string secret = laptop->write_block("the locked note");
  laptop->ok("lock_block", Json{{"blockId", secret}});
  laptop->ok("vault_lock");
  ASSERT_EQ(laptop->ok("vault_status")["unlocked"], false);

  EXPECT_EQ(laptop->err("sync_disable"), "VAULT_LOCKED");
  EXPECT_EQ(laptop->status()["configured"], true);
  laptop->unlock();
  EXPECT_EQ(laptop->ok("sync_disable"), Json(nullptr));
  laptop->ok("vault_lock");
  EXPECT_EQ(laptop->err("sync_setup_new", Json{{"deviceName", "Laptop"}}), "VAULT_LOCKED");

  // Someone else's account: neither its pairing code nor its recovery code takes the note.
  std::string their_phrase;
  auto stranger = first_device(&their_phrase);
  stranger->unlock();
  Json pairing = stranger->ok("sync_pairing_start");
  laptop->ok("vault_lock");  // the unlock state is the process's, shared by both hosts
  EXPECT_EQ(laptop->err("sync_setup_pair", Json{{"code", pairing["code"]}, {"deviceName", "Laptop"}}), "VAULT_LOCKED");
  EXPECT_EQ(laptop->err("sync_setup_pair", Json{{"code", their_phrase}, {"deviceName", "Laptop"}}), "VAULT_LOCKED");
  EXPECT_EQ(laptop->status()["configured"], false);
  // The refused pairing was never claimed.
  EXPECT_EQ(stranger->ok("sync_pairing_status", Json{{"pairingId", pairing["pairingId"]}})["claimed"], false);

  // Within the authentication the same code joins, and the note goes with it.
  laptop->unlock();
  EXPECT_EQ(laptop->ok("sync_setup_pair", Json{{"code", pairing["code"]}, {"deviceName", "Laptop"}}), Json(nullptr));
  stranger->ok("vault_unlock", Json{{"reason", "Read the note"}});
  EXPECT_TRUE(stranger->shows(secret, "the locked note"));

  // A device without locked notes is not asked.
  auto phone = device();
  phone->write_block("an open note");
  EXPECT_TRUE(phone->ok("sync_setup_new", Json{{"deviceName", "Phone"}}).contains("recoveryPhrase"));
  EXPECT_EQ(phone->ok("sync_disable"), Json(nullptr));
}

TEST_F(SyncDevices, LiveChannelReconnectsAfterTheServerRestarts) {
  start_server();
  auto laptop = first_device();
  auto phone = paired_device(*laptop, "Phone");
  const std::string note = laptop->write_block("before the restart");
  ASSERT_TRUE(phone->shows(note, "before the restart"));

  server->stop();
  start_server();  // same port, same store
  // The phone pulls only when told: its idle timer is an hour away.
  laptop->edit_block(note, "after the restart");
  EXPECT_TRUE(phone->shows(note, "after the restart", 45s));
}

TEST_F(SyncDevices, DisableWhileTheServerIsDownStillForgetsTheDevice) {
  start_server();
  auto laptop = first_device();
  server->stop();
  test_support::LogCapture logs;
  EXPECT_EQ(laptop->ok("sync_disable"), Json(nullptr));
  EXPECT_EQ(logs.count_containing(base::log::Level::warn, "[SYNC] Could not revoke device on server: network error: "),
            1);
  EXPECT_FALSE(laptop->stored_credentials().has_value());
  EXPECT_EQ(laptop->status()["configured"], false);
}

TEST_F(SyncDevices, WrongExpiredAndBusyCodesGiveTheirSentences) {
  start_server({"--pairing-seconds", "2", "--max-open-pairings", "2", "--attempt-limit", "6"});
  auto laptop = first_device();
  auto other = device();
  const std::string unknown = qor_shared::crypto::PairingSecret::generate().code();
  const std::string wrong = "This code isn't valid or has expired. Create a new code on your other device.";
  EXPECT_EQ(other->err("sync_setup_pair", Json{{"code", unknown}, {"deviceName", "Other"}}), wrong);  // 2 attempts

  laptop->unlock();
  Json first = laptop->ok("sync_pairing_start");
  laptop->ok("sync_pairing_start");
  EXPECT_EQ(laptop->err("sync_pairing_start"), "Too many open pairing codes. Wait a few minutes and try again.");

  // The code expires on the server's clock: ask until it says so.
  const Json status_of_first = Json{{"pairingId", first["pairingId"]}};
  EXPECT_TRUE(test_support::wait_until([&] {
    auto answer = laptop->host().call("sync_pairing_status", status_of_first, 40s);
    return answer && answer->contains("err");
  }));
  EXPECT_EQ(laptop->err("sync_pairing_status", status_of_first), "This pairing code has expired.");
  EXPECT_EQ(other->err("sync_setup_pair", Json{{"code", first["code"]}, {"deviceName", "Other"}}), wrong);  // 4

  // Claims and recoveries from one address are counted: the next ones are refused.
  std::string last;
  for (int i = 0; i < 4 && last != "Too many attempts. Please try again later."; ++i) {
    last = other->err("sync_setup_pair", Json{{"code", unknown}, {"deviceName", "Other"}});
  }
  EXPECT_EQ(last, "Too many attempts. Please try again later.");
  EXPECT_EQ(other->status()["configured"], false);
}

// Runs one client call to its end on `pool`, which must outlive the client: its kept
// connections belong to the pool.
template <class T>
T await(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future).get();
}

TEST_F(SyncDevices, KeysThatDoNotOpenGiveTheirSentences) {
  start_server();
  using qor_shared::sync_client::SyncClient;
  boost::asio::thread_pool pool(1);
  auto laptop = first_device();
  auto other = device();

  // A pairing registered with the right id and verifier but a payload of another key.
  auto creds = laptop->stored_credentials();
  ASSERT_TRUE(creds.has_value());
  auto record = app_lib::sync::StoredCredentials::parse(*creds);
  ASSERT_TRUE(record.has_value());
  auto client = SyncClient::create(record->server_url(), record->device_token());
  ASSERT_TRUE(client.has_value());
  auto secret = qor_shared::crypto::PairingSecret::generate();
  auto foreign =
      qor_shared::crypto::PairingSecret::generate().seal_account_key(qor_shared::crypto::SecretKey::generate());
  ASSERT_TRUE(foreign.has_value());
  auto registered = await(pool, client->create_pairing(secret.pairing_id(), secret.verifier(), *foreign));
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
  EXPECT_EQ(other->err("sync_setup_pair", Json{{"code", secret.code()}, {"deviceName", "Other"}}),
            "Pairing failed: the code doesn't match. Create a new one and try again.");

  // An account whose wrapped key was made under another recovery code.
  auto recovery = qor_shared::crypto::RecoveryCode::generate();
  auto elsewhere = qor_shared::crypto::RecoveryCode::generate();
  auto wrapped = qor_shared::crypto::wrap_key(elsewhere.kek, qor_shared::crypto::SecretKey::generate());
  ASSERT_TRUE(wrapped.has_value());
  auto account = await(pool, SyncClient::create_account(server->url(), "Odd", recovery.verifier, *wrapped));
  ASSERT_TRUE(account.has_value()) << account.error().display();
  EXPECT_EQ(other->err("sync_setup_pair", Json{{"code", recovery.code}, {"deviceName", "Other"}}),
            "This recovery code doesn't match the account's key.");
  EXPECT_EQ(other->status()["configured"], false);
}

}  // namespace
