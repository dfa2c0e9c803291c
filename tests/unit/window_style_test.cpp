// The main window's colours: the background and the title bar's buttons go together, and the
// window starts in the desktop's preference before the page has chosen its theme.
#include "lib/window_style.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records each background and title bar change in call order, so the tests can compare whole
// histories rather than just the final state. A missing, repeated or swapped call therefore fails.
// The desktop's preference is fixed when the window is built.
class RecordingWindow final : public shell::Window {
 public:
  explicit RecordingWindow(bool desktop_dark) : desktop_dark_(desktop_dark) {}
  std::string label() const override { return "main"; }
  void set_background_color(double r, double g, double b, double) override {
    // Channels arrive as fractions, and the cast truncates. Adding 0.5 rounds to the nearest whole
    // number, so 240.9999 becomes 241 and not 240. Alpha is not recorded.
    backgrounds.push_back(
        {static_cast<int>(r * 255 + 0.5), static_cast<int>(g * 255 + 0.5), static_cast<int>(b * 255 + 0.5)});
  }
  void set_titlebar_transparent(bool) override {}
  void set_title_visible(bool) override {}
  void set_titlebar_dark(bool dark) override { titlebars.push_back(dark); }
  bool system_prefers_dark() const override { return desktop_dark_; }

  std::vector<std::vector<int>> backgrounds;
  std::vector<bool> titlebars;

 private:
  bool desktop_dark_;
};

const std::vector<int> kLight{241, 239, 234};
const std::vector<int> kDark{38, 34, 23};

TEST(WindowStyle, StartsInTheDesktopsPreference) {
  for (bool desktop_dark : {false, true}) {
    RecordingWindow window(desktop_dark);
    app_lib::window_style::style_main_window(window);
    // The expected list has a single entry, so styling must set the background exactly once.
    EXPECT_EQ(window.backgrounds, std::vector<std::vector<int>>{desktop_dark ? kDark : kLight}) << desktop_dark;
    EXPECT_EQ(window.titlebars, std::vector<bool>{desktop_dark}) << desktop_dark;
  }
}

TEST(WindowStyle, TheBackgroundBringsTitleBarButtonsOfTheSameKind) {
  RecordingWindow window(false);
  // Dark is set on a window whose desktop prefers light, which shows that the argument decides and
  // not the preference.
  app_lib::window_style::set_background(window, true);
  app_lib::window_style::set_background(window, false);
  EXPECT_EQ(window.backgrounds, (std::vector<std::vector<int>>{kDark, kLight}));
  EXPECT_EQ(window.titlebars, (std::vector<bool>{true, false}));
}

}  // namespace
