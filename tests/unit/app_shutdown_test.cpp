// Ending the application while a task of the runtime waits on the blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "tests/host/headless.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;

// The coroutine's step onto the blocking pool is still queued there when the pools stop: the
// queued step holds the runtime's executor as outstanding work, so destroying it must not reach
// a runtime already gone (under the sanitizers a use after free, in a plain build a crash at exit).
TEST(AppShutdown, AStepQueuedOnTheBlockingPoolForARuntimeTaskIsDestroyedSafely) {
  test_support::TempDir dir;
  auto host = test_host::Host::start({dir.path()});
  ASSERT_TRUE(host) << host.error().full();
  auto& app = (*host)->app();
  auto blocking = app.blocking_pool();
  // Every thread of the blocking pool busy for a moment, so the step below stays queued until
  // the pools are stopped.
  std::atomic<int> busy{0};
  for (int i = 0; i < 16; ++i) {
    asio::post(blocking, [&busy] {
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // outlasts the stop below
    });
  }
  std::atomic<bool> stepped{false};  // may still happen on a slow machine; the test is that nothing breaks
  asio::co_spawn(
      app.runtime(),
      [blocking, &stepped]() -> asio::awaitable<void> {
        co_await asio::post(blocking, asio::use_awaitable);
        stepped = true;
      },
      asio::detached);
  ASSERT_TRUE(test_support::wait_until([&] { return busy.load() > 0; }));
  host->reset();
}

}  // namespace
