// Fan-out of "new records" notices to the open live channels of each account.
//
// A channel registers itself with its account and device; a device holds at most a set number
// of channels, and registering one more closes its oldest (a device that reconnects before the
// server noticed its old connection gone keeps working). `publish` hands the account's newest
// cursor to each of that account's channels, `close_device` ends the channels of a revoked
// device, `close_all` ends every channel at shutdown. Listeners are held weakly, so a channel
// that ends without unregistering is simply skipped. Thread-safe; listeners are called without
// the hub's lock held and must not block.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sync_server {

class LiveListener {
 public:
  virtual ~LiveListener() = default;
  virtual void notify(std::int64_t cursor) = 0;
  virtual void close() = 0;
};

class LiveHub {
 public:
  void add(const std::string& account_id, const std::string& device_id, std::weak_ptr<LiveListener> listener,
           std::size_t max_per_device);
  void remove(const std::string& account_id, const LiveListener* listener);
  void publish(const std::string& account_id, std::int64_t cursor);
  void close_device(const std::string& device_id);
  void close_all();
  std::size_t open_channels();

 private:
  struct Entry {
    std::string device_id;
    std::weak_ptr<LiveListener> listener;
    const LiveListener* key;
  };
  std::vector<std::shared_ptr<LiveListener>> matching(const std::string* account_id, const std::string* device_id);

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Entry>> by_account_;
};

}  // namespace sync_server
