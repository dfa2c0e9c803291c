#include "shell/window/page_bridge.h"

#include "shell/shell.h"
#include "shell/window/bridge_script.h"

namespace shell::window {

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

std::string page_delivery_script(const std::string& message) {
  return "window.__MORVIK_IPC__ && window.__MORVIK_IPC__.receive(" + Json(message).dump() + ");";
}

}  // namespace shell::window
