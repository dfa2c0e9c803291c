#include "sync/engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <utility>
#include <vector>

#include "base/log.h"
#include "blocking.h"

namespace app_lib::sync::engine {
namespace asio = boost::asio;
using qor_shared::crypto::SecretKey;
using qor_shared::sync_client::SyncError;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// --- wake signal ------------------------------------------------------------------------------

// A stored flag and the timers of the coroutines waiting now: a notice sets the flag and ends
// every wait by cancelling its timer on the timer's own executor. Plain timers instead of a
// channel raced against other waits: cancelling a parallel wait from another thread is not safe.
struct WakeSignal::Impl {
  std::mutex mutex;
  bool stored = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
};

WakeSignal::WakeSignal(asio::any_io_executor) : impl_(std::make_unique<Impl>()) {}
WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() {
  std::lock_guard lock(impl_->mutex);
  impl_->stored = true;
  for (auto& timer : impl_->waiting) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

asio::awaitable<bool> WakeSignal::wait_for(std::chrono::milliseconds limit) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stored) {
      impl_->stored = false;
      co_return true;
    }
    timer->expires_after(limit);
    impl_->waiting.push_back(timer);
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(impl_->mutex);
  std::erase(impl_->waiting, timer);
  const bool woken = impl_->stored;
  impl_->stored = false;
  co_return woken;
}

bool WakeSignal::try_take() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->stored, false);
}

// --- tasks that can be aborted and awaited ----------------------------------------------------

namespace {

// One coroutine on its own strand: `abort` cancels it wherever it waits, `wait_done` returns
// once it has ended.
struct TaskControl {
  explicit TaskControl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), done(ex, 1) {}

  void abort() {
    abort_requested = true;
    asio::post(strand, [this, keep = keep_alive.lock()] { cancel.emit(asio::cancellation_type::terminal); });
  }

  asio::awaitable<void> wait_done() {
    if (finished) co_return;
    co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // used on `strand` only
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  Channel done;
  std::weak_ptr<TaskControl> keep_alive;
  std::mutex child_mutex;
  std::shared_ptr<TaskControl> child;  // the live channel of a run task
};

std::shared_ptr<TaskControl> start_task(asio::any_io_executor ex,
                                        std::function<asio::awaitable<void>(std::shared_ptr<TaskControl>)> body) {
  auto task = std::make_shared<TaskControl>(ex);
  task->keep_alive = task;
  asio::co_spawn(task->strand, body(task),
                 asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {
                   task->finished = true;
                   task->done.try_send(boost::system::error_code{});
                 }));
  return task;
}

