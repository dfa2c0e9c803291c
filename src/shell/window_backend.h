// The desktop backend of the shell: one GTK window per configured window, each holding a
// WebKit web view that shows the embedded front end.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace shell {

std::unique_ptr<Backend> make_window_backend();

}  // namespace shell
