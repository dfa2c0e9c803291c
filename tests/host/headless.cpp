/*
 * Starts the assembled application behind a backend that has no window, and drives its main loop
 * on a thread the Host owns. Requests are posted to that loop and handed to the bridge. Events,
 * and answers to requests sent without a sink, come back through `deliver`, which records them
 * under one mutex, wakes the waiters and then calls the observer. `call` and `wait_for_event`
 * sleep until those records hold what they need.
 */
#include "tests/host/headless.h"

#include <boost/asio/post.hpp>

#include "app/assembly.h"
#include "tests/host/vault_injection.h"

namespace test_host {
namespace {

class HeadlessBackend final : public shell::Backend {
 public:
  HeadlessBackend(boost::asio::io_context& loop, std::atomic<bool>& ended, std::function<void(std::string)> deliver)
      : loop_(loop), ended_(ended), deliver_(std::move(deliver)) {}

  base::Status emit(std::string_view event, const shell::Json& payload) override {
    deliver_(shell::Bridge::event_message(event, payload));
    return {};
  }
  base::Status run_on_main_thread(std::function<void()> job) override {
    // Once the loop has ended nothing would execute a posted job, so the caller gets an error
    // instead of silence.
    if (ended_) return base::fail("the event loop has ended");
    boost::asio::post(loop_, std::move(job));
    return {};
  }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  void exit(int) override { loop_.stop(); }
  base::Result<int> run(shell::App&, shell::Bridge&, std::function<base::Status()>) override { return 0; }

 private:
  boost::asio::io_context& loop_;
  std::atomic<bool>& ended_;
  std::function<void(std::string)> deliver_;
};

}  // namespace

base::Result<std::unique_ptr<Host>> Host::start(Options options) {
  std::unique_ptr<Host> host(new Host());
  host->manager_ = options.sync_server_url.empty() ? app_lib::sync::SyncManager::create()
                                                   : app_lib::sync::SyncManager::create(options.sync_server_url);
  if (options.engine_timings) host->manager_->set_engine_timings(*options.engine_timings);
  auto builder = app_lib::assemble(host->manager_);
  builder.manage(options.vault ? options.vault : make_test_vault(AuthMode::deny).services);
  if (options.customize) options.customize(builder);
  auto context = shell::packaged_context();
  if (!context) return base::fail(context.error());
  if (!options.preload) context->services["sql"]["preload"] = shell::Json::array();
  if (options.edit_context) options.edit_context(*context);
  Host* raw = host.get();
  auto backend = std::make_unique<HeadlessBackend>(host->main_loop_, host->loop_ended_,
                                                   [raw](std::string line) { raw->deliver(std::move(line)); });
  auto running = builder.start(std::move(*context), std::move(backend), options.data_dir);
  if (!running) return base::fail(running.error());
  host->running_ = *running;
  // Without the work guard `run` would return as soon as the queue was empty, and later requests
  // would never be handled.
  host->work_.emplace(host->main_loop_.get_executor());
  // The setup hook runs on the main thread once the loop is up, as in the window backend.
  boost::asio::post(host->main_loop_, [raw] {
    if (raw->running_->setup) {
      if (auto st = raw->running_->setup(raw->running_->app); !st) {
        // `start` does not wait for this hook and may already have returned, so the error ends the
        // process instead.
        std::fprintf(stderr, "setup hook failed: %s\n", st.error().full().c_str());
        std::exit(1);
      }
    }
  });
  host->main_thread_ = std::thread([raw] {
    raw->main_loop_.run();
    raw->loop_ended_ = true;
  });
  return host;
}

Host::~Host() {
  work_.reset();
  main_loop_.stop();
  if (main_thread_.joinable()) main_thread_.join();
  // Released after the join, so no job on the loop still uses it, and explicitly here because the
  // mutex, records and observer are declared later and would otherwise be destroyed first.
  running_.reset();
}

void Host::deliver(std::string line) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mutex_);
    shell::Json parsed = shell::Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("event")) {
      events_.push_back(parsed["payload"]);
      event_lines_.push_back(line);
    } else if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer()) {
      answers_[parsed["id"].get<std::int64_t>()] = parsed;
    }
    // Copied in the same locked section that stores the event: an observer being installed with
    // past events gets this line by replay or directly, never both.
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(line);
}

void Host::send(const std::string& message) {
  send(message, [this](std::string line) { deliver(std::move(line)); });
}

void Host::send(const std::string& message, shell::PageSink sink) {
  boost::asio::post(main_loop_, [this, message, sink = std::move(sink)] {
    running_->bridge->handle(message, "main", sink);
  });
}

// Must not be called on the main loop's thread: the request is queued there, so blocking that
// thread leaves it unhandled until the time-out.
std::optional<shell::Json> Host::call(const std::string& cmd, const shell::Json& args,
                                      std::chrono::milliseconds timeout) {
  std::int64_t id = next_id_++;
  shell::Json msg;
  msg["id"] = id;
  msg["cmd"] = cmd;
  msg["args"] = args;
  send(msg.dump());
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0; })) return std::nullopt;
  auto answer = answers_[id];
  answers_.erase(id);
  return answer;
}

std::vector<shell::Json> Host::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool Host::wait_for_event(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Events are never removed, so one that came before the call counts, and a second wait for the
  // same type returns at once.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.is_object() && e.value("type", "") == type) return true;
    }
    return false;
  });
}

void Host::set_line_observer(std::function<void(const std::string&)> observer, bool with_past_events) {
  // The replay runs with the lock held, so the observer must not call `events`, `call` or another
  // method that takes this mutex.
  std::lock_guard lock(mutex_);
  // The start-up task runs from `start` on, so its first events may come before any observer:
  // they are handed over first, in order, before a later line can reach it.
  if (with_past_events) {
    for (const auto& line : event_lines_) observer(line);
  }
  observer_ = std::move(observer);
}

}  // namespace test_host
