// Shared pieces of the benchmarks: a headless host over a temporary folder, a way to run one
// command through the router and wait for its answer, and a median timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "bench/bench_size.h"

#include "app/router.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"

namespace bench {

using Clock = std::chrono::steady_clock;

using test_support::TempDir;

inline std::unique_ptr<test_host::Host> start_host(const std::filesystem::path& dir) {
  auto host = test_host::Host::start({dir});
  if (!host || !(*host)->wait_for_event("startupSyncCompleted")) {
    std::fprintf(stderr, "the host did not start\n");
    std::exit(1);
  }
  return std::move(*host);
}

// Runs one command through the router, as the bridge hands it over, and waits for the answer;
// an answer written as text comes to `text` when given (and is not read), else as its value.
inline shell::Json route(test_host::Host& host, const std::string& name, shell::Json args,
                         std::string* text = nullptr) {
  std::promise<std::pair<bool, shell::Json>> answered;
  auto future = answered.get_future();
  shell::Reply::TextSink text_sink = nullptr;
  if (text) {
    text_sink = [&](shell::JsonText answer) {
      *text = std::move(answer.text);
      answered.set_value({true, nullptr});
    };
  }
  shell::CommandRequest request{name, std::move(args),
                                shell::Reply(
                                    [&](bool ok, shell::Json value) {
                                      answered.set_value({ok, std::move(value)});
                                    },
                                    text_sink),
                                host.app().shared_from_this()};
  if (!app_lib::command_router(request)) {
    std::fprintf(stderr, "unknown command %s\n", name.c_str());
    std::exit(1);
  }
  auto [ok, value] = future.get();
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(),
                 value.dump(-1, ' ', false, shell::Json::error_handler_t::replace).c_str());
    std::exit(1);
  }
  return value;
}

// The median of `runs` timings of `work`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The fastest run: on a shared machine the least disturbed one.
inline double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Prints both times, their ratio and the ratio it should stay at or under.
inline void report(const char* what, double ours_ms, double bare_ms, double goal) {
  std::printf("%-52s %10.3f ms  bare %10.3f ms  ratio %.2fx (goal: <= %gx)\n", what, ours_ms, bare_ms,
              ours_ms / bare_ms, goal);
}

}  // namespace bench
