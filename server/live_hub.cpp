/*
 * Tracks live listeners by account through weak references, so registration never keeps one alive.
 * Lookups copy the matches into strong pointers under the mutex, and notify or close runs on them
 * only after it is released, so a listener can call back into the hub.
 */
#include "live_hub.h"

#include <algorithm>

namespace sync_server {

void LiveHub::add(const std::string& account_id, const std::string& device_id, std::weak_ptr<LiveListener> listener,
                  std::size_t max_per_device) {
  std::vector<std::shared_ptr<LiveListener>> surplus;
  {
    std::lock_guard lock(mutex_);
    // Kept only for comparison in `remove`, which can then find the entry even when the weak
    // pointer no longer locks.
    const LiveListener* key = listener.lock().get();
    auto& entries = by_account_[account_id];
    std::erase_if(entries, [](const Entry& e) { return e.listener.expired(); });
    entries.push_back({device_id, std::move(listener), key});
    // The new entry counts too: with a limit of 2 and two already held, held is 3 and the oldest
    // goes.
    std::size_t held = 0;
    for (const auto& e : entries) held += e.device_id == device_id;
    // Oldest first; a closed channel unregisters itself later.
    for (auto it = entries.begin(); held > max_per_device && it != entries.end();) {
      if (it->device_id != device_id) {
        ++it;
        continue;
      }
      if (auto l = it->listener.lock()) surplus.push_back(std::move(l));
      it = entries.erase(it);
      --held;
    }
  }
  for (auto& l : surplus) l->close();
}

void LiveHub::remove(const std::string& account_id, const LiveListener* listener) {
  std::lock_guard lock(mutex_);
  auto it = by_account_.find(account_id);
  if (it == by_account_.end()) return;
  // Expired entries of the account go as well, whichever listener was named.
  std::erase_if(it->second, [&](const Entry& e) { return e.key == listener || e.listener.expired(); });
  if (it->second.empty()) by_account_.erase(it);
}

std::vector<std::shared_ptr<LiveListener>> LiveHub::matching(const std::string* account_id,
                                                             const std::string* device_id) {
  std::vector<std::shared_ptr<LiveListener>> out;
  std::lock_guard lock(mutex_);
  auto collect = [&](const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
      if (device_id && e.device_id != *device_id) continue;
      if (auto l = e.listener.lock()) out.push_back(std::move(l));
    }
  };
  if (account_id) {
    auto it = by_account_.find(*account_id);
    if (it != by_account_.end()) collect(it->second);
  } else {
    // Without an account every entry is scanned, so `close_device` costs time proportional to all
    // registrations.
    for (const auto& [_, entries] : by_account_) collect(entries);
  }
  return out;
}

void LiveHub::publish(const std::string& account_id, std::int64_t cursor) {
  for (auto& l : matching(&account_id, nullptr)) l->notify(cursor);
}

void LiveHub::close_device(const std::string& device_id) {
  for (auto& l : matching(nullptr, &device_id)) l->close();
}

void LiveHub::close_all() {
  for (auto& l : matching(nullptr, nullptr)) l->close();
}

// Counts entries, including expired ones that no `add` or `remove` on their account has dropped
// yet.
std::size_t LiveHub::open_channels() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [_, entries] : by_account_) n += entries.size();
  return n;
}

}  // namespace sync_server
