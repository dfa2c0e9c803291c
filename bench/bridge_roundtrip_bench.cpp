// A trivial command's round trip from a page through the real bridge in a WebKitGTK web view
// (the page set up by the window's own code: the page script, the relay in the bridge's script
// world, WebKit's script message, shell::Bridge, the command router, the answer handed back
// by the window's own delivery, from a page of our own scheme), 10,000 of them, against a bare
// script-message round trip of WebKitGTK on the same kind of page. Both pages are open at once
// and take turns in slices of 100 round trips. Prints both and the ratio (goal: <= 1.3x).
//
//   xvfb-run -a build/bridge_roundtrip_bench [count]
//   xvfb-run -a build/bridge_roundtrip_bench --bare-window   (an empty page until killed; the
//                                                             memory benchmark's baseline)
//   xvfb-run -a build/bridge_roundtrip_bench --bare-page FILE  (that page until killed; the
//                                                             idle benchmark's baseline)
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/assembly.h"
#include "shell/shell.h"
#include "shell/window/page_bridge.h"
#include "shell/window_backend.h"
#include "tests/support/web_view_harness.h"
#include "tests/host/vault_injection.h"

namespace {

// The shell's main thread is GTK's, as in the desktop window.
class GlibBackend final : public shell::Backend {
 public:
  base::Status emit(std::string_view, const shell::Json&) override { return {}; }
  base::Status run_on_main_thread(std::function<void()> job) override {
    shell::post_to_main_loop(std::move(job));
    return {};
  }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  base::Result<int> run(shell::App&, shell::Bridge&, std::function<base::Status()>) override { return 0; }
};

// The page's loop, a slice at a time: `__slice(k)` sends `k` requests one after another and
// posts the time they took in ms to "done"; "ready" once a first, untimed request is answered.
std::string page(const char* send) {
  return std::string("<!doctype html><html><body><script>\n") + "window.__slice = async (k) => {\n" +
         "  const t0 = performance.now();\n  for (let i = 0; i < k; i++) await " + send + ";\n" +
         "  window.webkit.messageHandlers.done.postMessage(String(performance.now() - t0));\n};\n" + "(async () => {\n" +
         "  await " + send + ";\n  window.webkit.messageHandlers.done.postMessage('ready');\n})();\n" +
         "</script></body></html>";
}

// The two sides take turns in slices, so that both meet the same drift of the machine's other
// work; each side's time is the sum of its slices.
constexpr int kSlice = 100;

struct Side {
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  bool ready = false;
  int trips = 0;
  double ms = 0;
  struct Turns* turns = nullptr;
};

struct Turns {
  GMainLoop* loop = nullptr;
  int count = 0;
  Side real, bare;
};

void start_slice(Side& side) {
  const int k = std::min(kSlice, side.turns->count - side.trips);
  side.trips += k;
  test_support::web_view::evaluate(side.view, "window.__slice(" + std::to_string(k) + ");");
}

void on_done(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* side = static_cast<Side*>(data);
  Turns& turns = *side->turns;
  char* text = jsc_value_to_string(value);
  const std::string said = text ? text : "";
  g_free(text);
  if (said == "ready") {
    side->ready = true;
    if (turns.real.ready && turns.bare.ready) start_slice(turns.real);
    return;
  }
  side->ms += std::atof(said.c_str());
  Side& other = side == &turns.real ? turns.bare : turns.real;
  if (other.trips < turns.count) return start_slice(other);
  if (side->trips < turns.count) return start_slice(*side);
  g_main_loop_quit(turns.loop);
}

WebKitWebView* make_view(WebKitUserContentManager* content, GtkWidget*& window) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  window = gtk_window_new();
  // Named, so that the window benchmarks can find it (xdotool search --name).
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  gtk_window_present(GTK_WINDOW(window));
  return view;
}

using test_support::web_view::evaluate;

struct RealPage {
  WebKitWebView* view;
  shell::Bridge* bridge;
  shell::AnswerStore* answers;
};

// Our scheme as the window serves it to its page: long answers, nothing else.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* real = static_cast<RealPage*>(data);
  test_support::web_view::serve_answer_or_not_found(*real->answers, request);
}

// The window's own road: its origin check, the bridge, and the answer handed back on the main
// thread as the window hands it.
void on_bridge_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* real = static_cast<RealPage*>(data);
  shell::window::handle_page_request(*real->bridge, real->view, value, "main", [real](std::string answer) {
    evaluate(real->view, shell::window::page_delivery_script(*real->answers, "main", std::move(answer)));
  });
}

