// The road of answers and events into a real WebKitGTK page, set up by the window's own code
// (the page script, the relay, our scheme serving long answers): a long answer with text of
// every kind arrives whole, the messages sent after it wait behind its fetch, a lost answer
// fails its call, and a token is read once and by nobody who guesses. And the main loop's
// order: an answer given on the main thread goes at once only when nothing queued is ahead of it.
//
//   xvfb-run -a build/page_road_test
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/window/page_bridge.h"
#include "shell/window_backend.h"
#include "tests/support/web_view_harness.h"

namespace {

namespace win = shell::window;
using shell::Json;

// A long list of notes with text that a careless road breaks: quotes, backslashes, line and
// paragraph separators, controls, Korean, emoji (pairs of UTF-16 units) and markup.
Json long_answer_value() {
  Json list = Json::array();
  const std::string samples[] = {"\"quoted\" and \\back\\slashed\\",
                                 "line\u2028para\u2029end",
                                 "tab\tnl\ncr\r\x01",
                                 "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\xa9\x94\xeb\xaa\xa8",
                                 "\xf0\x9f\x93\x9d\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
                                 "</script><b>&amp;</b>"};
  for (int i = 0; i < 4000; ++i) {
    list.push_back({{"blockId", "b" + std::to_string(i)}, {"content", samples[i % 6] + " #" + std::to_string(i)}});
  }
  return list;
}

// The page: one long answer, then an event and a short answer sent right behind it, then a
// call whose answer is lost, then a guessed token. Posts what it saw to "done".
// The page's script comes from our scheme, as the window's do, under the packaged policy.
constexpr std::string_view kPage = "<!doctype html><html><body><script src=\"/road.js\"></script></body></html>";
constexpr std::string_view kScript = R"js((async () => {
  const seen = [];
  const report = (what) => window.webkit.messageHandlers.done.postMessage(JSON.stringify(what));
  try {
    window.__MORVIK__.listen("after", (p) => seen.push("event " + p));
    const long = window.__MORVIK__.invoke("long").then((v) => { seen.push("long"); return v; });
    const short = window.__MORVIK__.invoke("short").then((v) => { seen.push("short " + v); return v; });
    const [value] = await Promise.all([long, short]);
    let lost;
    try { await window.__MORVIK__.invoke("lost"); lost = "answered"; } catch (e) { lost = "failed: " + e; }
    const guessed = await fetch("/answer/" + "0".repeat(32)).then((r) => r.status, (e) => "error " + e);
    report({ seen, value, lost, guessed });
  } catch (e) {
    report({ error: String(e) });
  }
})();)js";

struct Road {
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  shell::AnswerStore answers{win::kAnswerLifetime};
  std::string long_message;
  std::string served_token;
  std::string report;
};

using test_support::web_view::evaluate;

void on_request(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* road = static_cast<Road*>(data);
  char* text = jsc_value_to_string(value);
  Json request = Json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!request.is_object() || !request.contains("cmd")) return;
  const Json id = request.value("id", Json(nullptr));
  const std::string cmd = request.value("cmd", "");
  auto answer = [&](const Json& ok) { return Json{{"id", id}, {"ok", ok}}.dump(); };
  if (cmd == "plugin:event|listen") {
    evaluate(road->view, win::page_delivery_script(road->answers, "main", answer(nullptr)));
  } else if (cmd == "long") {
    ASSERT_GE(road->long_message.size(), win::kDataMessageBytes);
    evaluate(road->view, win::page_delivery_script(road->answers, "main", road->long_message));
    ASSERT_FALSE(road->answers.empty()) << "a long answer went inline";
    // The event goes right behind the long answer, before the page could have fetched it.
    evaluate(road->view,
             win::page_delivery_script(road->answers, "main", Json{{"event", "after"}, {"payload", 1}}.dump()));
  } else if (cmd == "short") {
    evaluate(road->view, win::page_delivery_script(road->answers, "main", answer("s")));
  } else if (cmd == "lost") {
    std::string message = answer(std::string(win::kDataMessageBytes, 'x'));
    evaluate(road->view, win::page_delivery_script(road->answers, "main", std::move(message)));
    // The page reloads, say: what it did not fetch yet is gone.
    road->answers.drop_owner("main");
  }
}

