#include "lib/window_style.h"

namespace app_lib::window_style {

void set_background(shell::Window& window, bool dark) {
  window.set_titlebar_dark(dark);
  if (dark)
    window.set_background_color(38 / 255.0, 34 / 255.0, 23 / 255.0, 1.0);
  else
    window.set_background_color(241 / 255.0, 239 / 255.0, 234 / 255.0, 1.0);
}

void style_main_window(shell::Window& window) {
  window.set_titlebar_transparent(true);
  window.set_title_visible(false);
  // The desktop's preference until the page has chosen its theme: a dark desktop never sees a
  // light window at start.
  set_background(window, window.system_prefers_dark());
}

}  // namespace app_lib::window_style