void on_bare_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  char* text = jsc_value_to_string(value);
  std::string script = "window.__bare_receive(" + shell::Json(std::string(text ? text : "")).dump() + ");";
  g_free(text);
  evaluate(static_cast<WebKitWebView*>(data), script);
}

// Opens the page of one side; `real` for the page of our own scheme through the bridge.
void open_side(Side& side, WebKitUserContentManager* content, const std::string& html, RealPage* real) {
  webkit_user_content_manager_register_script_message_handler(content, "done", nullptr);
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), &side);
  side.view = make_view(content, side.window);
  if (real) {
    real->view = side.view;
    g_signal_connect(content, shell::window::page_request_signal().c_str(), G_CALLBACK(on_bridge_message), real);
  } else {
    webkit_user_content_manager_register_script_message_handler(content, "bare", nullptr);
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_bare_message), side.view);
  }
  // The real page is one of our own scheme, as the window's is.
  webkit_web_view_load_html(side.view, html.c_str(),
                            real ? (std::string(shell::window::kOrigin) + "/").c_str() : "http://127.0.0.1/");
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check()) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  const bool bare_window = argc > 1 && std::string(argv[1]) == "--bare-window";
  const bool bare_page = argc > 2 && std::string(argv[1]) == "--bare-page";
  if (bare_window || bare_page) {
    GtkWidget* window = nullptr;
    WebKitWebView* view = make_view(webkit_user_content_manager_new(), window);
    if (bare_page) {
      char* uri = g_filename_to_uri(std::filesystem::absolute(argv[2]).c_str(), nullptr, nullptr);
      webkit_web_view_load_uri(view, uri ? uri : "about:blank");
      g_free(uri);
    } else {
      webkit_web_view_load_uri(view, "about:blank");
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count <= 0 || count > 1'000'000) count = 10000;

  auto dir = std::filesystem::temp_directory_path() / ("morvik-bridge-bench-" + std::to_string(getpid()));
  auto builder = app_lib::assemble(app_lib::sync::SyncManager::create());
  builder.manage(test_host::make_test_vault(test_host::AuthMode::deny).services);
  auto context = shell::packaged_context();
  if (!context) return std::fprintf(stderr, "%s\n", context.error().full().c_str()), 1;
  auto running = builder.start(std::move(*context), std::make_unique<GlibBackend>(), dir);
  if (!running) return std::fprintf(stderr, "%s\n", running.error().full().c_str()), 1;

  // vault_status: answered inline by the router, no database, no task.
  shell::AnswerStore answers(shell::window::kAnswerLifetime);
  RealPage real{nullptr, (*running)->bridge.get(), &answers};
  shell::window::register_page_scheme(webkit_web_context_get_default(), serve_scheme, &real);
  // The page is set up by the window's own code: the relay, the page script and the handler in
  // the bridge's script world.
  WebKitUserContentManager* real_content = webkit_user_content_manager_new();
  shell::window::install_page_bridge(real_content);
  WebKitUserContentManager* bare_content = webkit_user_content_manager_new();
  std::string bare_send =
      "new Promise((resolve) => { window.__bare_receive = resolve; "
      "window.webkit.messageHandlers.bare.postMessage('ping'); })";

  Turns turns;
  turns.loop = g_main_loop_new(nullptr, FALSE);
  turns.count = count;
  turns.real.turns = turns.bare.turns = &turns;
  open_side(turns.real, real_content, page("window.__MORVIK__.invoke('vault_status')"), &real);
  open_side(turns.bare, bare_content, page(bare_send.c_str()), nullptr);
  const bool finished = test_support::web_view::run_loop_within(turns.loop, 300);
  if (!finished) std::fprintf(stderr, "no result within 300 s\n");
  g_main_loop_unref(turns.loop);
  gtk_window_destroy(GTK_WINDOW(turns.real.window));
  gtk_window_destroy(GTK_WINDOW(turns.bare.window));
  const double real_ms = finished ? turns.real.ms : -1, bare_ms = finished ? turns.bare.ms : -1;

  std::printf(
      "%d round trips: real bridge %.0f ms (%.1f us each), bare script message %.0f ms (%.1f us each), "
      "ratio %.2f (goal: <= 1.3x)\n",
      count, real_ms, 1000 * real_ms / count, bare_ms, 1000 * bare_ms / count, real_ms / bare_ms);
  running->reset();
  std::filesystem::remove_all(dir);
  return real_ms > 0 && bare_ms > 0 ? 0 : 1;
}
