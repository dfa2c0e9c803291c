/*
 * Recolours the main window for a light or dark page by posting the work to the main thread.
 */
#include "lib/commands.h"
#include "lib/window_style.h"

namespace app_lib::commands {

CommandResult update_titlebar_color(const CommandContext& ctx, bool is_dark) {
  // Captured by value, since the posted work may run after `ctx` is gone.
  auto posted = ctx.app->run_on_main_thread([app = ctx.app, is_dark] {
    if (auto window = app->window("main")) window_style::set_background(*window, is_dark);
  });
  if (!posted) return std::unexpected(posted.error().message());
  return Json(nullptr);
}

}  // namespace app_lib::commands
