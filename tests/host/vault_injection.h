// Test stand-ins for the vault's platform services, for the headless hosts: an in-memory
// keyring, a scripted authenticator and a movable wall clock. Never part of the shipped
// executable. Thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/authenticator.h"
#include "platform/keychain.h"
#include "vault/services.h"

namespace test_host {

// Keyring items in memory, with hooks to make a call fail or to run code before an add.
class MemoryKeychain final : public platform::Keychain {
 public:
  platform::KeychainResult<void> add(const std::string& service, const std::string& account,
                                     std::span<const std::uint8_t> data) override;
  platform::KeychainResult<qor_shared::crypto::SecretBytes> copy(const std::string& service,
                                                                 const std::string& account) override;
  platform::KeychainResult<void> update(const std::string& service, const std::string& account,
                                        std::span<const std::uint8_t> data) override;
  platform::KeychainResult<void> remove(const std::string& service, const std::string& account) override;

  // Stores bytes directly (no hooks, no counting).
  void put(const std::string& service, const std::string& account, std::span<const std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> peek(const std::string& service, const std::string& account);

  // The next add / copy of an item of `account` (empty: of any item) fails with this error,
  // once. Naming the account keeps a test's failure from being taken by another reader of the
  // keyring, such as the start-up task looking for sync credentials.
  void fail_next_add(platform::KeychainError error, std::string account = "");
  void fail_next_copy(platform::KeychainError error, std::string account = "");
  // Runs before every add, outside the store's lock (to stage races).
  void before_add(std::function<void()> hook);

  int adds() const { return adds_; }
  int copies() const { return copies_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
  std::optional<std::pair<std::string, platform::KeychainError>> add_error_, copy_error_;
  std::function<void()> before_add_;
  std::atomic<int> adds_{0}, copies_{0};
};

// A keyring that is never there, as in a session without a Secret Service.
class UnavailableKeychain final : public platform::Keychain {
 public:
  platform::KeychainResult<void> add(const std::string&, const std::string&, std::span<const std::uint8_t>) override {
    return std::unexpected(error());
  }
  platform::KeychainResult<qor_shared::crypto::SecretBytes> copy(const std::string&, const std::string&) override {
    return std::unexpected(error());
  }
  platform::KeychainResult<void> update(const std::string&, const std::string&,
                                        std::span<const std::uint8_t>) override {
    return std::unexpected(error());
  }
  platform::KeychainResult<void> remove(const std::string&, const std::string&) override {
    return std::unexpected(error());
  }

 private:
  static platform::KeychainError error() {
    return {platform::kStatusNotAvailable, "no keyring service is available: the test host has none"};
  }
};

// no_agent answers as polkit does when no authentication agent can ask the user.
enum class AuthMode { allow, deny, cancel, no_agent };

// "allow", "deny", "cancel" or "no-agent".
std::optional<AuthMode> parse_auth_mode(const std::string& text);

// Answers as scripted; remembers the reasons it was asked with.
class ScriptedAuthenticator final : public platform::Authenticator {
 public:
  explicit ScriptedAuthenticator(AuthMode mode) : mode_(mode) {}
  base::Status authenticate(const std::string& reason) override;
  void set_mode(AuthMode mode) { mode_ = mode; }
  int calls() const { return calls_; }
  std::string last_reason() const;

 private:
  std::atomic<AuthMode> mode_;
  std::atomic<int> calls_{0};
  mutable std::mutex mutex_;
  std::string last_reason_;
};

struct TestVault {
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<ScriptedAuthenticator> authenticator;
  std::shared_ptr<app_lib::vault::VaultServices> services;
};

// Services over a fresh in-memory keyring (or `keychain`) and a scripted authenticator.
TestVault make_test_vault(AuthMode mode, std::shared_ptr<MemoryKeychain> keychain = nullptr);

// A frozen wall clock for the vault, moved only by the test: it reads the time of its creation
// plus the offset. Installs itself as the vault's clock; restores the system clock when dropped.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void advance(std::chrono::seconds by) { *offset_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// For the stdin host: the vault clock is frozen at the host's start plus the whole seconds
// written in `path` (re-read on every query; a missing or unreadable file counts as 0).
void use_clock_file(std::filesystem::path path);

}  // namespace test_host
