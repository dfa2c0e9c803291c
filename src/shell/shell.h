// Assembling and running the shell: services, managed state, the command handler and the
// setup hook, over one backend (the GTK/WebKit window, or the headless test host).
//
// The bridge is platform-neutral: it takes one message from a page, {"id", "cmd", "args"},
// checks shell operations ("plugin:NAME|OP") against the window's grant, hands application
// commands to the command handler and formats each answer as {"id", "ok"} or {"id", "err"}.
// A message is read strictly (base/json_read.h): bounded in size and depth, duplicate keys
// refused, in time linear in its length; objects keep the order of their members.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell {

// A built-in service: initialised in registration order before the event loop starts, and
// answering the page's operations "plugin:NAME|OP".
struct Service {
  std::string name;
  std::function<base::Status(App&)> init;
  std::function<void(App& app, const std::string& op, const Json& args, const Reply& reply)> call;
  // In place of `call`, for services that act on the calling window. Main thread.
  std::function<void(App& app, const std::string& window_label, const std::string& op, const Json& args,
                     const Reply& reply)>
      window_call = nullptr;
};

// Sends one answer or event line to the page; callable from any thread.
using PageSink = std::function<void(std::string message)>;

class Bridge {
 public:
  // A longer message is refused unread (answered by its id when its text starts with one).
  static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

  Bridge(App& app, CommandHandler handler, std::vector<Service>& services)
      : app_(app), handler_(std::move(handler)), services_(services) {}

  // Handles one message from the page of `window_label`. Main thread.
  void handle(const std::string& message, const std::string& window_label, const PageSink& sink);

  static std::string event_message(std::string_view event, const Json& payload);

 private:
  App& app_;
  CommandHandler handler_;
  std::vector<Service>& services_;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Status emit(std::string_view event, const Json& payload) = 0;
  virtual base::Status run_on_main_thread(std::function<void()> job) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual void exit(int code) = 0;
  // Called before anything else starts: makes this process the one instance of the application
  // on the user's session, or hands the start to the instance that runs already (which brings
  // its window forward) and answers false, and this process ends.
  virtual base::Result<bool> claim_instance(const Context&) { return true; }
  // Runs the event loop until it ends; calls `ready` on the main thread once the windows
  // exist. A failing `ready` ends the loop with that error.
  virtual base::Result<int> run(App& app, Bridge& bridge, std::function<base::Status()> ready) = 0;
};

class Builder {
 public:
  Builder& service(Service s) {
    services_.push_back(std::move(s));
    return *this;
  }
  // Puts `s` in place of the service of the same name, keeping its place in the order.
  Builder& replace_service(Service s) {
    for (auto& existing : services_) {
      if (existing.name == s.name) {
        existing = std::move(s);
        return *this;
      }
    }
    services_.push_back(std::move(s));
    return *this;
  }
  Builder& migrations(std::string key, std::vector<Migration> list) {
    migrations_.emplace_back(std::move(key), std::move(list));
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.push_back([state](App& app) { app.manage<T>(state); });
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  Builder& setup(std::function<base::Status(AppHandle)> hook) {
    setup_ = std::move(hook);
    return *this;
  }
  // Runs once the event loop has ended, while the async runtime still runs: the place to end
  // background tasks that live on it.
  Builder& before_shutdown(std::function<void(AppHandle)> hook) {
    before_shutdown_ = std::move(hook);
    return *this;
  }
  // Threads of the async runtime (0: one per core, at least 2).
  Builder& runtime_threads(unsigned n) {
    runtime_threads_ = n;
    return *this;
  }

  // Initialises the services (the SQL service first opens and migrates the databases its
  // settings preload), then runs the backend's event loop. Answers the exit code, or the
  // fatal error that ended the run.
  base::Result<int> run(Context context, std::unique_ptr<Backend> backend, std::filesystem::path data_dir);

  // The same assembly without an event loop, for in-process hosts: initialises everything and
  // answers the app; the caller drives `bridge`.
  struct Running;
  base::Result<std::shared_ptr<Running>> start(Context context, std::unique_ptr<Backend> backend,
                                               std::filesystem::path data_dir);

 private:
  std::vector<Service> services_;
  std::vector<std::pair<std::string, std::vector<Migration>>> migrations_;
  std::vector<std::function<void(App&)>> states_;
  CommandHandler handler_;
  std::function<base::Status(AppHandle)> setup_;
  std::function<void(AppHandle)> before_shutdown_;
  unsigned runtime_threads_ = 0;
};

// The assembled application: the App, its bridge and its services.
struct Builder::Running {
  std::shared_ptr<App> app;
  std::unique_ptr<Bridge> bridge;
  std::vector<Service> services;
  std::function<base::Status(AppHandle)> setup;
  std::function<void(AppHandle)> before_shutdown;
  ~Running();
};

}  // namespace shell
