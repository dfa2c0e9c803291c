// Leveled logging with a target per record (the emitting module, e.g. "app_lib::sync::manager").
//
// Records below the threshold (warning by default) are produced but not written; records whose
// target starts with a dropped prefix (the database pool's own module) are never written.
// Tests can observe every record, whatever its level, through `set_observer`. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

void write(Level level, std::string_view target, std::string_view message);

inline void trace(std::string_view target, std::string_view message) { write(Level::trace, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }

// Sets the lowest level that is written, and target prefixes whose records are dropped.
void configure(Level threshold, std::vector<std::string> dropped_target_prefixes);

// Every record (before threshold and filter) is passed to the observer; empty to remove.
void set_observer(std::function<void(const Record&)> observer);

}  // namespace base::log
