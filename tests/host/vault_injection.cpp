/*
 * Backs the vault's keyring, authentication and wall clock with state that a test controls.
 * make_test_vault puts a MemoryKeychain and a ScriptedAuthenticator into a VaultServices and also
 * hands them back under their own types, so the test scripts the same objects the vault calls.
 * Keychain calls and the test's direct access meet in one map under one mutex, where an armed
 * error is used up by the first matching call. The clocks go through set_wall_clock instead of
 * VaultServices, so they are not tied to one TestVault.
 */
#include "tests/host/vault_injection.h"

#include <fstream>

#include "vault/vault.h"

namespace test_host {

using platform::KeychainError;
using platform::KeychainResult;

KeychainResult<void> MemoryKeychain::add(const std::string& service, const std::string& account,
                                         std::span<const std::uint8_t> data) {
  std::function<void()> hook;
  {
    // The hook is copied under the lock but run after it is released: mutex_ is not recursive, so
    // a hook calling put or peek would otherwise deadlock.
    std::lock_guard lock(mutex_);
    hook = before_add_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  // Counted before the outcome is known, so injected failures and duplicates count too.
  ++adds_;
  // An error armed for another account stays armed: with one set for "a", an add for "b" goes
  // through and the next add for "a" fails.
  if (add_error_ && (add_error_->first.empty() || add_error_->first == account)) {
    auto e = add_error_->second;
    add_error_.reset();
    return std::unexpected(e);
  }
  // try_emplace leaves an existing item's bytes alone, so an item that the hook has just put turns
  // this add into a duplicate.
  auto [it, inserted] = items_.try_emplace({service, account}, data.begin(), data.end());
  if (!inserted) return std::unexpected(KeychainError{platform::kStatusDuplicateItem, "the item already exists"});
  return {};
}

KeychainResult<qor_shared::crypto::SecretBytes> MemoryKeychain::copy(const std::string& service,
                                                                     const std::string& account) {
  std::lock_guard lock(mutex_);
  ++copies_;
  if (copy_error_ && (copy_error_->first.empty() || copy_error_->first == account)) {
    auto e = copy_error_->second;
    copy_error_.reset();
    return std::unexpected(e);
  }
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::unexpected(KeychainError{platform::kStatusItemNotFound, "not found"});
  return qor_shared::crypto::SecretBytes(std::span<const std::uint8_t>(it->second));
}

KeychainResult<void> MemoryKeychain::update(const std::string& service, const std::string& account,
                                            std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::unexpected(KeychainError{platform::kStatusItemNotFound, "not found"});
  it->second.assign(data.begin(), data.end());
  return {};
}

KeychainResult<void> MemoryKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (items_.erase({service, account}) == 0) {
    return std::unexpected(KeychainError{platform::kStatusItemNotFound, "not found"});
  }
  return {};
}

void MemoryKeychain::put(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  // Creates the item or overwrites it, where add refuses a duplicate and update a missing item.
  items_[{service, account}].assign(data.begin(), data.end());
}

std::optional<std::vector<std::uint8_t>> MemoryKeychain::peek(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::fail_next_add(KeychainError error, std::string account) {
  std::lock_guard lock(mutex_);
  // Holds one pending error; arming again before it is used replaces it.
  add_error_.emplace(std::move(account), std::move(error));
}

void MemoryKeychain::fail_next_copy(KeychainError error, std::string account) {
  std::lock_guard lock(mutex_);
  copy_error_.emplace(std::move(account), std::move(error));
}

void MemoryKeychain::before_add(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_add_ = std::move(hook);
}

std::optional<AuthMode> parse_auth_mode(const std::string& text) {
  if (text == "allow") return AuthMode::allow;
  if (text == "deny") return AuthMode::deny;
  if (text == "cancel") return AuthMode::cancel;
  if (text == "no-agent") return AuthMode::no_agent;
  return std::nullopt;
}

base::Status ScriptedAuthenticator::authenticate(const std::string& reason) {
  ++calls_;
  {
    std::lock_guard lock(mutex_);
    last_reason_ = reason;
  }
  switch (mode_.load()) {
    case AuthMode::allow:
      return {};
    case AuthMode::cancel:
      return base::fail(platform::kAuthenticationCancelled);
    case AuthMode::no_agent:
      return base::fail(platform::kNoAuthenticationAgent);
    case AuthMode::deny:
      // Leaves the switch for the shared failure below, so every path returns a status.
      break;
  }
  return base::fail(platform::kAuthenticationFailed);
}

std::string ScriptedAuthenticator::last_reason() const {
  std::lock_guard lock(mutex_);
  return last_reason_;
}

TestVault make_test_vault(AuthMode mode, std::shared_ptr<MemoryKeychain> keychain) {
  TestVault v;
  // A null argument keeps the fresh keychain from TestVault's member initializer.
  if (keychain) v.keychain = std::move(keychain);
  v.authenticator = std::make_shared<ScriptedAuthenticator>(mode);
  v.services = std::make_shared<app_lib::vault::VaultServices>();
  v.services->keychain = v.keychain;
  v.services->authenticator = v.authenticator;
  return v;
}

FakeClock::FakeClock() {
  auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The lambda shares ownership of the offset and does not capture this, so a copy of it stays
  // valid after the FakeClock is gone. With a base of 12:00:05, advance(60s) makes it read
  // 12:01:05.
  app_lib::vault::set_wall_clock([base, offset = offset_] { return base + std::chrono::seconds(offset->load()); });
}

FakeClock::~FakeClock() { app_lib::vault::set_wall_clock(nullptr); }

void use_clock_file(std::filesystem::path path) {
  auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  app_lib::vault::set_wall_clock([base, path] {
    std::int64_t seconds = 0;
    std::ifstream in(path);
    // A number too large for 64 bits fails to parse but leaves the maximum in seconds, hence the
    // reset.
    if (!(in >> seconds)) seconds = 0;
    return base + std::chrono::seconds(seconds);
  });
}

}  // namespace test_host
