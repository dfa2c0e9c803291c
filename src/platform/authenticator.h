// Asking the operating system to authenticate the person at the device before the vault
// opens. `authenticate` blocks the calling thread until the system has answered (as long as
// the person takes); run it on a thread that may block. Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

inline constexpr const char* kAuthenticationCancelled = "Authentication was cancelled.";
inline constexpr const char* kAuthenticationFailed = "authentication failed";
inline constexpr const char* kNoAuthenticationAgent =
    "No authentication agent is running, so the system cannot ask for your password.";

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Success, or an error whose message is the text to show ("Authentication was cancelled."
  // when the person dismissed the prompt).
  virtual base::Status authenticate(const std::string& reason) = 0;
};

// The sentence shown when polkit does not know the unlock action `action_id`.
std::string missing_action_message(const std::string& action_id);

// polkit, for this process, with the action `action_id` (whose policy asks for the user's
// own password every time). polkit takes no reason from an ordinary caller: the dialog shows
// the message of the installed policy.
std::shared_ptr<Authenticator> make_polkit_authenticator(std::string action_id);

}  // namespace platform
