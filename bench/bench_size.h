// How large a benchmark runs. Under the test runner (MORVIK_BENCH_SMOKE set) each runs at a
// twentieth of its size, which shows only that it still runs and prints its figure; the figures
// themselves come from running the benchmark by hand, alone.
#pragma once

#include <chrono>
#include <cstdlib>

namespace bench {

inline bool smoke_run() { return std::getenv("MORVIK_BENCH_SMOKE") != nullptr; }

inline int sized(int full) { return smoke_run() ? (full / 20 > 1 ? full / 20 : 1) : full; }

inline std::chrono::milliseconds sized(std::chrono::milliseconds full) {
  return smoke_run() ? full / 20 : full;
}

}  // namespace bench
