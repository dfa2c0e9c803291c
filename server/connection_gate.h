// Caps open connections: in all, and per client key (client_address.h).
//
// `admit` gives a slot, or nothing when the client's address already holds its share. When all
// slots are taken, the connection that has waited longest in an evictable state (no request
// under way: waiting for a head, reading a body that needs no token, lingering after a
// refusal) is shut down to make room; if none is evictable the new one is refused. So slow
// or idle connections cannot keep an honest device out, whatever their number.
//
// Eviction shuts the socket down by its descriptor from any thread; the connection's reads then
// end. A slot must be released (`release`, or its destruction) before the socket is closed, so
// that a descriptor number taken over by a newer socket is never touched. Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sync_server {

class ConnectionGate;

class ConnectionSlot {
 public:
  ~ConnectionSlot() { release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // Evictable slots are the first to go when the gate is full.
  void set_evictable(bool evictable);
  void release();

 private:
  friend class ConnectionGate;
  ConnectionSlot(ConnectionGate& gate, std::string key, int fd) : gate_(gate), key_(std::move(key)), fd_(fd) {}

  ConnectionGate& gate_;
  const std::string key_;
  const int fd_;
  bool released_ = false;
  bool evictable_ = false;
  std::list<ConnectionSlot*>::iterator position_;  // in the gate's evictable list
};

class ConnectionGate {
 public:
  ConnectionGate(std::size_t max_total, std::size_t max_per_key) : max_total_(max_total), max_per_key_(max_per_key) {}

  // `exempt` connections (from a trusted proxy) count toward the total only.
  std::unique_ptr<ConnectionSlot> admit(const std::string& key, bool exempt, int fd);

  std::size_t open();
  std::size_t max_total() const { return max_total_; }

 private:
  friend class ConnectionSlot;

  const std::size_t max_total_;
  const std::size_t max_per_key_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> per_key_;
  std::list<ConnectionSlot*> evictable_;  // oldest first
};

}  // namespace sync_server
