#include "shell/shell.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_read.h"

namespace shell {
namespace {

// A thread pool whose pending work can be destroyed before the pool itself. A task left in one
// pool may hold the other pool's executor, counted as outstanding work there (a coroutine of the
// runtime waiting on the blocking pool does): destroying that task must find the other pool's
// scheduler still alive, whichever pool goes first.
class Pool final : public boost::asio::thread_pool {
 public:
  using boost::asio::thread_pool::thread_pool;
  void destroy_pending() { shutdown(); }
};

// Stopped pools are kept, not freed, until the process ends. Their executors can be held past
// the app's end on a thread that is not ours: a lock's channel completes on the system executor,
// whose thread hands the waiting coroutine to the runtime and holds the runtime's executor while
// it does. A freed pool makes that hand-over a use after free; a kept one takes it into a queue
// that never runs again. One app lives per process, so what is kept stays small.
void keep_until_exit(std::unique_ptr<Pool> pool) {
  if (!pool) return;
  static auto* kept_mutex = new std::mutex;                    // never freed: see above
  static auto* kept = new std::vector<std::unique_ptr<Pool>>;  // reachable for the leak checker
  std::lock_guard lock(*kept_mutex);
  kept->push_back(std::move(pool));
}

class BasicApp final : public App {
 public:
  BasicApp(Context context, std::unique_ptr<Backend> backend, std::filesystem::path data_dir, unsigned threads)
      : context_(std::move(context)),
        backend_(std::move(backend)),
        sql_(std::move(data_dir)),
        runtime_(std::make_unique<Pool>(threads)),
        blocking_(std::make_unique<Pool>(4)) {}

  ~BasicApp() override { shutdown(); }

  const Context& context() const override { return context_; }
  SqlService& sql() override { return sql_; }
  boost::asio::any_io_executor runtime() override { return runtime_->get_executor(); }
  boost::asio::any_io_executor blocking_pool() override { return blocking_->get_executor(); }
  base::Status emit(std::string_view event, const Json& payload) override { return backend_->emit(event, payload); }
  base::Status run_on_main_thread(std::function<void()> job) override {
    return backend_->run_on_main_thread(std::move(job));
  }
  std::shared_ptr<Window> window(std::string_view label) override { return backend_->window(label); }
  void exit(int code) override { backend_->exit(code); }

  Backend& backend() { return *backend_; }
  // Ends the runtime: pending tasks are destroyed, so the app handles they hold are released,
  // and the managed state (which refers back to the app) is dropped. The pools go last: a
  // state may hold suspended tasks too (waiters on a lock), which count work on them; and
  // they are kept rather than freed (see keep_until_exit).
  void shutdown() {
    for (auto* pool : {runtime_.get(), blocking_.get()}) {
      if (!pool) continue;
      pool->stop();
      pool->join();
    }
    for (auto* pool : {runtime_.get(), blocking_.get()}) {
      if (pool) pool->destroy_pending();
    }
    release_states();
    keep_until_exit(std::move(runtime_));
    keep_until_exit(std::move(blocking_));
  }

