/*
 * Supplies a Backend that opens no window: emit, run_on_main_thread and run return errors, a
 * window lookup yields null, and exit does nothing.
 */
#include "shell/window_backend.h"

namespace shell {
namespace {

class NoWindowBackend final : public Backend {
 public:
  base::Status emit(std::string_view, const Json&) override { return base::fail("no window"); }
  // The function is dropped without being called.
  base::Status run_on_main_thread(std::function<void()>) override { return base::fail("no event loop"); }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  base::Result<int> run(App&, Bridge&, std::function<base::Status()>) override {
    return base::fail("this build has no desktop window");
  }
};

}  // namespace

std::unique_ptr<Backend> make_window_backend() { return std::make_unique<NoWindowBackend>(); }

}  // namespace shell
