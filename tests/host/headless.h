// The headless host of the shell, for tests: the same assembly as the desktop mode (services,
// AppState, router, setup hook and start-up task) with no window. Its "main thread" is an
// io_context that `run` drives; answers and events go to a sink as JSON lines.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.h"
#include "shell/shell.h"
#include "vault/services.h"

namespace test_host {

struct Options {
  Options() = default;
  Options(std::filesystem::path dir) : data_dir(std::move(dir)) {}

  std::filesystem::path data_dir;
  // When false, the SQL service gets no preload (the pool never appears unless put later).
  bool preload = true;
  // Replaces the default assembly (injections for later subsystems hook in here).
  std::function<void(shell::Builder&)> customize;
  // Changes the packaged context before the app starts (the updater's settings, for example).
  std::function<void(shell::Context&)> edit_context;
  // The vault's keyring and authenticator; none gives an in-memory keyring and an
  // authenticator that always refuses (the system's keyring and polkit are never used here).
  std::shared_ptr<app_lib::vault::VaultServices> vault;
  // Replaces the default sync server of this host (empty: the build setting).
  std::string sync_server_url;
  // The waits of the sync engines this host starts (none: the product's).
  std::optional<app_lib::sync::engine::Timings> engine_timings;
};

// Runs the assembled application on a private main thread. Thread-safe.
class Host {
 public:
  static base::Result<std::unique_ptr<Host>> start(Options options);
  ~Host();

  // Sends one request line and waits for its answer line (up to `timeout`).
  std::optional<shell::Json> call(const std::string& cmd, const shell::Json& args = shell::Json::object(),
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends one raw message; answers and events go to the observer.
  void send(const std::string& message);
  // Sends one raw message whose answer goes to `sink` (from any thread); events still go to
  // the observer.
  void send(const std::string& message, shell::PageSink sink);

  // Every event line seen so far.
  std::vector<shell::Json> events() const;

  // Waits until an event with this "type" has been seen; false on time-out.
  bool wait_for_event(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Observes every line sent to the page (answers and events); with `with_past_events` the
  // events delivered before it was set are handed to it first.
  void set_line_observer(std::function<void(const std::string&)> observer, bool with_past_events = false);

  shell::App& app() { return *running_->app; }
  std::shared_ptr<app_lib::sync::SyncManager> manager() { return manager_; }

 private:
  Host() = default;
  void deliver(std::string line);

  std::shared_ptr<app_lib::sync::SyncManager> manager_;
  std::shared_ptr<shell::Builder::Running> running_;
  boost::asio::io_context main_loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shell::Json> events_;
  std::vector<std::string> event_lines_;  // as delivered, for an observer set later
  std::map<std::int64_t, shell::Json> answers_;
  std::function<void(const std::string&)> observer_;
  std::atomic<std::int64_t> next_id_{1};
  std::atomic<bool> loop_ended_{false};
};

}  // namespace test_host
