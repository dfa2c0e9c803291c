// A long answer (the notes of load_all_blocks, as many blocks as asked) handed to a page of our
// own scheme in a WebKitGTK web view, set up by the window's own code: by the window's road
// (read as data when long) against the same answer evaluated as the source of a script. Each
// time runs from the page's request to its parsed value. Prints both medians and the ratio.
//
//   xvfb-run -a build/answer_road_bench [blocks] [runs]
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/window/page_bridge.h"
#include "tests/support/web_view_harness.h"

namespace {

namespace win = shell::window;

// Notes shaped as load_all_blocks writes them.
std::string notes_answer(int blocks) {
  // Each record carries its own leading comma, so the closing bracket can follow any record
  // directly; with zero blocks the text would be [].
  std::string list = "[";
  char buf[512];
  for (int i = 0; i < blocks; ++i) {
    // For i = 30 the date is month 1 + (30 / 28) % 12 = 2 and day 1 + 30 % 28 = 3, so 2026-02-03;
    // days stop at 28 and are therefore valid in every month. A record takes well under the 512
    // bytes of buf. The doubled backslashes leave a JSON escape in the text, which the page's
    // parser turns into a line break.
    std::snprintf(buf, sizeof buf,
                  "%s{\"blockId\":\"bench-%07d\",\"content\":\"Note %d: a line for the timeline\\n- one\\n- [ ] "
                  "two\",\"createdAt\":\"2026-01-01T00:00:00+00:00\",\"updatedAt\":\"2026-01-01T00:00:00+00:00\","
                  "\"assignedDate\":\"2026-%02d-%02d\",\"sortKey\":\"a%07d\",\"version\":\"00000000-0000-7000-8000-%"
                  "012d\",\"collectionId\":\"default\",\"isLocked\":false,\"deviceId\":null}",
                  i ? "," : "", i, i, 1 + (i / 28) % 12, 1 + i % 28, i, i);
    list += buf;
  }
  return list + "]";
}

// One object is the user data of the scheme handler and of both message handlers, so it must
// outlive every page. time_road sets view, as_data and result anew for each road, while answers
// and list stay the same for both.
struct Bench {
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  shell::AnswerStore answers{win::kAnswerLifetime};
  std::string list;
  bool as_data = true;
  std::string result;
};

using test_support::web_view::evaluate;

// Stands in for the command router: it runs no command and sends back the list built beforehand,
// so the measured time holds no database work.
void on_request(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  char* text = jsc_value_to_string(value);
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and is
  // dropped below like any other non-object. The page then gets no answer, and time_road's time
  // limit ends the wait.
  shell::Json request = shell::Json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!request.is_object()) return;
  // The list is spliced in as text, so it is not parsed or written again here. The id goes through
  // dump to keep its JSON type: a request with id 3 gets {"id":3,"ok":[...]}.
  std::string message = "{\"id\":" + request.value("id", shell::Json(nullptr)).dump() + ",\"ok\":" + bench->list + "}";
  // Just one arm of the choice runs, so moving the message in the first cannot empty it for the
  // second.
  evaluate(bench->view, bench->as_data ? win::page_delivery_script(bench->answers, "main", std::move(message))
                                       : win::page_delivery_script(message));
}

// The page's requests to the scheme end here, answered from the same store that on_request hands
// to page_delivery_script.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  test_support::web_view::serve_answer_or_not_found(static_cast<Bench*>(data)->answers, request);
}

// Receives either the comma-separated times or a text starting with "error". The result is stored
// before the loop is told to quit, because time_road reads it as soon as the loop returns.
void on_done(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  char* text = jsc_value_to_string(value);
  bench->result = text ? text : "";
  g_free(text);
  g_main_loop_quit(bench->loop);
}

