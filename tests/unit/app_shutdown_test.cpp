// Ending the application while a task of the runtime waits on the blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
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

// A thread of the system context still holds the runtime's executor, counting work on it, when
// the app has ended (a lock's channel handing a waiting coroutine to the runtime does): letting
// that executor go afterwards must find the pool's scheduler still there.
TEST(AppShutdown, TheRuntimesExecutorHeldOnAnotherThreadMayOutliveTheApp) {
  test_support::TempDir dir;
  auto host = test_host::Host::start({dir.path()});
  ASSERT_TRUE(host) << host.error().full();
  auto held = asio::prefer((*host)->app().runtime(), asio::execution::outstanding_work.tracked);
  std::promise<void> app_ended, let_go;
  asio::post(asio::system_executor(), [held = std::move(held), ended = app_ended.get_future(), &let_go]() mutable {
    ended.wait_for(std::chrono::seconds(30));
    held = {};  // releases the work it counted on the runtime
    let_go.set_value();
  });
  host->reset();
  app_ended.set_value();
  EXPECT_EQ(let_go.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