void serve_text(WebKitURISchemeRequest* request, std::string_view text, const char* type) {
  GInputStream* body = g_memory_input_stream_new_from_data(text.data(), static_cast<gssize>(text.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* road = static_cast<Road*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") return serve_text(request, kPage, "text/html");
  if (path == "/road.js") return serve_text(request, kScript, "text/javascript");
  if (path.starts_with("/answer/") && road->served_token.empty() && path.size() == 8 + 32 &&
      path != "/answer/" + std::string(32, '0')) {
    road->served_token = path.substr(8);
  }
  test_support::web_view::serve_answer_or_not_found(road->answers, request);
}

void on_done(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* road = static_cast<Road*>(data);
  char* text = jsc_value_to_string(value);
  road->report = text ? text : "";
  g_free(text);
  g_main_loop_quit(road->loop);
}

// Runs the loop until the page reports (on_done quits it) or `seconds` pass.
void run_until_done(Road& road, guint seconds) { (void)test_support::web_view::run_loop_within(road.loop, seconds); }

TEST(PageRoad, LongAnswersArriveWholeAndInOrder) {
  ASSERT_TRUE(gtk_init_check()) << "no display: run under xvfb-run";
  Road road;
  const Json value = long_answer_value();
  road.long_message = value.dump();  // the id is filled in below
  road.long_message = "{\"id\":1,\"ok\":" + road.long_message + "}";
  road.loop = g_main_loop_new(nullptr, FALSE);

  win::register_page_scheme(webkit_web_context_get_default(), serve, &road);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  win::install_page_bridge(content);
  webkit_user_content_manager_register_script_message_handler(content, "done", nullptr);
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), &road);
  g_signal_connect(content, win::page_request_signal().c_str(), G_CALLBACK(on_request), &road);
  auto context = shell::packaged_context();
  ASSERT_TRUE(context) << context.error().full();
  ASSERT_FALSE(context->content_security_policy.empty());
  road.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                           "default-content-security-policy",
                                           context->content_security_policy.c_str(), nullptr));
  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(road.view));
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(road.view, (std::string(win::kOrigin) + "/").c_str());
  run_until_done(road, 120);

  ASSERT_FALSE(road.report.empty()) << "the page did not finish within 120 s";
  Json report = Json::parse(road.report, nullptr, false);
  ASSERT_TRUE(report.is_object()) << road.report;
  ASSERT_FALSE(report.contains("error")) << report["error"].dump();
  // The long answer was fetched first, the event and the short answer came after it.
  EXPECT_EQ(report["seen"], Json({"long", "event 1", "short s"}));
  EXPECT_TRUE(report["value"] == value) << "the long answer changed on the way";
  EXPECT_TRUE(report["lost"].get<std::string>().starts_with("failed: the answer could not be read"))
      << report["lost"].dump();
  EXPECT_EQ(report["guessed"], Json(404));
  EXPECT_TRUE(road.answers.empty()) << "an answer stayed in the store";

  // A served token is used up: the same fetch again is refused.
  ASSERT_EQ(road.served_token.size(), 32u);
  road.report.clear();
  std::string again = "fetch('/answer/" + road.served_token +
                      "').then((r) => window.webkit.messageHandlers.done.postMessage(String(r.status)),"
                      " (e) => window.webkit.messageHandlers.done.postMessage('error ' + e));";
  evaluate(road.view, again);
  run_until_done(road, 60);
  EXPECT_EQ(road.report, "404");

  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(content);
  g_main_loop_unref(road.loop);
}

// Each case runs from a source of its own on the running loop: `setup` queues what it wants and
// gives its answer in order; `seen` must list what ran, in the order it ran, once the loop has
// drained.
TEST(PageRoad, AnswersKeepTheirPlaceBehindQueuedJobs) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> setup;
    std::vector<std::string> seen;
  };
  const std::thread::id main_thread = std::this_thread::get_id();
  const Case cases[] = {
      {"nothing queued: the answer goes at once",
       [](std::vector<std::string>& seen) {
         shell::run_on_main_loop_in_order([&] { seen.push_back("answer"); });
         seen.push_back("after the call");
       },
       {"answer", "after the call"}},
      {"an event queued before: the answer waits behind it",
       [](std::vector<std::string>& seen) {
         shell::post_to_main_loop([&] { seen.push_back("event"); });
         shell::run_on_main_loop_in_order([&] { seen.push_back("answer"); });
         seen.push_back("after the call");
       },
       {"after the call", "event", "answer"}},
      {"inside a queued job with nothing behind it: at once",
       [](std::vector<std::string>& seen) {
         shell::post_to_main_loop([&] {
           shell::run_on_main_loop_in_order([&] { seen.push_back("answer"); });
           seen.push_back("after the call");
         });
       },
       {"answer", "after the call"}},
      {"from another thread: queued for the main thread",
       [main_thread](std::vector<std::string>& seen) {
         std::thread([&seen, main_thread] {
           shell::run_on_main_loop_in_order([&seen, main_thread] {
             seen.push_back(std::this_thread::get_id() == main_thread ? "answer on main" : "answer elsewhere");
           });
         }).join();
         seen.push_back("after the call");
       },
       {"after the call", "answer on main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run {
      const Case* c;
      GMainLoop* loop;
      std::vector<std::string> seen;
    } run{&c, g_main_loop_new(nullptr, FALSE), {}};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* run = static_cast<Run*>(data);
          run->c->setup(run->seen);
          return G_SOURCE_REMOVE;
        },
        &run, nullptr);
    // Everything the case queued runs before this, the lowest of all.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        run.loop, nullptr);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    EXPECT_EQ(run.seen, c.seen);
  }
}

}  // namespace
