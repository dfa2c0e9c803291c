/*
 * Wires the desktop program together and covers its start and exit. assemble hands the same sync
 * manager to AppState, to the setup hook and to the shutdown hook, so they all act on one engine.
 * setup_hook starts sync on the app's runtime without waiting for it, and stop_sync later blocks
 * until that engine has stopped or time runs out. The packaged context is built apart from this,
 * on a thread of its own.
 */
#include "app/assembly.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/router.h"
#include "base/log.h"
#include "base/paths.h"
#include "lib/app_state.h"
#include "lib/schema.h"
#include "lib/update_fetch.h"
#include "lib/window_style.h"
#include "shell/services.h"
#include "vault/services.h"

namespace app_lib {
void fatal(const std::string& message) {
  std::fprintf(stderr, "morvik: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

namespace {

// Carries the result back across the thread's void pointer. It starts as a failure, since the
// result must hold something before the thread fills it in.
struct ContextJob {
  base::Result<shell::Context> result = base::fail("not built");
};

void* build_context_thread(void* arg) {
  static_cast<ContextJob*>(arg)->result = shell::packaged_context();
  return nullptr;
}

}  // namespace

shell::Builder assemble(std::shared_ptr<sync::SyncManager> manager) {
  shell::Builder builder;
  builder.service(shell::services::opener())
      .service(shell::services::process())
      .service(shell::services::dialog())
      .service(shell::services::os())
      .migrations(schema::kDatabaseKey, schema::migrations())
      .service(shell::services::sql())
      .service(shell::services::app_info())
      .service(shell::services::event())
      .service(shell::services::window())
      .service(shell::services::updater({.fetch = update_fetch(), .executable = {}}))
      .manage(std::make_shared<AppState>(AppState{manager}))
      .manage(manager)
      .manage(vault::system_services())
      .invoke_handler([](shell::CommandRequest& request) { return command_router(request); })
      .setup([manager](shell::AppHandle app) { return setup_hook(app, manager); })
      .before_shutdown([manager](shell::AppHandle app) { stop_sync(app, manager); });
  return builder;
}

base::Status setup_hook(const shell::AppHandle& app, const std::shared_ptr<sync::SyncManager>& manager) {
  // Warnings and errors are written; the pool's own chatter never is.
  base::log::configure(base::log::Level::warn, {"base::sqlite::pool"});
  if (auto window = app->window("main")) window_style::style_main_window(*window);
  // The hook returns success whatever becomes of sync: a failed start is only logged and does not
  // fail the setup.
  boost::asio::co_spawn(app->runtime(), manager->start(app), [](std::exception_ptr error, base::Status status) {
    if (error) {
      base::log::error("app_lib", "Failed to start sync manager: unexpected failure");
    } else if (!status) {
      base::log::error("app_lib", "Failed to start sync manager: " + status.error().message());
    }
  });
  return {};
}

void stop_sync(const shell::AppHandle& app, const std::shared_ptr<sync::SyncManager>& manager) {
  // The engine's tasks run on the runtime, which ends next; the stored credentials stay, so the
  // next start resumes sync.
  auto stopped = boost::asio::co_spawn(app->runtime(), manager->deactivate(), boost::asio::use_future);
  // This blocks the calling thread, so the runtime must be driven by another one, or the wait runs
  // its full ten seconds. The outcome is not read: only the end of the task counts here.
  if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    base::log::warn("app_lib", "[SYNC] Sync did not stop in time at exit");
  }
}

shell::Context build_context_or_exit() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextJob job;
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  // The thread writes into job, which lives on this stack, so it must have ended before job is
  // read or this function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.result) {
    std::fprintf(stderr, "morvik: the generated context failed during creation: %s\n",
                 job.result.error().full().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace app_lib