// The page asks `runs` times, after one unmeasured ask, and posts each time in ms.
std::string page(int runs) {
  return "<!doctype html><html><body><script>\n(async () => {\n  const times = [];\n"
         "  await window.__MORVIK__.invoke('load_all_blocks');\n"
         "  for (let i = 0; i < " +
         std::to_string(runs) +
         "; i++) {\n    const t0 = performance.now();\n"
         "    const v = await window.__MORVIK__.invoke('load_all_blocks');\n"
         "    if (!Array.isArray(v) || v.length === 0) throw new Error('no notes');\n"
         "    times.push(performance.now() - t0);\n  }\n"
         "  window.webkit.messageHandlers.done.postMessage(times.join(','));\n"
         "})().catch((e) => window.webkit.messageHandlers.done.postMessage('error ' + e));\n"
         "</script></body></html>";
}

// Sorts the times and takes the one at size / 2: "3.5,1.2,2.0" gives 2.0, and of four times the
// third smallest is taken. An empty list gives -1, the same value time_road returns for a failed
// run.
double median_ms(const std::string& list) {
  std::vector<double> v;
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t comma = list.find(',', pos);
    // For the last number comma is npos, and substr cuts the oversized length at the end of the
    // text.
    v.push_back(std::atof(list.substr(pos, comma - pos).c_str()));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Opens a fresh page for one road and runs the main loop until the page reports. Returns the
// median in ms, or -1 when no times came back.
double time_road(Bench& bench, bool as_data, int runs) {
  bench.as_data = as_data;
  // Cleared so that a run without a result cannot pass off the previous road's times as its own.
  bench.result.clear();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  win::install_page_bridge(content);
  webkit_user_content_manager_register_script_message_handler(content, "done", nullptr);
  // The handlers are connected before the page loads, since its script sends the first request as
  // soon as it runs.
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), &bench);
  g_signal_connect(content, win::page_request_signal().c_str(), G_CALLBACK(on_request), &bench);
  bench.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(bench.view));
  gtk_window_present(GTK_WINDOW(window));
  // The base address makes this a page of our own scheme, as the window's page is.
  webkit_web_view_load_html(bench.view, page(runs).c_str(), (std::string(win::kOrigin) + "/").c_str());
  if (!test_support::web_view::run_loop_within(bench.loop, 600)) std::fprintf(stderr, "no result within 600 s\n");
  // The window holds the view, so the view goes with it; the content manager's own reference is
  // dropped after that.
  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(content);
  if (bench.result.empty() || bench.result.starts_with("error")) {
    std::fprintf(stderr, "%s\n", bench.result.empty() ? "no result" : bench.result.c_str());
    return -1;
  }
  return median_ms(bench.result);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check()) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  int blocks = argc > 1 ? std::atoi(argv[1]) : 10000;
  // atoi gives 0 for text that is no number, so such an argument falls back to the default just as
  // an out-of-range one does. At the upper limit the highest index is 999,999, which still fits
  // the seven padded digits of the ids.
  if (blocks <= 0 || blocks > 1'000'000) blocks = 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (runs <= 0 || runs > 100) runs = 5;
  Bench bench;
  bench.loop = g_main_loop_new(nullptr, FALSE);
  bench.list = notes_answer(blocks);
  // The scheme belongs to the web context, which both roads' views share, so it is registered once
  // and before the first page loads.
  win::register_page_scheme(webkit_web_context_get_default(), serve, &bench);
  double script_ms = time_road(bench, false, runs);
  double road_ms = time_road(bench, true, runs);
  const double size_mb = static_cast<double>(bench.list.size()) / (1 << 20);
  // A ratio under 1 means the window's road was faster: 40 ms against 80 ms prints 0.50.
  std::printf(
      "%d blocks (%.1f MiB): the window's road %.1f ms, as script source %.1f ms, ratio %.2f "
      "(data road used from %zu bytes)\n",
      blocks, size_mb, road_ms, script_ms, road_ms / script_ms, win::kDataMessageBytes);
  g_main_loop_unref(bench.loop);
  // A road that failed left -1 here, which makes the exit code 1 although the line above is still
  // printed.
  return road_ms > 0 && script_ms > 0 ? 0 : 1;
}
