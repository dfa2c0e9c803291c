// The Secret Service keyring layer against a real gnome-keyring-daemon. These tests run only
// under tests/keyring/run-with-private-keyring.sh (ctest: KeyringOnPrivateDaemon), which
// starts a throwaway daemon on a private session bus; anywhere else they skip themselves, so
// they never touch a user's own keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "base/uuid.h"
#include "platform/keychain.h"

namespace {

using platform::kStatusDuplicateItem;
using platform::kStatusItemNotFound;

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* private_daemon = std::getenv("MORVIK_PRIVATE_KEYRING");
    if (!private_daemon || std::string(private_daemon) != "1") GTEST_SKIP() << "needs the private keyring daemon";
    keychain = platform::make_secret_service_keychain();
  }
  std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  std::vector<std::uint8_t> read(const std::string& account) {
    auto got = keychain->copy(service, account);
    if (!got) return {};
    return {got->data(), got->data() + got->size()};
  }

  std::shared_ptr<platform::Keychain> keychain;
  std::string service = "io.morvik.test." + base::uuid::v7() + ".vault";
};

TEST_F(Keyring, AddCopyUpdateDelete) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37);  // includes 0x00
  ASSERT_TRUE(keychain->add(service, "vault-key", key).has_value());
  EXPECT_EQ(read("vault-key"), key);

  auto dup = keychain->add(service, "vault-key", bytes("other"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().status, kStatusDuplicateItem);
  EXPECT_EQ(read("vault-key"), key);  // never overwritten by an add

  ASSERT_TRUE(keychain->update(service, "vault-key", bytes("second value")).has_value());
  EXPECT_EQ(read("vault-key"), bytes("second value"));

  // Items are kept apart by service and by account.
  EXPECT_EQ(keychain->copy(service, "credentials").error().status, kStatusItemNotFound);
  EXPECT_EQ(keychain->copy(service + "x", "vault-key").error().status, kStatusItemNotFound);

  ASSERT_TRUE(keychain->remove(service, "vault-key").has_value());
  EXPECT_EQ(keychain->copy(service, "vault-key").error().status, kStatusItemNotFound);
}

TEST_F(Keyring, MissingItemsAreNotFound) {
  EXPECT_EQ(keychain->copy(service, "vault-key").error().status, kStatusItemNotFound);
  EXPECT_EQ(keychain->update(service, "vault-key", bytes("x")).error().status, kStatusItemNotFound);
  EXPECT_EQ(keychain->remove(service, "vault-key").error().status, kStatusItemNotFound);
  ASSERT_TRUE(keychain->add(service, "vault-key", bytes("")).has_value());  // an empty value is a value
  auto empty = keychain->copy(service, "vault-key");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
}

TEST_F(Keyring, ALockedKeyringIsAnErrorNotAMissingItem) {
  ASSERT_TRUE(keychain->add(service, "vault-key", bytes("kept")).has_value());
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(svc, nullptr);
  GList* collections = secret_service_get_collections(svc);
  ASSERT_GE(secret_service_lock_sync(svc, collections, nullptr, nullptr, &error), 1);
  g_list_free_full(collections, g_object_unref);

  // No display, so the daemon cannot prompt: the item stays locked.
  auto got = keychain->copy(service, "vault-key");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, platform::kStatusInteractionNotAllowed);
  EXPECT_NE(got.error().text().find("Unlock your desktop's keyring"), std::string::npos) << got.error().text();
  auto missing = keychain->copy(service, "no-such-account");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, platform::kStatusInteractionNotAllowed);
  EXPECT_NE(keychain->add(service, "another", bytes("x")).error().status, platform::kStatusSuccess);
  g_object_unref(svc);
}

}  // namespace

namespace {

// Run by the ctest entry KeyringUnavailable, whose session bus address leads nowhere.
TEST(KeyringUnavailable, NoServiceIsAnErrorNotAMissingItem) {
  const char* flag = std::getenv("MORVIK_NO_KEYRING_SERVICE");
  if (!flag || std::string(flag) != "1") GTEST_SKIP() << "needs a session without a keyring service";
  auto keychain = platform::make_secret_service_keychain();
  auto got = keychain->copy("io.morvik.test.vault", "vault-key");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, platform::kStatusNotAvailable);
  EXPECT_NE(got.error().text().find("Start your desktop's keyring"), std::string::npos) << got.error().text();
  std::vector<std::uint8_t> data(32, 1);
  EXPECT_EQ(keychain->add("io.morvik.test.vault", "vault-key", data).error().status, platform::kStatusNotAvailable);
}

}  // namespace

namespace {

// Run by the ctest entry KeyringNeverAnswers: the session bus starts a keyring service that never
// comes up, which the bus itself would wait 25 seconds for on every call.
TEST(KeyringNeverAnswers, EachCallEndsWithinItsBoundSayingWhatToDo) {
  const char* flag = std::getenv("MORVIK_KEYRING_NEVER_ANSWERS");
  if (!flag || std::string(flag) != "1") GTEST_SKIP() << "needs a session whose keyring never answers";
  auto keychain = platform::make_secret_service_keychain();
  std::vector<std::uint8_t> data(32, 1);
  struct Case {
    const char* name;
    std::function<platform::KeychainError()> call;
  };
  const std::vector<Case> cases = {
      {"copy", [&] { return keychain->copy("io.morvik.test.vault", "vault-key").error(); }},
      {"add", [&] { return keychain->add("io.morvik.test.sync", "credentials", data).error(); }},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto error = c.call();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.status, platform::kStatusNotAvailable) << c.name;
    EXPECT_NE(error.text().find("Start your desktop's keyring"), std::string::npos) << c.name << ": " << error.text();
    // Well short of the bus's own 25 seconds.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
  }
}

}  // namespace
