// The desktop mode's run: the assembly over the GTK/WebKit window backend.
#include "base/paths.h"
#include "app/assembly.h"
#include "shell/window_backend.h"

namespace app_lib {
void run() {
  auto manager = sync::SyncManager::create();
  auto builder = assemble(manager);
  auto context = build_context_or_exit();
  auto data_dir = base::paths::data_dir(context.identifier);
  if (!data_dir) fatal("no data directory: " + data_dir.error().message());
  auto result = builder.run(std::move(context), shell::make_window_backend(), *data_dir);
  if (!result) fatal("error while running the application: " + result.error().full());
}

}  // namespace app_lib