// Aborts the live channel when the run task ends, however it ends.
struct AbortOnDrop {
  std::shared_ptr<TaskControl> task;
  ~AbortOnDrop() {
    if (task) task->abort();
  }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Called as `is_cancelled(co_await asio::this_coro::cancellation_state)`: reading the state
// never throws, where awaiting another coroutine once cancelled would.
bool is_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

bool counts_offline(const SyncError& e) {
  if (e.is(SyncError::Kind::Network)) return true;
  return e.is(SyncError::Kind::Http) && (e.status() == 429 || e.status() >= 500);
}

struct RunState {
  SyncClient client;
  SyncStore store;
  SecretKey account_key;
  ChangeCallback on_change;
  std::shared_ptr<Shared> shared;
  asio::any_io_executor runtime;
  std::optional<asio::any_io_executor> blocking;
  Timings timings;
};

// Ends at the first of: a wake notice, the idle timer, a non-empty outbox (counted every
// pending interval, the first count one interval after the wait begins; failed counts are
// ignored), or cancellation.
asio::awaitable<void> idle_wait(const RunState& st) {
  const auto deadline = std::chrono::steady_clock::now() + st.timings.idle_timer;
  for (;;) {  // bounded by the deadline
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto step = std::min(st.timings.pending_interval, left);
    if (co_await st.shared->wake.wait_for(step)) co_return;
    if (is_cancelled(co_await asio::this_coro::cancellation_state) || step == left) co_return;
    auto n = co_await qor_shared::run_blocking(st.blocking, [&st] { return st.store.pending_count(); });
    if (n && *n > 0) co_return;
  }
}

asio::awaitable<void> backoff_wait(const RunState& st, std::chrono::milliseconds delay) {
  co_await st.shared->wake.wait_for(delay);
}

void record_success(Shared& shared, const SyncOutcome& outcome) {
  shared.cursor.store(outcome.cursor);
  shared.online.store(true);
  std::lock_guard lock(shared.status_mutex);
  shared.status.last_sync_at = rfc3339_local(std::chrono::system_clock::now());
  if (!outcome.rejected.empty()) {
    shared.status.last_error =
        std::to_string(outcome.rejected.size()) + " note(s) are too large to sync and stay on this device only";
  } else if (outcome.failed > 0) {
    shared.status.last_error = std::to_string(outcome.failed) + " change(s) from the server could not be decrypted";
  } else if (outcome.cut_short) {
    shared.status.last_error = "Sync paused: " + *outcome.cut_short;
  } else {
    shared.status.last_error.reset();
  }
}

void log_outcome(const SyncOutcome& o) {
  if (o.pushed + o.pulled == 0) return;
  base::log::info(kLogTarget, "[SYNC] pushed=" + std::to_string(o.pushed) + " stale=" + std::to_string(o.stale) +
                                  " pulled=" + std::to_string(o.pulled) + " applied=" + std::to_string(o.applied) +
                                  " failed=" + std::to_string(o.failed) + " cursor=" + std::to_string(o.cursor));
}

void record_failure(Shared& shared, const SyncError& error, std::chrono::milliseconds delay) {
  base::log::warn(kLogTarget, "[SYNC] Sync failed (retry in " + whole_seconds(delay) + "): " + error.display());
  if (counts_offline(error)) shared.online.store(false);
  std::lock_guard lock(shared.status_mutex);
  // The log above keeps the server's text; the panel shows our sentence.
  shared.status.last_error = error.summary();
}

void record_signed_out(Shared& shared) {
  base::log::warn(kLogTarget, "[SYNC] Device token rejected (401); stopping sync");
  shared.online.store(false);
  std::lock_guard lock(shared.status_mutex);
  shared.status.signed_out = true;
  shared.status.last_error = SyncError::unauthorized().display();
}

asio::awaitable<void> run_loop(std::unique_ptr<RunState> st, std::shared_ptr<TaskControl> self) {
  auto stored = co_await qor_shared::run_blocking(st->blocking, [&st] { return st->store.get_cursor(); });
  st->shared->cursor.store(stored ? *stored : 0);

  AbortOnDrop live;
  live.task = start_task(st->runtime, [client = st->client, shared = st->shared, timings = st->timings](
                                          std::shared_ptr<TaskControl>) { return live_loop(client, shared, timings); });
  {
    std::lock_guard lock(self->child_mutex);
    self->child = live.task;
  }

  auto delay = st->timings.backoff_start;
  // One pass after the other until a 401 or an abort; every wait is bounded by its timer.
  while (!self->abort_requested) {
    qor_shared::sync_client::PassContext context{st->blocking, st->timings.pass_limits};
    auto outcome = co_await st->client.sync_once(st->store, st->account_key, context);
    if (self->abort_requested || is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (outcome) {
      delay = st->timings.backoff_start;
      record_success(*st->shared, *outcome);
      log_outcome(*outcome);
      if (outcome->applied > 0 && st->on_change) st->on_change(*outcome);
      if (outcome->cut_short) {
        // Work is left: a short pause, so a server that never runs dry cannot keep one pass going.
        co_await backoff_wait(*st, st->timings.backoff_start);
      } else {
        co_await idle_wait(*st);
      }
      co_await sleep_for(st->timings.settle);
    } else if (outcome.error().is(SyncError::Kind::Unauthorized)) {
      record_signed_out(*st->shared);
      st->account_key.wipe();
      co_return;  // the guard ends the live channel; the frame drops client and store
    } else {
      record_failure(*st->shared, outcome.error(), delay);
      co_await backoff_wait(*st, delay);
      delay = next_delay(delay, st->timings.backoff_max);
    }
  }
}

}  // namespace

// --- handle -----------------------------------------------------------------------------------

struct EngineHandle::Task {
  std::shared_ptr<TaskControl> control;
};

EngineHandle::EngineHandle(std::shared_ptr<Shared> shared, std::shared_ptr<Task> task)
    : shared_(std::move(shared)), task_(std::move(task)) {}
EngineHandle::EngineHandle(EngineHandle&&) noexcept = default;
EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  if (this != &other) {
    if (task_) task_->control->abort();
    shared_ = std::move(other.shared_);
    task_ = std::move(other.task_);
  }
  return *this;
}
EngineHandle::~EngineHandle() {
  if (task_) task_->control->abort();
}

