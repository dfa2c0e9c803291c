// An asynchronous mutex for Asio coroutines: `co_await m.lock()` suspends the coroutine (no
// thread blocks) until the mutex is free; the returned guard unlocks when destroyed. Fair in
// the order waiters arrive. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace base {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) m_->release();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : tokens_(executor, 1) {
    tokens_.try_send(boost::system::error_code{});
  }

  boost::asio::awaitable<Guard> lock() {
    co_await tokens_.async_receive(boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the mutex when it is free; an empty guard otherwise.
  bool try_lock_into(Guard& guard) {
    bool got = false;
    tokens_.try_receive([&](boost::system::error_code) { got = true; });
    if (got) guard = Guard(this);
    return got;
  }

 private:
  void release() { tokens_.try_send(boost::system::error_code{}); }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens_;
};

}  // namespace base
