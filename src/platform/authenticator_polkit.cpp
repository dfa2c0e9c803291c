// Vault authentication through polkit: an authorization check of our own action for our own
// process, with user interaction allowed, so the session's authentication agent asks for the
// user's password. polkit's check waits without a D-Bus time-out for the person to answer.
#include <polkit/polkit.h>
#include <unistd.h>

#include "platform/authenticator.h"

namespace platform {
namespace {

template <class T>
struct ObjectPtr {
  T* p = nullptr;
  ~ObjectPtr() {
    if (p) g_object_unref(p);
  }
};

class PolkitAuthenticator final : public Authenticator {
 public:
  explicit PolkitAuthenticator(std::string action_id) : action_id_(std::move(action_id)) {}

  base::Status authenticate(const std::string& /*reason: shown by the policy instead*/) override {
    GError* error = nullptr;
    ObjectPtr<PolkitAuthority> authority{polkit_authority_get_sync(nullptr, &error)};
    if (!authority.p) return fail_with(error, "the system authentication service is not available");
    ObjectPtr<PolkitSubject> subject{polkit_unix_process_new_for_owner(getpid(), 0, getuid())};
    // No details: polkitd refuses them from callers that are neither root nor the action's
    // owner, which would fail every unlock of an ordinary user. The action's policy carries the
    // message that the agent shows.
    ObjectPtr<PolkitAuthorizationResult> result{polkit_authority_check_authorization_sync(
        authority.p, subject.p, action_id_.c_str(), nullptr, POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION,
        nullptr, &error)};
    if (!result.p) {
      // polkitd refuses to check an action it does not know: the policy file was never installed.
      if (!action_installed(authority.p)) {
        if (error) g_error_free(error);
        return base::fail(missing_action_message(action_id_));
      }
      return fail_with(error, kAuthenticationFailed);
    }
    if (polkit_authorization_result_get_is_authorized(result.p)) return {};
    if (polkit_authorization_result_get_dismissed(result.p)) return base::fail(kAuthenticationCancelled);
    if (polkit_authorization_result_get_is_challenge(result.p)) {
      return base::fail(kNoAuthenticationAgent);
    }
    return base::fail(kAuthenticationFailed);
  }

 private:
  // False only when polkitd lists its actions and ours is not among them.
  bool action_installed(PolkitAuthority* authority) const {
    GError* error = nullptr;
    GList* actions = polkit_authority_enumerate_actions_sync(authority, nullptr, &error);
    if (error) {
      g_error_free(error);
      return true;
    }
    bool found = false;
    for (GList* item = actions; item; item = item->next) {
      auto* description = static_cast<PolkitActionDescription*>(item->data);
      if (action_id_ == polkit_action_description_get_action_id(description)) found = true;
    }
    g_list_free_full(actions, g_object_unref);
    return found;
  }

  static base::Status fail_with(GError* error, const char* fallback) {
    std::string message = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return base::fail(message);
  }

  std::string action_id_;
};

}  // namespace

std::string missing_action_message(const std::string& action_id) {
  return "The system cannot ask for your password because the unlock permission (polkit action " + action_id +
         ") is not installed. Install the application's policy file into /usr/share/polkit-1/actions and try "
         "again.";
}

std::shared_ptr<Authenticator> make_polkit_authenticator(std::string action_id) {
  return std::make_shared<PolkitAuthenticator>(std::move(action_id));
}

}  // namespace platform
