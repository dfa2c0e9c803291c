// The background worker of one running sync.
//
// `spawn` starts the run task on the async runtime: it starts the live channel beside itself
// and repeats passes (push, then pull and apply). Between passes it waits for the first of the
// wake signal, a 60 s timer and a non-empty outbox (counted every 1.5 s), then 250 ms more;
// after a failed pass it backs off 1 s, 2 s ... 60 s (a wake ends the wait early). A 401 ends
// the engine for good: the status says signed out. The live channel wakes the engine when the
// server announces a cursor beyond the last pulled one.
//
// `EngineHandle` owns the run task: `stop` aborts it and waits for its end (the live channel
// ends with it); dropping the handle aborts it without waiting. The status, the online flag
// and the wake signal are shared with the tasks and safe to use from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "secret_key.h"
#include "sync_client.h"
#include "sync_store.h"

namespace app_lib::sync::engine {

using qor_shared::sync_client::SyncClient;
using qor_shared::sync_client::SyncOutcome;
using qor_shared::sync_store::SyncStore;

inline constexpr const char* kLogTarget = "app_lib::sync::engine";

// What `sync_status` shows about an engine. Only the run task writes it.
struct EngineStatus {
  std::optional<std::string> last_sync_at;  // local RFC 3339 time of the last successful pass
  std::optional<std::string> last_error;    // the last failure, or the last pass's summary
  bool signed_out = false;                  // the server refused the device token
};

// A notification that keeps one notice given while nobody waits. Thread-safe.
class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor);
  ~WakeSignal();
  void notify();
  // Waits up to `limit` for a stored or new notice and consumes it; true when one came, false
  // when the time ran out or the waiting coroutine was cancelled.
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit);
  // Takes a stored notice, if any, without waiting.
  bool try_take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits and delays; the defaults are the product's, tests shorten them.
struct Timings {
  std::chrono::milliseconds idle_timer{60'000};
  std::chrono::milliseconds pending_interval{1'500};
  std::chrono::milliseconds settle{250};
  std::chrono::milliseconds backoff_start{1'000};
  std::chrono::milliseconds backoff_max{60'000};
  std::chrono::milliseconds live_backoff_start{1'000};
  std::chrono::milliseconds live_backoff_max{60'000};
  qor_shared::sync_client::PassLimits pass_limits{};
};

// Called after a pass that applied records. Shared and thread-safe.
using ChangeCallback = std::function<void(const SyncOutcome&)>;

// Values shared by the run task, the live-channel task and the handle.
struct Shared {
  explicit Shared(boost::asio::any_io_executor executor) : wake(executor) {}
  WakeSignal wake;
  std::atomic<bool> online{false};
  std::atomic<std::int64_t> cursor{0};
  mutable std::mutex status_mutex;
  EngineStatus status;

  EngineStatus status_copy() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

class EngineHandle {
 public:
  EngineHandle(EngineHandle&&) noexcept;
  EngineHandle& operator=(EngineHandle&&) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  // Aborts the run task (without waiting).
  ~EngineHandle();

  EngineStatus status() const { return shared_->status_copy(); }
  bool online() const { return shared_->online.load(); }
  // What `sync_now` does: one notice to the run task.
  void wake() { shared_->wake.notify(); }
  // True once the run task has ended (after a 401, or after `stop`).
  bool finished() const;

  // Aborts the run task and waits until it and the live channel have ended.
  boost::asio::awaitable<void> stop();

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  friend EngineHandle spawn(SyncClient, SyncStore, qor_shared::crypto::SecretKey, ChangeCallback,
                            boost::asio::any_io_executor, std::optional<boost::asio::any_io_executor>, Timings);
  struct Task;
  EngineHandle(std::shared_ptr<Shared> shared, std::shared_ptr<Task> task);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Task> task_;
};

// Starts the run task on `runtime`; store statements run on `blocking` when given. Never fails.
EngineHandle spawn(SyncClient client, SyncStore store, qor_shared::crypto::SecretKey account_key,
                   ChangeCallback on_change, boost::asio::any_io_executor runtime,
                   std::optional<boost::asio::any_io_executor> blocking = std::nullopt, Timings timings = {});

// The live-channel task: connects, reads, backs off, reconnects until aborted or refused (401).
boost::asio::awaitable<void> live_loop(SyncClient client, std::shared_ptr<Shared> shared, Timings timings);

// The delay after `delay`: twice as long, at most `max` (1 s, 2 s, 4 s ... 32 s, 60 s, 60 s).
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::milliseconds max);
// "1s", "2s" ... for log texts.
std::string whole_seconds(std::chrono::milliseconds delay);
// Local time in RFC 3339 with the fewest fraction digits (3, 6 or 9) and a "+hh:mm" offset.
std::string rfc3339_local(std::chrono::system_clock::time_point when);

}  // namespace app_lib::sync::engine
