// Bytes of request bodies the server holds in memory at once, in all and per account: a body is
// read only once its size (its Content-Length, or the route's limit when it declares none) fits
// both, so no number of slow or concurrent uploads can take more memory than these bounds.
//
// `take` answers a hold that gives its bytes back when it ends. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sync_server {

class BodyBudget {
 public:
  enum class Outcome { granted, account_full, server_full };

  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    ~Hold() { give_back(); }
    void give_back();

   private:
    friend class BodyBudget;
    BodyBudget* budget_ = nullptr;
    std::string account_;
    std::size_t bytes_ = 0;
  };

  BodyBudget(std::size_t max_total, std::size_t max_per_account)
      : max_total_(max_total), max_per_account_(max_per_account) {}

  // An empty account counts toward the total only (bodies of requests without a token).
  Outcome take(const std::string& account_id, std::size_t bytes, Hold& hold);

  std::size_t held();

 private:
  void give_back(const std::string& account_id, std::size_t bytes);

  const std::size_t max_total_;
  const std::size_t max_per_account_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> per_account_;
};

}  // namespace sync_server
