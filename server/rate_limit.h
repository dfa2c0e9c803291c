// Counts attempts per client address in a sliding window. Pairing claims and recovery attempts
// share one limiter, so guessing codes is slow whichever way it is tried. Thread-safe; the
// table is bounded (addresses whose window has passed are swept; when it is full of live
// entries, new addresses are refused rather than letting it grow).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sync_server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(int limit, std::chrono::seconds window, std::size_t max_addresses = 100000)
      : limit_(limit), window_(window), max_addresses_(max_addresses) {}

  // Records one attempt from `address`; false when it is over the limit (nothing recorded).
  bool allow(const std::string& address, Clock::time_point now = Clock::now());

 private:
  void sweep(Clock::time_point now);

  const int limit_;
  const std::chrono::seconds window_;
  const std::size_t max_addresses_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> attempts_;
};

}  // namespace sync_server
