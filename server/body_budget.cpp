/*
 * Counts the bytes reserved for request bodies against a total and a per-account bound under one
 * mutex, each grant being recorded in a `Hold` that later subtracts exactly what it added.
 */
#include "body_budget.h"

namespace sync_server {

BodyBudget::Outcome BodyBudget::take(const std::string& account_id, std::size_t bytes, Hold& hold) {
  // Must come before the lock: a hold that already has bytes here locks the same non-recursive
  // mutex to return them.
  hold.give_back();
  std::lock_guard lock(mutex_);
  if (!account_id.empty()) {
    auto it = per_account_.find(account_id);
    const std::size_t mine = it == per_account_.end() ? 0 : it->second;
    // Cannot wrap, as no grant lifts a count above its bound: of 100 with 70 held, 30 fits and 31
    // does not.
    if (bytes > max_per_account_ - mine) return Outcome::account_full;
  }
  if (bytes > max_total_ - total_) return Outcome::server_full;
  total_ += bytes;
  if (!account_id.empty()) per_account_[account_id] += bytes;
  hold.budget_ = this;
  hold.account_ = account_id;
  hold.bytes_ = bytes;
  return Outcome::granted;
}

std::size_t BodyBudget::held() {
  std::lock_guard lock(mutex_);
  return total_;
}

void BodyBudget::give_back(const std::string& account_id, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  total_ -= bytes;
  if (account_id.empty()) return;
  auto it = per_account_.find(account_id);
  if (it != per_account_.end() && (it->second -= bytes) == 0) per_account_.erase(it);
}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this == &other) return *this;
  give_back();
  budget_ = other.budget_;
  account_ = std::move(other.account_);
  bytes_ = other.bytes_;
  other.budget_ = nullptr;
  other.bytes_ = 0;
  return *this;
}

void BodyBudget::Hold::give_back() {
  if (!budget_) return;
  budget_->give_back(account_, bytes_);
  budget_ = nullptr;
  bytes_ = 0;
  account_.clear();
}

}  // namespace sync_server
