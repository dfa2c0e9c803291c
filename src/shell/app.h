// The platform-neutral face of the web-view shell that application code sees.
//
// `App` is the running application: its packaged context, its SQL service, its async runtime,
// managed state, the event channel to the page and the main thread. Two backends implement it:
// the GTK/WebKit window (shipped) and the headless test host. All methods are thread-safe
// unless noted; window work must be posted with `run_on_main_thread`.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/result.h"
#include "shell/context.h"
#include "shell/sql_service.h"

namespace shell {

// Insertion-ordered: command results keep the key order their bodies give.
using Json = nlohmann::ordered_json;

// An answer already written as compact JSON text, handed on as it is: a long list is written
// once, straight from its rows, and never held as a value tree as well.
struct JsonText {
  // Capacity a writer leaves free past the end, so that the bridge wraps the answer in its
  // message in place (a page's numeric request id fits).
  static constexpr std::size_t kHeadroom = 64;
  std::string text;
};

// One answer channel: the first resolve or reject wins, later ones are ignored. A channel
// without a text sink reads a text answer into a value for its sink.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  using TextSink = std::function<void(JsonText answer)>;
  explicit Reply(Sink sink, TextSink text_sink = nullptr)
      : state_(std::make_shared<State>(std::move(sink), std::move(text_sink))) {}

  void resolve(Json value) const { send(true, std::move(value)); }
  void resolve(JsonText answer) const;
  void reject(std::string message) const { send(false, Json(std::move(message))); }

 private:
  struct State {
    State(Sink s, TextSink t) : sink(std::move(s)), text_sink(std::move(t)) {}
    Sink sink;
    TextSink text_sink;
    std::atomic<bool> sent{false};
  };
  void send(bool ok, Json value) const {
    if (state_->sent.exchange(true)) return;
    state_->sink(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

class App;
using AppHandle = std::shared_ptr<App>;

struct CommandRequest {
  std::string name;
  Json args;  // a JSON object (never null: an absent body is {})
  Reply reply;
  AppHandle app;
  std::string window_label = "main";
};

// The command handler: true when it took the request (and will answer it), false for an
// unknown name, which the shell then answers with "Command NAME not found".
using CommandHandler = std::function<bool(CommandRequest&)>;

// A native window as the application code needs it.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Colour components in 0..1. Main thread only.
  virtual void set_background_color(double r, double g, double b, double a) = 0;
  virtual void set_titlebar_transparent(bool transparent) = 0;
  virtual void set_title_visible(bool visible) = 0;
  // Draws the title bar's title and buttons for a dark or light background. The toolkit's own
  // variant, and with it the page's colour-scheme query, stays the desktop's. Main thread only.
  virtual void set_titlebar_dark(bool /*dark*/) {}
  // Whether the desktop asked for a dark appearance when the window opened.
  virtual bool system_prefers_dark() const { return false; }
  // Hands the pointer's current press to the window manager to move the window.
  virtual void start_dragging() {}
  virtual void toggle_maximize() {}
};

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  virtual const Context& context() const = 0;
  virtual SqlService& sql() = 0;

  // The multi-threaded async runtime on which commands and tasks run.
  virtual boost::asio::any_io_executor runtime() = 0;
  // The pool for blocking work (waits for system prompts and the like).
  virtual boost::asio::any_io_executor blocking_pool() = 0;

  // Sends an event to every page of the application.
  virtual base::Status emit(std::string_view event, const Json& payload) = 0;

  // Runs `job` on the main (UI) thread; fails once the event loop has ended.
  virtual base::Status run_on_main_thread(std::function<void()> job) = 0;

  // The window with this label, or null. Main thread only.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Asks the event loop to end with this exit code.
  virtual void exit(int code) = 0;

  // Managed state, registered once before the app runs, looked up by type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  const std::string& identifier() const { return context().identifier; }

 protected:
  void release_states() {
    std::lock_guard lock(state_mutex_);
    states_.clear();
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace shell
