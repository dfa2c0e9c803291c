#include "rate_limit.h"

namespace sync_server {

bool RateLimiter::allow(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(address);
  if (it == attempts_.end()) {
    if (attempts_.size() >= max_addresses_) sweep(now);
    if (attempts_.size() >= max_addresses_) return false;
    it = attempts_.emplace(address, std::deque<Clock::time_point>()).first;
  }
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (static_cast<int>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

void RateLimiter::sweep(Clock::time_point now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (it->second.empty() || now - it->second.back() >= window_) {
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sync_server
