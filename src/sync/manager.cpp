#include "sync/manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "legacy_import/legacy_import.h"
#include "lib/schema.h"
#include "sync/credentials.h"

namespace app_lib::sync {
namespace {

constexpr const char* kTarget = "app_lib::sync::manager";
constexpr int kPoolAttempts = 30;
constexpr auto kPoolRetryDelay = std::chrono::milliseconds(200);

}  // namespace

std::shared_ptr<SyncManager> SyncManager::create() {
  // The mutexes' channels complete on the waiting coroutine's own executor.
  return std::shared_ptr<SyncManager>(new SyncManager(boost::asio::system_executor()));
}

void SyncManager::set_app_handle(shell::AppHandle app) {
  std::lock_guard lock(app_mutex_);
  if (!app_) app_ = std::move(app);
}

shell::AppHandle SyncManager::app_handle() const {
  std::lock_guard lock(app_mutex_);
  return app_;
}

base::Result<std::shared_ptr<base::sqlite::Pool>> SyncManager::get_db_pool() const {
  auto app = app_handle();
  if (!app) return base::fail(kStillStarting);
  auto pool = app->sql().get(schema::kDatabaseKey);
  if (!pool) return base::fail(std::string("No SQLite database found with key: ") + schema::kDatabaseKey);
  return pool;
}

boost::asio::awaitable<base::Status> SyncManager::activate(StoredCredentials) {
  co_return base::fail("sync is not available in this build");
}

boost::asio::awaitable<base::Status> SyncManager::start(shell::AppHandle app) {
  set_app_handle(app);

  std::shared_ptr<base::sqlite::Pool> pool;
  base::Error last_error;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int attempt = 1; attempt <= kPoolAttempts; ++attempt) {
    auto got = get_db_pool();
    if (got) {
      pool = *got;
      break;
    }
    last_error = got.error();
    if (attempt == kPoolAttempts) break;
    timer.expires_after(kPoolRetryDelay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (!pool) {
    base::log::error(kTarget, "Database connection failed after " + std::to_string(kPoolAttempts) +
                                  " retries: " + last_error.message());
    manager::emit(app, SyncEvent::startup_failed("Database connection failed after 6 seconds"));
    co_return base::fail(last_error);
  }

  manager::emit(app, SyncEvent::startup_started());
  std::uint64_t errors = 0;

  if (auto sources = legacy_import::Sources::for_app(app->identifier())) {
    auto outcome = legacy_import::run_once(pool, *sources);
    if (!outcome) {
      base::log::error(kTarget, "[IMPORT] Importing notes from an earlier version failed: " + outcome.error().full());
      ++errors;
    } else {
      base::log::warn(kTarget, "[IMPORT] " + outcome->debug_text());
    }
  }

  {
    auto conn = pool->acquire();
    base::Result<std::int64_t> removed = conn ? (*conn)->execute(
                                                    "DELETE FROM inline_blocks\n"
                                                    "               WHERE parentBlockId NOT IN (SELECT blockId FROM blocks)")
                                              : base::Result<std::int64_t>(base::fail(conn.error()));
    if (!removed) {
      base::log::warn(kTarget, "Orphan inline cleanup failed: " + removed.error().message());
      ++errors;
    } else if (*removed > 0) {
      base::log::info("qor_shared::block_repository",
                      "[MEDIUM-13] Cleaned up " + std::to_string(*removed) + " orphan inline blocks");
    }
  }

  manager::emit(app, SyncEvent::startup_completed(errors));

  {
    auto setup = co_await setup_lock_.lock();
    bool has_active = false;
    {
      auto guard = co_await active_mutex_.lock();
      has_active = active_.has_value();
    }
    if (!has_active) {
      auto creds = credentials::load(app);
      if (!creds) {
        base::log::error(kTarget, "[SYNC] Could not read sync credentials: " + creds.error().full());
      } else if (!creds->has_value()) {
        base::log::info(kTarget, "[SYNC] Server sync not set up on this device");
      } else {
        auto activated = co_await activate(std::move(**creds));
        if (!activated) base::log::error(kTarget, "[SYNC] Failed to resume sync: " + activated.error().full());
      }
    }
  }
  co_return base::Status{};
}

namespace manager {

void emit(const shell::AppHandle& app, const shell::Json& event) {
  if (!app) return;
  if (auto st = app->emit("sync-event", event); !st) {
    base::log::error(kTarget, "Failed to emit sync event: " + st.error().message());
  }
}

}  // namespace manager
}  // namespace app_lib::sync
