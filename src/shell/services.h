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

// True for the URLs that opening links accepts: http, https and mailto, as UTF-8 without white
// space or control characters anywhere; a mailto link may carry only the fields subject, body,
// cc and bcc.
bool is_openable_url(std::string_view url);

}  // namespace shell::services
