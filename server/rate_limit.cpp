/*
 * Keeps a token bucket per key in a hash map beside a list of the same keys in order of last use;
 * each entry holds its place in the list, and both change together under one mutex.
 */
#include "rate_limit.h"

#include <algorithm>

namespace sync_server {

RateLimiter::RateLimiter(int limit, std::chrono::seconds window, std::size_t max_keys)
    : limit_(std::max(1, limit)), window_(window), max_keys_(std::max<std::size_t>(1, max_keys)) {}

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    while (entries_.size() >= max_keys_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    it = entries_.emplace(key, Entry{limit_, now, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, it->second.order);
  }
  Entry& e = it->second;
  // With a limit of 20 per 60 s, 15 s give back 15 / 60 * 20 = 5 attempts. A now earlier than
  // e.last gives none.
  const double refill = std::chrono::duration<double>(now - e.last) / window_ * limit_;
  e.tokens = std::min(limit_, e.tokens + std::max(0.0, refill));
  e.last = std::max(e.last, now);
  if (e.tokens < 1) return false;
  e.tokens -= 1;
  return true;
}

void RateLimiter::sweep(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (now - it->second.last < window_) break;
    entries_.erase(it);
    order_.pop_front();
  }
}

std::size_t RateLimiter::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace sync_server
