#include "connection_gate.h"

#include <sys/socket.h>

namespace sync_server {

std::unique_ptr<ConnectionSlot> ConnectionGate::admit(const std::string& key, bool exempt, int fd) {
  std::lock_guard lock(mutex_);
  std::size_t* count = nullptr;
  if (!exempt) {
    count = &per_key_[key];
    if (*count >= max_per_key_) return nullptr;
  }
  if (open_ >= max_total_) {
    if (evictable_.empty()) {
      if (count && *count == 0) per_key_.erase(key);
      return nullptr;
    }
    // The evicted connection gives its slot back once its reads have ended.
    ConnectionSlot* oldest = evictable_.front();
    evictable_.pop_front();
    oldest->evictable_ = false;
    ::shutdown(oldest->fd_, SHUT_RDWR);
  }
  ++open_;
  if (count) ++*count;
  return std::unique_ptr<ConnectionSlot>(new ConnectionSlot(*this, exempt ? std::string() : key, fd));
}

std::size_t ConnectionGate::open() {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionSlot::set_evictable(bool evictable) {
  std::lock_guard lock(gate_.mutex_);
  if (released_ || evictable == evictable_) return;
  evictable_ = evictable;
  if (evictable) {
    position_ = gate_.evictable_.insert(gate_.evictable_.end(), this);
  } else {
    gate_.evictable_.erase(position_);
  }
}

void ConnectionSlot::release() {
  std::lock_guard lock(gate_.mutex_);
  if (released_) return;
  released_ = true;
  if (evictable_) gate_.evictable_.erase(position_);
  evictable_ = false;
  --gate_.open_;
  if (!key_.empty()) {
    auto it = gate_.per_key_.find(key_);
    if (it != gate_.per_key_.end() && --it->second == 0) gate_.per_key_.erase(it);
  }
}

}  // namespace sync_server
