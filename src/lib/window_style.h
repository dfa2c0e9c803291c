// The main window's colours: light (241, 239, 234) and dark (38, 34, 23), alpha 1.
#pragma once

#include "shell/app.h"

namespace app_lib::window_style {

// Transparent title bar, hidden title, the background of the desktop's light or dark
// preference. Main thread only.
void style_main_window(shell::Window& window);

// The dark or light background, with title-bar buttons drawn for it. Main thread only.
void set_background(shell::Window& window, bool dark);

}  // namespace app_lib::window_style
