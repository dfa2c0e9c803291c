#include "shell/window/page_bridge.h"

#include <libsoup/soup.h>

#include "base/log.h"
#include "shell/shell.h"
#include "shell/window/bridge_script.h"
#include "shell/window_backend.h"

namespace shell::window {
namespace {

constexpr std::string_view kAnswerPath = "/answer/";

// The id of an answer message ({"id":N,...}, as the bridge writes them), so that the page can
// fail the waiting call should the fetch fail; "null" for any other message.
std::string leading_id(const std::string& message) {
  constexpr std::string_view head = "{\"id\":";
  if (!message.starts_with(head)) return "null";
  std::size_t end = head.size();
  while (end < message.size() && end < head.size() + 20 && message[end] >= '0' && message[end] <= '9') ++end;
  if (end == head.size() || end >= message.size() || message[end] != ',') return "null";
  return message.substr(head.size(), end - head.size());
}

void finish(WebKitURISchemeRequest* request, int status, const char* type, GBytes* bytes) {
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(body, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  if (status != 200) webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Nothing of an answer is kept by the web view's caches, on disk or in memory.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

}  // namespace

void register_page_scheme(WebKitWebContext* web, WebKitURISchemeRequestCallback serve, gpointer data) {
  webkit_web_context_register_uri_scheme(web, kScheme, serve, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void install_page_bridge(WebKitUserContentManager* content) {
  // Only the top frame of our page speaks to the bridge: the handler exists in the bridge's
  // own script world alone, and only the top frame gets the relay that uses it.
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler, kBridgeWorld);
}

std::string page_request_signal() { return std::string("script-message-received::") + kMessageHandler; }

void handle_page_request(Bridge& bridge, WebKitWebView* view, JSCValue* value, const std::string& label,
                         std::function<void(std::string answer)> deliver) {
  if (!view || !jsc_value_is_string(value)) return;
  // Only the application's own pages speak to the bridge.
  const char* page = webkit_web_view_get_uri(view);
  if (!page || !std::string_view(page).starts_with(std::string(kOrigin) + "/")) {
    base::log::warn("shell::window", "ignored a bridge message from a foreign page");
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  bridge.handle(message, label, [deliver = std::move(deliver)](std::string answer) {
    // Answers come from any thread; the page is touched on the main thread only.
    run_on_main_loop_in_order([deliver, answer = std::move(answer)]() mutable { deliver(std::move(answer)); });
  });
}

std::string page_delivery_script(const std::string& message) {
  return "window.__MORVIK_IPC__ && window.__MORVIK_IPC__.receive(" + Json(message).dump() + ");";
}

std::string page_delivery_script(AnswerStore& answers, const std::string& owner, std::string message) {
  if (message.size() < kDataMessageBytes) return page_delivery_script(message);
  std::string id = leading_id(message);
  auto token = answers.put(owner, std::move(message), AnswerStore::Clock::now());
  // Without a token the message is gone (wiped): the page's call fails rather than waits.
  if (!token) return "window.__MORVIK_IPC__ && window.__MORVIK_IPC__.take(\"\", " + id + ");";
  return "window.__MORVIK_IPC__ && window.__MORVIK_IPC__.take(\"" + *token + "\", " + id + ");";
}

bool serve_answer(AnswerStore& answers, std::string_view owner, WebKitURISchemeRequest* request,
                  std::function<void(std::size_t)> released) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (!path.starts_with(kAnswerPath)) return false;
  auto message =
      owner.empty() ? std::nullopt : answers.take(owner, path.substr(kAnswerPath.size()), AnswerStore::Clock::now());
  if (!message) {
    static constexpr std::string_view kNotFound = "Not Found";
    finish(request, 404, "text/plain; charset=utf-8", g_bytes_new_static(kNotFound.data(), kNotFound.size()));
    return true;
  }
  // The stream reads the message in place; it is wiped and freed once the web view is done.
  struct Held {
    std::string text;
    std::function<void(std::size_t)> released;
  };
  auto* held = new Held{std::move(*message), std::move(released)};
  GBytes* bytes = g_bytes_new_with_free_func(
      held->text.data(), held->text.size(),
      [](gpointer data) {
        auto* held = static_cast<Held*>(data);
        const std::size_t size = held->text.size();
        wipe(held->text);
        auto released = std::move(held->released);
        delete held;
        if (released) released(size);
      },
      held);
  finish(request, 200, "application/json; charset=utf-8", bytes);
  return true;
}

}  // namespace shell::window
