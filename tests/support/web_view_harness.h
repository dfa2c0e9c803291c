// Pieces shared by the programs that drive a bare web view through the page bridge (the
// answer-road test and the bridge benchmarks).
#pragma once

#include <webkit/webkit.h>

#include <string>

#include "shell/window/page_bridge.h"

namespace test_support::web_view {

// Runs `loop` until something quits it or `seconds` pass; false when the time ran out.
inline bool run_loop_within(GMainLoop* loop, guint seconds) {
  struct Limit {
    GMainLoop* loop;
    bool fired = false;
  } limit{loop};
  guint source = g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        auto* limit = static_cast<Limit*>(data);
        limit->fired = true;
        g_main_loop_quit(limit->loop);
        return G_SOURCE_REMOVE;
      },
      &limit);
  g_main_loop_run(loop);
  if (!limit.fired) g_source_remove(source);
  return !limit.fired;
}

inline void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Our scheme as the window serves it to its page: the long answers of `answers`, nothing else.
inline void serve_answer_or_not_found(shell::AnswerStore& answers, WebKitURISchemeRequest* request) {
  if (shell::window::serve_answer(answers, "main", request)) return;
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace test_support::web_view
