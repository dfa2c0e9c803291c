// The window service the header uses: moving and maximising the calling window, as granted.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "shell/services.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"

namespace {

using shell::Json;

// Checks window operations at two levels: directly against the service with a window that counts
// drags and toggles, and through a headless host where the window's grants decide. In the direct
// tests call() sends one operation for a window label and returns what the reply received, so a
// test can compare that answer with the counters. The host test reads JSON answers instead, with
// "ok" for success and "err" for a refusal.
class RecordingWindow final : public shell::Window {
 public:
  std::string label() const override { return "main"; }
  void set_background_color(double, double, double, double) override {}
  void set_titlebar_transparent(bool) override {}
  void set_title_visible(bool) override {}
  void start_dragging() override { ++drags; }
  void toggle_maximize() override { ++toggles; }
  int drags = 0;
  int toggles = 0;
};

// An app with one native window "main" and nothing else.
class OneWindowApp final : public shell::App {
 public:
  const shell::Context& context() const override { return context_; }
  shell::SqlService& sql() override { return sql_; }
  boost::asio::any_io_executor runtime() override { return io_.get_executor(); }
  boost::asio::any_io_executor blocking_pool() override { return io_.get_executor(); }
  base::Status emit(std::string_view, const Json&) override { return {}; }
  // Runs the job before returning, so the counters are already up to date when call() hands back
  // its answer. A job posted to io_ would stay queued, since nothing here runs that context.
  base::Status run_on_main_thread(std::function<void()> job) override {
    job();
    return {};
  }
  std::shared_ptr<shell::Window> window(std::string_view label) override { return label == "main" ? window_ : nullptr; }
  void exit(int) override {}

  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();

 private:
  shell::Context context_;
  shell::SqlService sql_{"/nonexistent"};
  boost::asio::io_context io_;
};

// Starts as a failure with a null value, so an operation that never replies fails the EXPECT_TRUE
// checks on ok.
struct Answer {
  bool ok = false;
  Json value;
};

// The reply writes to a local by reference, so the service has to answer before window_call
// returns. A later answer would be missed and would write to a dead variable.
Answer call(shell::App& app, const std::string& label, const std::string& op) {
  Answer answer;
  shell::Reply reply([&](bool ok, Json value) { answer = {ok, std::move(value)}; });
  shell::services::window().window_call(app, label, op, Json::object(), reply);
  return answer;
}

TEST(WindowService, MovesAndMaximisesTheCallingWindow) {
  struct Case {
    const char* op;
    int drags;
    int toggles;
  };
  for (const Case& c :
       {Case{"start_dragging", 1, 0}, Case{"toggle_maximize", 0, 1}, Case{"internal_toggle_maximize", 0, 1}}) {
    // A new app for each case starts both counters at zero, so the expected 1 and 0 belong to that
    // operation alone.
    OneWindowApp app;
    Answer a = call(app, "main", c.op);
    EXPECT_TRUE(a.ok) << c.op;
    EXPECT_EQ(a.value, Json(nullptr)) << c.op;
    EXPECT_EQ(app.window_->drags, c.drags) << c.op;
    EXPECT_EQ(app.window_->toggles, c.toggles) << c.op;
  }
}

TEST(WindowService, WithoutANativeWindowNothingHappensAndUnknownOperationsFail) {
  OneWindowApp app;
  // A page without a native window (the headless host) gets a plain "done".
  EXPECT_TRUE(call(app, "elsewhere", "start_dragging").ok);
  Answer unknown = call(app, "main", "set_title");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "window.set_title is not supported");
  // Neither counter ever goes down, so a sum of zero proves that both are zero.
  EXPECT_EQ(app.window_->drags + app.window_->toggles, 0);
}

TEST(WindowService, TheHeaderOperationsAreGrantedToTheMainWindowOnly) {
  test_support::TempDir dir;
  auto host = test_host::Host::start({dir.path()});
  ASSERT_TRUE(host.has_value()) << host.error().full();
  for (const char* op : {"start_dragging", "toggle_maximize"}) {
    // Builds names such as "plugin:window|start_dragging", the form in which the host takes a
    // plugin operation.
    auto answer = (*host)->call(std::string("plugin:window|") + op);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["ok"], Json(nullptr)) << op;
  }
  auto refused = (*host)->call("plugin:window|set_size");
  // A refused operation still yields an answer; the refusal is inside it, under "err".
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["err"], "window.set_size not allowed on window \"main\"");
  auto ctx = shell::packaged_context();
  ASSERT_TRUE(ctx.has_value());
  // The permission depends on the label: "other" lacks it although "main" could start dragging
  // above.
  EXPECT_FALSE(shell::permitted(*ctx, "other", "window:allow-start-dragging"));
}

}  // namespace
