// Caps open connections: in all, per client key (client_address.h) and per account.
//
// `admit` gives a slot, or nothing when the client's address already holds its share. When all
// slots are taken, one connection is shut down to make room: the one that has waited longest
// among those that may go, which are the idle ones (waiting for a head, reading a body that
// needs no token, lingering after a refusal) at once, and the ones waiting on their client in
// the middle of a device request (for its body, or for the answer to be read) once they have
// waited `grace`. If none may go, the new one is refused. So slow or idle connections cannot
// keep an honest device out, whatever their number or their accounts.
//
// A slot holds one account at a time, taken once its token is checked; an account holds at
// most `max_per_account` slots, so one account cannot take every slot the grace leaves it.
//
// Eviction shuts the socket down by its descriptor from any thread; the connection's reads then
// end. A slot must be released (`release`, or its destruction) before the socket is closed, so
// that a descriptor number taken over by a newer socket is never touched. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sync_server {

class ConnectionGate;

// What a connection is doing, for the gate's choice of whom to close when full.
enum class SlotState {
  working,  // the server's own work (a store call, a live channel): never closed
  idle,     // nothing under way that the server started: the first to go
  waiting,  // a device request waiting on its client: may go once it has waited the grace
};

class ConnectionSlot {
 public:
  using Clock = std::chrono::steady_clock;

  ~ConnectionSlot() { release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  void set_state(SlotState state, Clock::time_point now = Clock::now());

  // Takes a place of the account for this slot (giving back the one it held); false when the
  // account holds its share already.
  bool hold_account(const std::string& account_id);
  void drop_account();

  void release();

 private:
  friend class ConnectionGate;
  ConnectionSlot(ConnectionGate& gate, std::string key, int fd) : gate_(gate), key_(std::move(key)), fd_(fd) {}
  void drop_account_locked();
  void leave_list_locked();

  ConnectionGate& gate_;
  const std::string key_;
  const int fd_;
  bool released_ = false;
  SlotState state_ = SlotState::working;
  Clock::time_point since_;
  std::string account_;                            // empty: none held
  std::list<ConnectionSlot*>::iterator position_;  // in the gate's list of its state
};

class ConnectionGate {
 public:
  using Clock = ConnectionSlot::Clock;

  ConnectionGate(std::size_t max_total, std::size_t max_per_key, std::size_t max_per_account = SIZE_MAX,
                 Clock::duration grace = Clock::duration::max())
      : max_total_(max_total), max_per_key_(max_per_key), max_per_account_(max_per_account), grace_(grace) {}

  // `exempt` connections (from a trusted proxy) count toward the total only.
  std::unique_ptr<ConnectionSlot> admit(const std::string& key, bool exempt, int fd,
                                        Clock::time_point now = Clock::now());

  std::size_t open();
  std::size_t max_total() const { return max_total_; }

 private:
  friend class ConnectionSlot;

  // The slot to close for a newcomer, or null.
  ConnectionSlot* choose_victim(Clock::time_point now);

  const std::size_t max_total_;
  const std::size_t max_per_key_;
  const std::size_t max_per_account_;
  const Clock::duration grace_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> per_key_;
  std::unordered_map<std::string, std::size_t> per_account_;
  // Oldest first: a slot joins the back when it enters the state.
  std::list<ConnectionSlot*> idle_;
  std::list<ConnectionSlot*> waiting_;
};

}  // namespace sync_server
