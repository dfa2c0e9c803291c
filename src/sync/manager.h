// The sync manager of the desktop mode: the set-once application handle, the running sync
// (`Active`, absent while sync is off) behind an async mutex, and the setup lock that makes
// starting, replacing and ending sync exclusive. Shared by reference counting; thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "shell/app.h"

namespace app_lib::sync {

inline constexpr const char* kStillStarting = "App is still starting, try again in a moment";

// A running sync. Filled in by the sync engine; empty here.
struct Active {};

// The payload of "sync-event".
struct SyncEvent {
  static shell::Json startup_started() { return {{"type", "startupSyncStarted"}}; }
  static shell::Json startup_completed(std::uint64_t errors) {
    return {{"type", "startupSyncCompleted"}, {"result", {{"errors", errors}}}};
  }
  static shell::Json startup_failed(std::string error) {
    return {{"type", "startupSyncFailed"}, {"error", std::move(error)}};
  }
  static shell::Json file_system_sync_completed(std::uint64_t applied) {
    return {{"type", "fileSystemSyncCompleted"}, {"group_id", "server"}, {"blocks_imported", applied}};
  }
};

class SyncManager {
 public:
  static std::shared_ptr<SyncManager> create();

  // Stores the handle unless one is stored already.
  void set_app_handle(shell::AppHandle app);
  shell::AppHandle app_handle() const;

  // A clone of the notes pool, or "App is still starting, try again in a moment" / "No SQLite
  // database found with key: sqlite:local.db".
  base::Result<std::shared_ptr<base::sqlite::Pool>> get_db_pool() const;

  base::AsyncMutex& active_mutex() { return active_mutex_; }
  base::AsyncMutex& setup_lock() { return setup_lock_; }
  // Guarded by `active_mutex()`.
  std::optional<Active>& active() { return active_; }

  // The start-up task's body.
  boost::asio::awaitable<base::Status> start(shell::AppHandle app);

  // Starts sync with stored credentials (filled in by the sync engine).
  boost::asio::awaitable<base::Status> activate(struct StoredCredentials credentials);

 private:
  explicit SyncManager(boost::asio::any_io_executor executor)
      : active_mutex_(executor), setup_lock_(executor) {}

  mutable std::mutex app_mutex_;
  shell::AppHandle app_;
  base::AsyncMutex active_mutex_;
  std::optional<Active> active_;
  base::AsyncMutex setup_lock_;
};

namespace manager {
// Sends "sync-event"; a failure is logged, never returned.
void emit(const shell::AppHandle& app, const shell::Json& event);
}  // namespace manager

}  // namespace app_lib::sync
