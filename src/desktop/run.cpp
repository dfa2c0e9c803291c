// The desktop mode's run: the assembly over the GTK/WebKit window backend.
#include <cstdlib>

#include "app/assembly.h"
#include "base/paths.h"
#include "build_config.h"
#include "lib/sync_server_address.h"
#include "shell/window_backend.h"

namespace app_lib {
void run() {
  // A user running their own sync server points the window at it when starting it.
  auto server = sync_server_address(std::getenv(kSyncServerVariable), build_config::kSyncServerUrl);
  if (!server) fatal(server.error().message());
  auto manager = sync::SyncManager::create(*server);
  auto builder = assemble(manager);
  auto context = build_context_or_exit();
  auto data_dir = base::paths::data_dir(context.identifier);
  if (!data_dir) fatal("no data directory: " + data_dir.error().message());
  auto result = builder.run(std::move(context), shell::make_window_backend(), *data_dir);
  if (!result) fatal("error while running the application: " + result.error().full());
}

}  // namespace app_lib
