// The system keyring as the application sees it: generic-password items found by service and
// account, each holding a byte string. Statuses follow the Keychain Services numbering that
// callers compare against: 0 success, -25300 no such item, -25299 the item exists already;
// any other failure (a locked keyring, a dismissed prompt, no keyring service) has a status of
// its own and a message, and is never reported as "no such item".
//
// Implementations are thread-safe. The shipped application uses the Secret Service (libsecret,
// `make_secret_service_keychain`); tests may put another implementation in its place.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "secret_key.h"

namespace platform {

inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusItemNotFound = -25300;
inline constexpr int kStatusDuplicateItem = -25299;
inline constexpr int kStatusParam = -50;
inline constexpr int kStatusNotAvailable = -25291;           // no keyring service
inline constexpr int kStatusInteractionNotAllowed = -25308;  // the keyring is locked
inline constexpr int kStatusUserCanceled = -128;             // a prompt was dismissed
inline constexpr int kStatusIo = -36;                        // any other failure of the service

// A failing status with the system's text for it (never holding the secret).
struct KeychainError {
  int status = kStatusIo;
  std::string message;

  // The message, or "error code N" when the system gave none.
  std::string text() const { return message.empty() ? "error code " + std::to_string(status) : message; }
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Creates the item; -25299 when one exists for service and account (never overwritten).
  virtual KeychainResult<void> add(const std::string& service, const std::string& account,
                                   std::span<const std::uint8_t> data) = 0;
  // The stored bytes; -25300 when there is no item.
  virtual KeychainResult<qor_shared::crypto::SecretBytes> copy(const std::string& service,
                                                               const std::string& account) = 0;
  // Replaces the stored bytes; -25300 when there is no item.
  virtual KeychainResult<void> update(const std::string& service, const std::string& account,
                                      std::span<const std::uint8_t> data) = 0;
  // Deletes the item; -25300 when there is none.
  virtual KeychainResult<void> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the user's session, through libsecret. Prompts (unlocking a locked
// keyring) are shown by the service; calls block until they are answered.
std::shared_ptr<Keychain> make_secret_service_keychain();

}  // namespace platform
