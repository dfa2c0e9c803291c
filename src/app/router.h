// The command router: recognises the application's command names (`command_names()`), reads
// and checks their arguments, and runs their bodies (three vault commands inline, every other
// one as a task on the async runtime). Called by the shell on the main thread, one request at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace app_lib {

// True when it took the request; false for an unknown name (the shell answers those).
bool command_router(shell::CommandRequest& request);

// The names the router knows, in table order.
const std::vector<std::string_view>& command_names();

}  // namespace app_lib
