/*
 * Hands out connection slots under one mutex that guards the gate's counts and lists and the
 * changing fields of its slots; the `_locked` functions and `choose_victim` expect the caller to
 * hold it. A slot moves itself between the idle and waiting lists as its state changes, and
 * `admit` evicts from their fronts when the gate is full. `release` undoes what `admit` and
 * `hold_account` counted, and does so once.
 */
#include "connection_gate.h"

#include <sys/socket.h>

namespace sync_server {

std::unique_ptr<ConnectionSlot> ConnectionGate::admit(const std::string& key, bool exempt, int fd,
                                                      Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::size_t* count = nullptr;
  if (!exempt) {
    count = &per_key_[key];
    if (*count >= max_per_key_) return nullptr;
  }
  if (open_ >= max_total_) {
    ConnectionSlot* victim = choose_victim(now);
    if (!victim) {
      // The lookup above may have just created this entry; removing it at zero keeps refused keys
      // from piling up in the map.
      if (count && *count == 0) per_key_.erase(key);
      return nullptr;
    }
    // The evicted connection gives its slot back once its reads have ended; until then it may
    // not be chosen again.
    victim->leave_list_locked();
    victim->state_ = SlotState::working;
    ::shutdown(victim->fd_, SHUT_RDWR);
  }
  // An evicted slot still counts, so `open_` can stand above the limit until that slot is
  // released.
  ++open_;
  if (count) ++*count;
  return std::unique_ptr<ConnectionSlot>(new ConnectionSlot(*this, exempt ? std::string() : key, fd));
}

ConnectionSlot* ConnectionGate::choose_victim(Clock::time_point now) {
  ConnectionSlot* idle = idle_.empty() ? nullptr : idle_.front();
  ConnectionSlot* waiting = nullptr;
  if (!waiting_.empty() && now - waiting_.front()->since_ >= grace_) waiting = waiting_.front();
  if (!idle) return waiting;
  if (!waiting) return idle;
  return waiting->since_ < idle->since_ ? waiting : idle;
}

std::size_t ConnectionGate::open() {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionSlot::leave_list_locked() {
  if (state_ == SlotState::idle) gate_.idle_.erase(position_);
  if (state_ == SlotState::waiting) gate_.waiting_.erase(position_);
}

void ConnectionSlot::set_state(SlotState state, Clock::time_point now) {
  std::lock_guard lock(gate_.mutex_);
  // Setting the same state again changes nothing, so it does not restart the wait.
  if (released_ || state == state_) return;
  leave_list_locked();
  state_ = state;
  since_ = now;
  if (state == SlotState::idle) position_ = gate_.idle_.insert(gate_.idle_.end(), this);
  if (state == SlotState::waiting) position_ = gate_.waiting_.insert(gate_.waiting_.end(), this);
}

bool ConnectionSlot::hold_account(const std::string& account_id) {
  std::lock_guard lock(gate_.mutex_);
  if (released_) return false;
  if (account_ == account_id) return true;
  // The old place is given up before the new one is sought, so a refusal leaves the slot with no
  // account.
  drop_account_locked();
  auto& count = gate_.per_account_[account_id];
  if (count >= gate_.max_per_account_) return false;
  ++count;
  account_ = account_id;
  return true;
}

void ConnectionSlot::drop_account() {
  std::lock_guard lock(gate_.mutex_);
  drop_account_locked();
}

void ConnectionSlot::drop_account_locked() {
  if (account_.empty()) return;
  auto it = gate_.per_account_.find(account_);
  if (it != gate_.per_account_.end() && --it->second == 0) gate_.per_account_.erase(it);
  account_.clear();
}

void ConnectionSlot::release() {
  std::lock_guard lock(gate_.mutex_);
  if (released_) return;
  released_ = true;
  leave_list_locked();
  state_ = SlotState::working;
  drop_account_locked();
  --gate_.open_;
  // `admit` gives exempt slots an empty key, having counted them in the total only.
  if (!key_.empty()) {
    auto it = gate_.per_key_.find(key_);
    if (it != gate_.per_key_.end() && --it->second == 0) gate_.per_key_.erase(it);
  }
}

}  // namespace sync_server
