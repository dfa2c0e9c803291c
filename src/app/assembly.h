// The desktop application's assembly, the top layer of the program: the shell's services, the
// SQL service with the notes migrations, `AppState` over the sync manager, the command router
// and the setup hook.
#pragma once

#include <memory>

#include "shell/shell.h"
#include "sync/manager.h"

namespace app_lib {

// The builder of the desktop mode, in the order the application relies on. The setup hook
// styles the main window and starts the start-up task.
shell::Builder assemble(std::shared_ptr<sync::SyncManager> manager);

// The setup hook alone: logging, self-update, window style, start-up task.
base::Status setup_hook(const shell::AppHandle& app, const std::shared_ptr<sync::SyncManager>& manager);

// Ends the running sync's tasks before the runtime goes away (the credentials stay stored).
void stop_sync(const shell::AppHandle& app, const std::shared_ptr<sync::SyncManager>& manager);

// Builds the packaged context on a thread with an 8 MiB stack; on failure prints one line
// and exits with code 101.
shell::Context build_context_or_exit();

// Ends the process after a failure of the shell itself: one line on stderr, exit code 1.
[[noreturn]] void fatal(const std::string& message);

// Desktop mode: runs until the event loop ends.
void run();

}  // namespace app_lib