 private:
  Context context_;
  std::unique_ptr<Backend> backend_;
  SqlService sql_;
  std::unique_ptr<Pool> runtime_;
  std::unique_ptr<Pool> blocking_;
};

unsigned thread_count(unsigned requested) {
  if (requested) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}

std::string answer_message(const Json& id, bool ok, const Json& value) {
  Json msg;
  msg["id"] = id;
  msg[ok ? "ok" : "err"] = value;
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same message around an answer written as text: {"id":ID,"ok":TEXT}, built in the
// answer's own buffer (its writer leaves room) rather than in a copy of it.
std::string answer_message(const Json& id, JsonText answer) {
  std::string head = "{\"id\":" + id.dump(-1, ' ', false, Json::error_handler_t::replace) + ",\"ok\":";
  std::string message = std::move(answer.text);
  message.insert(0, head);
  message += '}';
  return message;
}

}  // namespace

void Reply::resolve(JsonText answer) const {
  if (state_->text_sink) {
    if (state_->sent.exchange(true)) return;
    state_->text_sink(std::move(answer));
    return;
  }
  auto value = base::json::parse_strict_ordered(answer.text);
  if (!value) return reject("internal error: an answer that is not JSON: " + value.error().message());
  send(true, std::move(*value));
}

std::string Bridge::event_message(std::string_view event, const Json& payload) {
  Json msg;
  msg["event"] = event;
  msg["payload"] = payload;
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The id of a message that was refused before or while it was parsed, when its text names one
// that a page could match (a number or a short text); otherwise null.
Json refused_message_id(std::string_view message) {
  auto raw = base::json::top_level_member(message, "id");
  if (!raw || raw->size() > 256) return nullptr;
  auto id = base::json::parse_strict_ordered(*raw);
  if (!id || !(id->is_number() || id->is_string())) return nullptr;
  return std::move(*id);
}

}  // namespace

void Bridge::handle(const std::string& message, const std::string& window_label, const PageSink& sink) {
  // A page's message is read whole before anything else happens, on the main thread of the
  // window: its size and depth are bounded first, and parsing stays linear in its length.
  if (message.size() > kMaxMessageBytes) {
    sink(answer_message(refused_message_id(message), false,
                        "request too large (over " + std::to_string(kMaxMessageBytes) + " bytes)"));
    return;
  }
  auto read = base::json::parse_strict_ordered(message);
  if (!read) {
    sink(answer_message(refused_message_id(message), false, "malformed request: " + read.error().message()));
    return;
  }
  Json parsed = std::move(*read);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    Json id = parsed.is_object() && parsed.contains("id") ? parsed["id"] : Json(nullptr);
    sink(answer_message(id, false, "malformed request"));
    return;
  }
  Json id = parsed.contains("id") ? parsed["id"] : Json(nullptr);
  std::string cmd = parsed["cmd"].get<std::string>();
  Json args = parsed.contains("args") && parsed["args"].is_object() ? parsed["args"] : Json::object();
  Reply reply([sink, id](bool ok, Json value) { sink(answer_message(id, ok, value)); },
              [sink, id](JsonText answer) { sink(answer_message(id, std::move(answer))); });

  const std::string prefix = "plugin:";
  if (cmd.rfind(prefix, 0) == 0) {
    auto bar = cmd.find('|');
    if (bar == std::string::npos) return reply.reject("malformed shell operation " + cmd);
    std::string service = cmd.substr(prefix.size(), bar - prefix.size());
    std::string op = cmd.substr(bar + 1);
    std::string permission = service + ":allow-" + op;
    for (auto& c : permission) {
      if (c == '_') c = '-';
    }
    if (!permitted(app_.context(), window_label, permission)) {
      return reply.reject(service + "." + op + " not allowed on window \"" + window_label + "\"");
    }
    for (auto& s : services_) {
      if (s.name != service) continue;
      if (s.window_call) return s.window_call(app_, window_label, op, args, reply);
      if (s.call) return s.call(app_, op, args, reply);
    }
    return reply.reject("plugin " + service + " not found");
  }

  CommandRequest request{cmd, std::move(args), reply, app_.shared_from_this(), window_label};
  if (!handler_ || !handler_(request)) reply.reject("Command " + cmd + " not found");
}

Builder::Running::~Running() {
  if (before_shutdown && app) before_shutdown(app);
  bridge.reset();
  if (auto* basic = dynamic_cast<BasicApp*>(app.get())) basic->shutdown();
}

base::Result<std::shared_ptr<Builder::Running>> Builder::start(Context context, std::unique_ptr<Backend> backend,
                                                               std::filesystem::path data_dir) {
  auto app = std::make_shared<BasicApp>(std::move(context), std::move(backend), std::move(data_dir),
                                        thread_count(runtime_threads_));
  for (auto& [key, list] : migrations_) app->sql().add_migrations(key, list);
  for (auto& register_state : states_) register_state(*app);
  auto running = std::make_shared<Running>();
  running->app = app;
  running->services = services_;
  running->setup = setup_;
  running->before_shutdown = before_shutdown_;
  for (auto& s : running->services) {
    if (!s.init) continue;
    if (auto st = s.init(*app); !st) return base::fail(st.error().context("service " + s.name + " failed to start"));
  }
  running->bridge = std::make_unique<Bridge>(*app, handler_, running->services);
  return running;
}

base::Result<int> Builder::run(Context context, std::unique_ptr<Backend> backend, std::filesystem::path data_dir) {
  // A second start touches neither the database nor the services of the first.
  auto claimed = backend->claim_instance(context);
  if (!claimed) return base::fail(claimed.error());
  if (!*claimed) return 0;
  auto running = start(std::move(context), std::move(backend), std::move(data_dir));
  if (!running) return base::fail(running.error());
  auto& r = **running;
  auto* basic = static_cast<BasicApp*>(r.app.get());
  auto result = basic->backend().run(*r.app, *r.bridge, [&r]() -> base::Status {
    if (r.setup) return r.setup(r.app);
    return {};
  });
  return result;
}

}  // namespace shell
