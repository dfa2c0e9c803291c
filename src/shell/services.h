// The shell's built-in services: opening links, process control, dialogs, operating-system
// information, SQL (load only: pages run no SQL), application information and self-update.
#pragma once

#include "shell/shell.h"

namespace shell::services {

Service opener();
Service process();
Service dialog();
Service os();
Service sql();
Service app_info();
Service updater();
Service event();
// Moving and maximising the calling window; without a native window (the headless host)
// both answer as done and change nothing.
Service window();

// True for the URLs that opening links accepts: http, https and mailto.
bool is_openable_url(std::string_view url);

}  // namespace shell::services
