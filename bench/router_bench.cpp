// The cost of the command router: 10,000 trivial commands answered through `command_router`
// with the headless app, against calling their bodies directly. Prints the ratios.
//
//   vault_status  runs inline: router and body on the calling thread
//   update_titlebar_color  runs as a task on the async runtime (no window here, so the body only
//                          answers): the time until every answer is in
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "lib/commands.h"
#include "lib/router.h"
#include "tests/host/headless.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCommands = 10'000;

struct Counter {
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++answered;
    done.notify_all();
  }
  bool wait(int n) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(120), [&] { return answered >= n; });
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every command through the router; answers counted by the reply channel.
double through_router(shell::App& app, const char* name, const shell::Json& args) {
  Counter counter;
  auto handle = app.shared_from_this();
  auto start = Clock::now();
  for (int i = 0; i < kCommands; ++i) {
    shell::CommandRequest request{name, args,
                                  shell::Reply([&counter](bool, shell::Json) { counter.add(); }), handle, "main"};
    app_lib::command_router(request);
  }
  if (!counter.wait(kCommands)) std::fprintf(stderr, "%s: answers missing\n", name);
  return seconds_since(start);
}

template <class Body>
double direct(Body body) {
  auto start = Clock::now();
  volatile std::size_t ok = 0;  // keeps the calls from being optimised away
  for (int i = 0; i < kCommands; ++i) ok = ok + (body().has_value() ? 1 : 0);
  return seconds_since(start);
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("morvik-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    test_host::Options options;
    options.data_dir = dir;
    auto host = test_host::Host::start(options);
    if (!host) {
      std::fprintf(stderr, "host failed to start: %s\n", host.error().full().c_str());
      return 1;
    }
    // Let the start-up task finish so that it does not compete with the measurement.
    (*host)->wait_for_event("startupSyncCompleted", std::chrono::seconds(30));
    auto& app = (*host)->app();
    app_lib::CommandContext ctx{app.shared_from_this(), app.state<app_lib::AppState>()};

    struct Case {
      const char* name;
      shell::Json args;
      app_lib::CommandResult (*body)(const app_lib::CommandContext&);
    };
    auto titlebar = [](const app_lib::CommandContext& ctx) { return app_lib::commands::update_titlebar_color(ctx, true); };
    for (const Case& c : {Case{"vault_status", shell::Json::object(), app_lib::commands::vault_status},
                          Case{"update_titlebar_color", shell::Json{{"isDark", true}}, +titlebar}}) {
      through_router(app, c.name, c.args);  // warm-up
      double routed = through_router(app, c.name, c.args);
      double plain = direct([&] { return c.body(ctx); });
      std::printf("%-21s %d commands: router %.3f ms, body %.3f ms, ratio %.2f\n", c.name, kCommands,
                  routed * 1e3, plain * 1e3, plain > 0 ? routed / plain : 0.0);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
