// The sync manager of the desktop mode: the set-once application handle, the running sync
// (`Active`, absent while sync is off) behind an async mutex, and the setup lock that makes
// starting, replacing and ending sync exclusive. Shared by reference counting; thread-safe.
//
// Lock order: the setup lock is always taken before the mutex around `Active`, never the
// reverse. The mutex around `Active` is held only to read, take or swap the `Active`, never
// across a request to the sync server, a database statement or a wait for an engine to stop.
// `activate`, `deactivate` and `join` expect their caller to hold the setup lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "lib/app_state.h"
#include "shell/app.h"
#include "sync/credentials.h"
#include "sync/engine.h"
#include "sync_client.h"

namespace app_lib::sync {

inline constexpr const char* kNotTurnedOn = "Sync is not turned on on this device";
inline constexpr const char* kAlreadyOn = "Sync is already turned on";

using qor_shared::sync_client::SyncClient;
using qor_shared::sync_client::SyncError;

// A running sync: what it was started from, its client and its engine.
struct Active {
  StoredCredentials credentials;
  SyncClient client;
  engine::EngineHandle engine;
};

// What `deactivate` hands back of the `Active` it took out.
struct Deactivated {
  StoredCredentials credentials;
  SyncClient client;
};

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

// The answer of `sync_pairing_start`.
struct PairingStart {
  std::string code;
  std::string qr_svg;
  std::string pairing_id;
  std::int64_t expires_at = 0;

  shell::Json to_json() const;
};

class SyncManager : public NotesDatabase {
 public:
  // `default_server_url` is where account creation, pairing claims and recovery go and what
  // the credentials they store carry; the build setting unless a host replaces it.
  static std::shared_ptr<SyncManager> create(std::string default_server_url);
  static std::shared_ptr<SyncManager> create();

  const std::string& default_server_url() const { return default_server_url_; }

  // The engine's waits for the engines started from now on (tests shorten them).
  void set_engine_timings(engine::Timings timings) { timings_ = timings; }

  // Stores the handle unless one is stored already.
  void set_app_handle(shell::AppHandle app);
  shell::AppHandle app_handle() const;

  // A clone of the notes pool, or "App is still starting, try again in a moment" / "No SQLite
  // database found with key: sqlite:local.db".
  base::Result<std::shared_ptr<base::sqlite::Pool>> get_db_pool() const override;

  base::AsyncMutex& setup_lock() { return setup_lock_; }

  // The start-up task's body.
  boost::asio::awaitable<base::Status> start(shell::AppHandle app);

  // Starts a running sync for `credentials` and stores it in place of any present one (whose
  // engine is stopped after the swap). On failure the running sync is left as it was.
  boost::asio::awaitable<base::Status> activate(StoredCredentials credentials);
  // Takes the `Active` out and stops its engine; none when there was none.
  boost::asio::awaitable<std::optional<Deactivated>> deactivate();
  // Replaces the running sync after resetting the local sync bookkeeping so that every local
  // row is pushed and the whole account pulled; saves the credentials first.
  boost::asio::awaitable<base::Status> join(StoredCredentials credentials);

  // The account flows. The texts of the errors are the user's sentences.
  boost::asio::awaitable<base::Result<std::string>> setup_new(std::string device_name);
  boost::asio::awaitable<base::Status> setup_pair(std::string code, std::string device_name);

  // Pairing another device from this one.
  boost::asio::awaitable<base::Result<PairingStart>> pairing_start();
  boost::asio::awaitable<base::Result<qor_shared::sync_client::PairingStatus>> pairing_status(std::string pairing_id);

  // The status and control commands' work.
  boost::asio::awaitable<shell::Json> status();
  boost::asio::awaitable<std::optional<std::string>> recovery_code();
  boost::asio::awaitable<void> wake();
  boost::asio::awaitable<base::Status> sign_out();

 private:
  SyncManager(boost::asio::any_io_executor executor, std::string default_server_url)
      : default_server_url_(std::move(default_server_url)), active_mutex_(executor), setup_lock_(executor) {}

  // The pairing code was not a pairing the server knows: the same text as a recovery code
  // (setup_pair has checked the keyring already).
  boost::asio::awaitable<base::Status> setup_recover(std::string code, std::string device_name);
  // Under the mutex around `Active`: a clone of its client, or "Sync is not turned on".
  boost::asio::awaitable<base::Result<SyncClient>> active_client();
  boost::asio::awaitable<bool> has_active();
  // Before a set-up asks the server for anything: the keyring can keep the credentials.
  base::Status keyring_takes_credentials() const;
  // Joining an account hands every note to it, and turning sync off lets the next account
  // have them: while locked notes exist, only within the vault's authentication
  // ("VAULT_LOCKED" otherwise, as for the recovery code).
  base::Status locked_notes_may_leave() const;

  const std::string default_server_url_;
  engine::Timings timings_;
  mutable std::mutex app_mutex_;
  shell::AppHandle app_;
  base::AsyncMutex active_mutex_;
  std::unique_ptr<Active> active_;
  base::AsyncMutex setup_lock_;
};

namespace manager {

// Sends "sync-event"; a failure is logged, never returned.
void emit(const shell::AppHandle& app, const shell::Json& event);

// The sentence shown to the user for a failure of the sync server; the error has no causes.
base::Error server_error(SyncError error);

// The SVG image of the QR code of `code` (level M, quiet zone 4, at least 240 px square), or
// "QR encoding failed: {reason}".
base::Result<std::string> qr_svg(std::string_view code);

}  // namespace manager
}  // namespace app_lib::sync
