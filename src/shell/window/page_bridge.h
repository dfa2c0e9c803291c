// The bridge as a web view's page sees it: the scripts injected into the top frame, the
// script message handler in the bridge's own world, and the road that hands answers and
// events back (a script for short messages; for long ones a script that has the page fetch
// the message as data from our own scheme). The desktop window and the bridge benchmark both
// set their pages up with these, so the benchmark measures the window's own road. Main thread
// only.
#pragma once

#include <webkit/webkit.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "shell/answer_store.h"
#include "shell/shell.h"

namespace shell::window {

// The application's own scheme and the origin of its pages.
inline constexpr const char* kScheme = "morvik";
inline constexpr const char* kOrigin = "morvik://localhost";

// Messages at least this long reach the page as data; shorter ones cost less as a script.
inline constexpr std::size_t kDataMessageBytes = 64 * 1024;

// How long a long answer waits for its page to fetch it.
inline constexpr std::chrono::seconds kAnswerLifetime{60};

// Registers our scheme with `web`, served by `serve`: secure (a trustworthy origin for modules
// and storage) and CORS-enabled (module scripts are fetched in CORS mode).
void register_page_scheme(WebKitWebContext* web, WebKitURISchemeRequestCallback serve, gpointer data);

// Adds the relay and the page script to `content` and registers the message handler.
void install_page_bridge(WebKitUserContentManager* content);

// The signal of `content` that carries the page's requests (a string value each).
std::string page_request_signal();

// Hands one request of the page shown in `view` (the value of the page request signal) to
// `bridge` as a request of the window `label`; only a page of our own origin is heard. Each
// answer goes to `deliver` on the main thread, after every job queued there before it (so an
// answer never overtakes an event sent earlier); one given there while nothing waits goes at
// once. Main thread.
void handle_page_request(Bridge& bridge, WebKitWebView* view, JSCValue* value, const std::string& label,
                         std::function<void(std::string answer)> deliver);

// The script that hands one answer or event message to the page.
std::string page_delivery_script(const std::string& message);

// The script that hands `message` to the page of `owner`: the message itself when short;
// when long, the message waits in `answers` and the script has the page fetch it.
std::string page_delivery_script(AnswerStore& answers, const std::string& owner, std::string message);

// Serves a request of our scheme whose path is an answer's: the message waiting for `owner`
// under the path's token, once, or 404. False when the path is not an answer's. `released`, when
// given, is called with the message's size once the web view has read it and it is freed.
bool serve_answer(AnswerStore& answers, std::string_view owner, WebKitURISchemeRequest* request,
                  std::function<void(std::size_t)> released = {});

}  // namespace shell::window
