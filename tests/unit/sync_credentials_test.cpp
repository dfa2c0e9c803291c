// The sync credentials record, its stored JSON form and the keyring item that holds it.
#include <gtest/gtest.h>

#include "crypto.h"
#include "sync/credentials.h"
#include "tests/host/headless.h"
#include "tests/host/vault_injection.h"
#include "tests/support/test_support.h"

namespace {

using app_lib::sync::StoredCredentials;
using qor_shared::crypto::SecretKey;
namespace credentials = app_lib::sync::credentials;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Copies secret bytes into an ordinary string so that gtest can compare and print them. That suits
// the made-up values of these tests.
std::string text_of(const qor_shared::crypto::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The device name holds quotes and a line break, so each record built here also puts the escaping
// of the JSON to the test.
StoredCredentials sample(const SecretKey& key) {
  return StoredCredentials("http://127.0.0.1:9", "acc-1", "dev-1", "Laptop \"A\"\n", "tok-secret", key);
}

constexpr const char* kValidKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

TEST(SyncCredentials, WritesCompactJsonInFieldOrderAndReadsItBack) {
  auto key = SecretKey::generate();
  auto record = sample(key);
  std::string json = text_of(record.to_json());
  // The comparison stops where the account key begins, as the key is random. The order of the
  // fields is fixed, and in the name a quote becomes \" and the line break \n.
  EXPECT_TRUE(
      json.starts_with("{\"serverUrl\":\"http://127.0.0.1:9\",\"accountId\":\"acc-1\",\"deviceId\":\"dev-1\","
                       "\"deviceName\":\"Laptop \\\"A\\\"\\n\",\"deviceToken\":\"tok-secret\",\"accountKey\":\""))
      << json;
  EXPECT_EQ(json.find("recoveryCode"), std::string::npos);  // absent, never null
  // 32 bytes are ten groups of three and two bytes over, so eleven groups of four characters: 44
  // with the padding.
  EXPECT_EQ(record.account_key_text().size(), 44u);

  // with_recovery_code is called on a moved record and returns the new one, so the old variable is
  // not used again.
  auto with_code = std::move(record).with_recovery_code("ABCD-EFGH");
  json = text_of(with_code.to_json());
  EXPECT_TRUE(json.ends_with(",\"recoveryCode\":\"ABCD-EFGH\"}")) << json;

  auto back = StoredCredentials::parse(bytes(json));
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(back->device_name(), "Laptop \"A\"\n");
  EXPECT_EQ(back->device_token(), "tok-secret");
  EXPECT_EQ(back->recovery_code(), std::optional<std::string>("ABCD-EFGH"));
  // The key is kept as text in the record and decoded when asked for, which can fail. That is why
  // it has a result of its own although the record was parsed.
  auto opened = back->account_key();
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->bytes().begin(), opened->bytes().end(), key.bytes().begin()));
}

TEST(SyncCredentials, ReadsTheAcceptedFormsAndRefusesTheRest) {
  // The braces are left out, so that each case can add further fields before it closes the object.
  const std::string base = std::string(R"("serverUrl":"u","accountId":"a","deviceId":"d","deviceName":"n",)") +
                           R"("deviceToken":"t","accountKey":")" + kValidKey + "\"";
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> recovery;
    std::string error_part;
  };
  // In the array form the recovery code comes last and may be left off: six or seven values are
  // accepted, five are not, and the error then names seven. An unknown key is skipped, while a
  // repeated one is refused. An empty error_part is found in any text, so those rows check just
  // the refusal.
  const std::vector<Case> cases = {
      {"{" + base + "}", true, std::nullopt, ""},
      {"  {" + base + ",\"recoveryCode\":null}\n", true, std::nullopt, ""},
      {"{" + base + ",\"recoveryCode\":\"R\",\"extra\":[1,2]}", true, "R", ""},
      {R"(["u","a","d","n","t",")" + std::string(kValidKey) + "\"]", true, std::nullopt, ""},
      {R"(["u","a","d","n","t",")" + std::string(kValidKey) + "\",\"R\"]", true, "R", ""},
      {R"(["u","a","d","n","t"])", false, std::nullopt, "struct StoredCredentials with 7 elements"},
      {"{" + base + ",\"deviceToken\":\"again\"}", false, std::nullopt, "duplicate key \"deviceToken\""},
      {R"({"serverUrl":"u","accountId":"a","deviceId":"d","deviceName":"n","accountKey":"k"})", false, std::nullopt,
       "deviceToken: missing"},
      {"{" + base + ",\"recoveryCode\":5}", false, std::nullopt, "recoveryCode: expected a string"},
      {R"({"serverUrl":1,"accountId":"a","deviceId":"d","deviceName":"n","deviceToken":"t","accountKey":"k"})", false,
       std::nullopt, "serverUrl: expected a string"},
      {"{" + base + "} {}", false, std::nullopt, ""},
      {"\"text\"", false, std::nullopt, "struct StoredCredentials"},
      {"not json", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = StoredCredentials::parse(bytes(c.text));
    ASSERT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : " -> " + got.error().full());
    if (c.ok) {
      EXPECT_EQ(got->recovery_code(), c.recovery) << c.text;
      EXPECT_EQ(got->server_url(), "u");
    } else {
      // The path in front of the fault, such as "serverUrl: expected a string", names the field
      // and not the value that was found there.
      EXPECT_NE(got.error().full().find(c.error_part), std::string::npos) << c.text << " -> " << got.error().full();
    }
  }
}

