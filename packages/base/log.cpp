/*
 * Filters log records and writes the ones that pass to a coloured stderr logger, after handing
 * each record to an observer if one is set. Settings, observer and logger share one state behind a
 * mutex. A write decides under the lock, then calls out after releasing it.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

namespace base::log {
namespace {

struct State {
  std::mutex mutex;
  Level threshold = Level::warn;
  std::vector<std::string> dropped;
  std::function<void(const Record&)> observer;
  std::shared_ptr<spdlog::logger> sink;
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

void configure(Level threshold, std::vector<std::string> dropped_target_prefixes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.threshold = threshold;
  s.dropped = std::move(dropped_target_prefixes);
}

void set_observer(std::function<void(const Record&)> observer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.observer = std::move(observer);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::function<void(const Record&)> observer;
  bool emit = false;
  {
    std::lock_guard lock(s.mutex);
    // Copied so that it runs unlocked: an observer that itself logs would otherwise deadlock on
    // this non-recursive mutex.
    observer = s.observer;
    emit = level >= s.threshold;
    for (const auto& prefix : s.dropped) {
      // Plain text comparison: "db" drops "db::pool" and "dbx" alike, and an empty prefix drops
      // everything.
      if (target.substr(0, prefix.size()) == prefix) emit = false;
    }
    if (emit && !s.sink) {
      s.sink = spdlog::stderr_color_mt("morvik");
      s.sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
      s.sink->set_level(spdlog::level::trace);
    }
  }
  if (observer) observer(Record{level, std::string(target), std::string(message)});
  // The sink can be used unlocked because it is created once and never replaced.
  if (emit) s.sink->log(to_spdlog(level), "[{}] {}", target, message);
}

}  // namespace base::log
