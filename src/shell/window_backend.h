// The desktop backend of the shell: one GTK window per configured window, each holding a
// WebKit web view that shows the embedded front end.
#pragma once

#include <functional>
#include <memory>

#include "shell/shell.h"

namespace shell {

std::unique_ptr<Backend> make_window_backend();

// Queues `job` on GLib's default main context (the GTK main thread). Any thread.
void post_to_main_loop(std::function<void()> job);

// Runs `job` on the main thread after every job queued there before it: at once when called on
// the main thread with nothing queued (an answer given there need not wait a turn of the loop),
// else queued. Any thread.
void run_on_main_loop_in_order(std::function<void()> job);

}  // namespace shell
