// Turning on the vault for a note and turning on sync, through the host's commands, on the real
// Secret Service layer of a session bus without a usable keyring: each answers within a few
// seconds with the sentence that tells the user to start or unlock the desktop's keyring, and
// leaves nothing half done. Run only by the ctest entries KeyringNeverAnswers (the bus starts a
// keyring that never takes its name) and KeyringNotOnBus (no keyring service on the bus at all);
// anywhere else these tests skip, so they never touch a user's own keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/keychain.h"
#include "tests/host/headless.h"
#include "tests/host/vault_injection.h"
#include "tests/support/test_support.h"

namespace {

using shell::Json;

bool flag_set(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

// The keyring's own call is bounded at 5 s; an answer must come well before the bus's 25 s.
constexpr auto kAnswerWithin = std::chrono::seconds(15);
constexpr const char* kWhatToDo = "Start your desktop's keyring";

void vault_and_sync_answer_soon_saying_what_to_do() {
  test_support::TempDir dir;
  auto vault = test_host::make_test_vault(test_host::AuthMode::allow);
  vault.services->keychain = platform::make_secret_service_keychain();
  test_host::Options options{dir.path()};
  options.vault = vault.services;
  // A closed port: a set-up that got past the keyring would answer the network sentence.
  options.sync_server_url = "http://127.0.0.1:9";
  auto started = test_host::Host::start(options);
  ASSERT_TRUE(started.has_value()) << started.error().full();
  auto host = std::move(*started);
  // The start-up task asks the keyring for sync credentials too, within its own bound.
  ASSERT_TRUE(host->wait_for_event("startupSyncCompleted", std::chrono::seconds(30)));

  auto made = host->call("create_block", {{"assignedDate", "2026-03-05"}});
  ASSERT_TRUE(made && made->contains("ok")) << (made ? made->dump() : "<no answer>");
  std::string block = (*made)["ok"]["blockId"];

  struct Case {
    const char* cmd;
    Json args;
    const char* before;  // what the sentence starts with
  };
  const Case cases[] = {
      {"lock_block", {{"blockId", block}}, "Keychain read failed: "},
      {"sync_setup_new", {{"deviceName", "Laptop"}}, "Keychain write failed: "},
  };
  for (const auto& c : cases) {
    auto answer = host->call(c.cmd, c.args, kAnswerWithin);
    ASSERT_TRUE(answer.has_value()) << c.cmd << " gave no answer within " << kAnswerWithin.count() << " s";
    ASSERT_TRUE(answer->contains("err")) << c.cmd << ": " << answer->dump();
    std::string text = (*answer)["err"];
    EXPECT_EQ(text.rfind(c.before, 0), 0u) << c.cmd << ": " << text;
    EXPECT_NE(text.find(kWhatToDo), std::string::npos) << c.cmd << ": " << text;
    // D-Bus's own words stay in the log.
    EXPECT_EQ(text.find("StartServiceByName"), std::string::npos) << c.cmd << ": " << text;
  }

  // Nothing was half done: the note is not locked, sync stays off.
  auto note = host->call("get_block_by_id", {{"blockId", block}});
  ASSERT_TRUE(note && note->contains("ok")) << (note ? note->dump() : "<no answer>");
  EXPECT_EQ((*note)["ok"]["isLocked"], false);
  auto status = host->call("sync_status");
  ASSERT_TRUE(status && status->contains("ok")) << (status ? status->dump() : "<no answer>");
  EXPECT_EQ((*status)["ok"]["configured"], false);
}

TEST(KeyringNeverAnswers, VaultAndSyncAnswerSoonSayingWhatToDo) {
  if (!flag_set("MORVIK_KEYRING_NEVER_ANSWERS")) GTEST_SKIP() << "needs a session whose keyring never answers";
  vault_and_sync_answer_soon_saying_what_to_do();
}

TEST(KeyringNotOnBus, VaultAndSyncAnswerSoonSayingWhatToDo) {
  if (!flag_set("MORVIK_KEYRING_NOT_ON_BUS")) GTEST_SKIP() << "needs a session bus without a keyring service";
  vault_and_sync_answer_soon_saying_what_to_do();
}

}  // namespace
