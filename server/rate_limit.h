// Counts attempts per client key (client_address.h): `limit` attempts per `window`, refilled
// evenly over the window (a token bucket), so a client that waits gets its attempts back.
//
// The table is bounded: when it holds `max_keys` keys, the least recently seen one is forgotten
// to make room (a flood of new addresses cannot lock anybody out), and `sweep`, which the
// server runs on a timer, drops the keys whose bucket is full again. Both cost time in the
// number of keys removed only. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sync_server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(int limit, std::chrono::seconds window, std::size_t max_keys);

  // Records one attempt under `key`; false when none is left (nothing recorded).
  bool allow(const std::string& key, Clock::time_point now = Clock::now());

  // Forgets keys not seen for a whole window.
  void sweep(Clock::time_point now = Clock::now());

  std::size_t size();

 private:
  struct Entry {
    double tokens = 0;
    Clock::time_point last;
    std::list<std::string>::iterator order;
  };

  const double limit_;
  const std::chrono::duration<double> window_;
  const std::size_t max_keys_;
  std::mutex mutex_;
  std::list<std::string> order_;  // least recently seen first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace sync_server