TEST(SyncCredentials, AccountKeyNeedsCanonicalBase64Of32Bytes) {
  // Parsing must succeed for every key text used here, good or bad. The form of the key is judged
  // by account_key(), so a record with a damaged key can still be read.
  auto record_with = [](std::string key_text) {
    std::string json = R"({"serverUrl":"u","accountId":"a","deviceId":"d","deviceName":"n","deviceToken":"t",)"
                       R"("accountKey":")" +
                       key_text + "\"}";
    auto r = StoredCredentials::parse(bytes(json));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  EXPECT_TRUE(record_with(kValidKey).account_key().has_value());
  // Dropping the 44th character removes the padding. The 43 left still carry all 256 bits, yet the
  // text is refused because it is not the canonical form.
  std::string unpadded = std::string(kValidKey).substr(0, 43);
  EXPECT_FALSE(record_with(unpadded).account_key().has_value());
  // 32 characters without padding are eight full groups, which decode to 24 bytes. The base64 is
  // valid, so it is the length check that refuses it, and the message gives the length found.
  auto short_key = record_with("AAECAwQFBgcICQoLDA0ODxAREhMUFRYX");  // 24 bytes
  auto got = short_key.account_key();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().full(), "key must be 32 bytes, got 24");
}

// Starts a host on a temporary directory with a test keychain. The tests use the credentials
// functions through the app handle and look into the same keychain directly, so they can check
// what was really stored.
class SyncCredentialsKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = test_host::make_test_vault(test_host::AuthMode::deny);
    test_host::Options options(dir.path());
    options.vault = vault.services;
    auto started = test_host::Host::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().full();
    host = std::move(*started);
    app = host->app().shared_from_this();
    // Must be the service name under which the credentials functions store their item. With
    // another name stored() would find nothing and put() would prepare an item that load does not
    // see.
    service = app->identifier() + ".sync";
  }
  std::string stored() {
    auto item = vault.keychain->peek(service, "credentials");
    return item ? std::string(item->begin(), item->end()) : "<none>";
  }

  // Members are destroyed in reverse order, so the host goes before the vault whose services it
  // was given, and the directory is removed last.
  test_support::TempDir dir;
  test_host::TestVault vault;
  std::unique_ptr<test_host::Host> host;
  shell::AppHandle app;
  std::string service;
};

TEST_F(SyncCredentialsKeyring, SaveReplacesTheWholeItemLoadAndDeleteFollow) {
  // No item is not a failure: the outer result succeeds and the optional inside is empty. Callers
  // must test both layers.
  auto none = credentials::load(app);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(credentials::remove(app).has_value());  // nothing to delete is fine

  auto key = SecretKey::generate();
  ASSERT_TRUE(credentials::save(app, sample(key).with_recovery_code("CODE")).has_value());
  EXPECT_NE(stored().find("\"recoveryCode\":\"CODE\""), std::string::npos);
  // A record without recovery code replaces the item whole: the old key does not survive.
  ASSERT_TRUE(credentials::save(app, sample(key)).has_value());
  EXPECT_EQ(stored().find("recoveryCode"), std::string::npos);

  auto loaded = credentials::load(app);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->account_id(), "acc-1");
  EXPECT_FALSE((*loaded)->recovery_code().has_value());

  ASSERT_TRUE(credentials::remove(app).has_value());
  EXPECT_EQ(stored(), "<none>");
}

TEST_F(SyncCredentialsKeyring, FailuresCarryTheirSentenceAndLeaveTheItem) {
  // The item is written past save, which would not produce a repeated key. Its odd text also makes
  // it easy to see later that a failed call has left it alone.
  vault.keychain->put(service, "credentials", bytes(R"({"serverUrl":"u","serverUrl":"v"})"));
  auto corrupt = credentials::load(app);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().full().starts_with("Keychain item is corrupt: duplicate key")) << corrupt.error().full();
  EXPECT_EQ(stored(), R"({"serverUrl":"u","serverUrl":"v"})");

  // The reader's fault is told by position and kind, never by the secret text it read.
  for (const char* damaged : {R"({"serverUrl":"u","deviceToken":tok-SECRET-4711})",
                              R"({"accountKey":"c2VjcmV0IGtleSBieXRlcw==" "x"})", "SECRET-4711"}) {
    // The secret sits in a different place each time: a token without quotes, a key text followed
    // by a stray string, and an item that is nothing but the secret. A parser message that quotes
    // the last text it read would give it away.
    vault.keychain->put(service, "credentials", bytes(damaged));
    auto read = credentials::load(app);
    ASSERT_FALSE(read.has_value()) << damaged;
    const std::string text = read.error().full();
    EXPECT_TRUE(text.starts_with("Keychain item is corrupt: parse error at line 1, column ")) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2Vj"), std::string::npos) << text;
  }
  // Puts the known item back, since the loop has overwritten it and the last check of the test
  // compares against it.
  vault.keychain->put(service, "credentials", bytes(R"({"serverUrl":"u","serverUrl":"v"})"));

  // The fault applies to the next read of this item. The keychain's own sentence is passed on
  // behind the prefix, so a locked keyring is not reported as a corrupt or absent item.
  vault.keychain->fail_next_copy({platform::kStatusInteractionNotAllowed, "The keyring is locked"}, "credentials");
  auto refused = credentials::load(app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full(), "Keychain read failed: The keyring is locked");

  // With no sentence from the keychain the message falls back to the status number, here -36.
  vault.keychain->fail_next_add({platform::kStatusIo, ""}, "credentials");
  auto key = SecretKey::generate();
  auto write = credentials::save(app, sample(key));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().full(), "Keychain write failed: error code -36");
  // save replaces the item as a whole, but a failed write must leave the former one in place, or
  // the device would lose its credentials through a passing fault.
  EXPECT_EQ(stored(), R"({"serverUrl":"u","serverUrl":"v"})");
}

}  // namespace