bool EngineHandle::finished() const { return !task_ || task_->control->finished; }

asio::awaitable<void> EngineHandle::stop() {
  if (!task_) co_return;
  auto control = task_->control;
  control->abort();
  co_await control->wait_done();
  std::shared_ptr<TaskControl> child;
  {
    std::lock_guard lock(control->child_mutex);
    child = control->child;
  }
  if (child) {
    child->abort();
    co_await child->wait_done();
  }
}

EngineHandle spawn(SyncClient client, SyncStore store, SecretKey account_key, ChangeCallback on_change,
                   asio::any_io_executor runtime, std::optional<asio::any_io_executor> blocking, Timings timings) {
  auto shared = std::make_shared<Shared>(runtime);
  auto st = std::make_unique<RunState>(RunState{std::move(client), std::move(store), std::move(account_key),
                                                std::move(on_change), shared, runtime, std::move(blocking), timings});
  auto holder = std::make_shared<std::unique_ptr<RunState>>(std::move(st));
  auto control = start_task(
      runtime, [holder](std::shared_ptr<TaskControl> self) { return run_loop(std::move(*holder), std::move(self)); });
  return EngineHandle(std::move(shared), std::make_shared<EngineHandle::Task>(EngineHandle::Task{std::move(control)}));
}

// --- live channel -----------------------------------------------------------------------------

asio::awaitable<void> live_loop(SyncClient client, std::shared_ptr<Shared> shared, Timings timings) {
  auto delay = timings.live_backoff_start;
  // Connect, read, back off, again: until a 401 or an abort. Each connection is bounded by the
  // connect limit and the per-message idle limit; each wait by its delay.
  for (;;) {
    bool got_frame = false;
    auto result = co_await client.live([&](const qor_shared::sync_client::LiveFrame& frame) {
      got_frame = true;
      shared->online.store(true);
      if (frame.cursor > shared->cursor.load()) shared->wake.notify();
    });
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (got_frame) delay = timings.live_backoff_start;
    if (result) {
      base::log::info(kLogTarget, "[SYNC] Live connection closed by server");
    } else if (result.error().is(SyncError::Kind::Unauthorized)) {
      shared->wake.notify();
      co_return;
    } else {
      base::log::debug(kLogTarget, "[SYNC] Live connection error (retry in " + whole_seconds(delay) +
                                       "): " + result.error().display());
    }
    co_await sleep_for(delay);
    delay = next_delay(delay, timings.live_backoff_max);
  }
}

// --- texts ------------------------------------------------------------------------------------

std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::milliseconds max) {
  return std::min(delay * 2, max);
}

std::string whole_seconds(std::chrono::milliseconds delay) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s";
}

std::string rfc3339_local(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  tzset();  // follow the system's zone as it is now
  localtime_r(&t, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (nanos != 0) {
    char frac[24];  // room for any long long, though nanos has nine digits
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string digits = frac;
    if (nanos % 1'000'000 == 0) {
      digits.resize(3);
    } else if (nanos % 1'000 == 0) {
      digits.resize(6);
    }
    out += "." + digits;
  }
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

}  // namespace app_lib::sync::engine
