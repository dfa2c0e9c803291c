// The bridge as a web view's page sees it: the scripts injected into the top frame, the
// script message handler in the bridge's own world, and the script that hands answers and
// events back. The desktop window and the bridge benchmark both set their pages up with
// these, so the benchmark measures the window's own road. Main thread only.
#pragma once

#include <webkit/webkit.h>

#include <string>

namespace shell::window {

// Adds the relay and the page script to `content` and registers the message handler.
void install_page_bridge(WebKitUserContentManager* content);

// The signal of `content` that carries the page's requests (a string value each).
std::string page_request_signal();

// The script that hands one answer or event message to the page.
std::string page_delivery_script(const std::string& message);

}  // namespace shell::window
