#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "vault/services.h"
#include "vault/vault.h"

namespace app_lib::vault {
namespace {

using Clock = std::chrono::system_clock;
constexpr auto kIdleLimit = std::chrono::seconds(300);
constexpr const char* kTarget = "app_lib::vault";

std::mutex g_clock_mutex;
WallClock g_clock;

std::mutex g_activity_mutex;
std::optional<Clock::time_point> g_last_activity;  // LAST_ACTIVITY

Clock::time_point now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : Clock::now();
}

// Whether `last` is not later than `at` and fewer than 300 whole seconds lie between them.
bool fresh(Clock::time_point last, Clock::time_point at) {
  return last <= at && std::chrono::duration_cast<std::chrono::seconds>(at - last) < kIdleLimit;
}

}  // namespace

void set_wall_clock(WallClock clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

bool is_unlocked() {
  auto at = now();
  std::lock_guard lock(g_activity_mutex);
  if (!g_last_activity) return false;
  if (!fresh(*g_last_activity, at)) {
    g_last_activity.reset();
    base::log::info(kTarget, "[VAULT] Locked after idle timeout");
    return false;
  }
  return true;
}

std::expected<void, std::string> require_unlocked() {
  auto at = now();
  std::lock_guard lock(g_activity_mutex);
  if (g_last_activity && fresh(*g_last_activity, at)) {
    g_last_activity = at;
    return {};
  }
  g_last_activity.reset();
  return std::unexpected(std::string(kVaultLocked));
}

void lock() {
  std::lock_guard lock(g_activity_mutex);
  g_last_activity.reset();
}

namespace auth {
base::Status authenticate(const shell::AppHandle& app, const std::string& reason) {
  auto services = app ? app->state<VaultServices>() : nullptr;
  if (!services || !services->authenticator) return base::fail("authentication is not set up in this application");
  return services->authenticator->authenticate(reason);
}
}  // namespace auth

base::Status unlock(const shell::AppHandle& app, const std::string& reason) {
  {
    // Only that a key exists matters here; the copy is wiped at once.
    auto k = key(app);
    if (!k) return base::fail(k.error().message());
  }
  // The prompt may stay open for as long as the user takes: wait for it on the blocking pool.
  // A task that never runs (the pool is shutting down) breaks the promise instead of hanging.
  auto services = app->state<VaultServices>();
  if (!services || !services->authenticator) return base::fail("authentication is not set up in this application");
  auto promise = std::make_shared<std::promise<base::Status>>();
  auto outcome = promise->get_future();
  boost::asio::post(app->blocking_pool(), [authenticator = services->authenticator, reason, promise] {
    try {
      promise->set_value(authenticator->authenticate(reason));
    } catch (const std::exception& e) {
      promise->set_value(base::fail(std::string("authentication task failed: ") + e.what()));
    }
  });
  base::Status result;
  try {
    result = outcome.get();
  } catch (const std::exception& e) {
    return base::fail(std::string("authentication task failed: ") + e.what());
  }
  if (!result) return base::fail(result.error().message());
  {
    auto at = now();
    std::lock_guard lock(g_activity_mutex);
    g_last_activity = at;
  }
  base::log::info(kTarget, "[VAULT] Unlocked");
  return {};
}

}  // namespace app_lib::vault
