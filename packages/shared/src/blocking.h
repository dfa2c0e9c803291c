// Runs a blocking call (SQLite statements) from a coroutine: on the given executor, typically
// the runtime's pool for blocking work, or in place when there is none. The coroutine resumes
// on its own executor with the call's result.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace qor_shared {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const std::optional<boost::asio::any_io_executor>& on,
                                                              F f) {
  using R = std::invoke_result_t<F&>;
  if (!on) co_return f();
  // The call cannot be cancelled, so the caller's cancellation is not passed in: Asio's
  // forwarding of it can reach the inner coroutine after that has ended.
  co_return co_await boost::asio::co_spawn(
      *on, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace qor_shared
