// The shell's built-in services: opening links, process control, dialogs, operating-system
// information, SQL (load only: pages run no SQL), application information and self-update.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "shell/shell.h"
#include "shell/update/updater.h"

namespace shell::services {

// Replaces the running program by `executable` (by default with execv; tests record it).
using Restart = std::function<void(const std::string& executable)>;

// What the self-update service needs from its surroundings: how to fetch (the assembly plugs in
// the HTTPS client) and the running program's path (default: the one the kernel reports).
struct UpdaterHooks {
  update::Fetch fetch;
  std::filesystem::path executable;
};

Service opener();
// "restart" starts the release an update installed, else the running program again.
Service process(Restart restart = nullptr);
Service dialog();
Service os();
Service sql();
Service app_info();
// "check" answers the newer release ({"version", "currentVersion", "notes", "date"}) or null;
// "download_and_install" installs the release of the last check (checking first if none).
Service updater(UpdaterHooks hooks = {});
Service event();
// Moving and maximising the calling window; without a native window (the headless host)
// both answer as done and change nothing.
Service window();

// True for the URLs that opening links accepts: http, https and mailto, as UTF-8 without white
// space or control characters anywhere; a mailto link may carry only the fields subject, body,
// cc and bcc.
bool is_openable_url(std::string_view url);

}  // namespace shell::services
