// A fixture with the headless host started in a fresh folder, its start-up finished, and the
// usual ways to call a command. The host stops before the folder goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/services.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"

namespace test_support {

class HostTest : public ::testing::Test {
 protected:
  using Json = shell::Json;

  void SetUp() override {
    auto started = test_host::Host::start({dir.path()});
    ASSERT_TRUE(started.has_value()) << started.error().full();
    host = std::move(*started);
    ASSERT_TRUE(host->wait_for_event("startupSyncCompleted"));
  }
  void TearDown() override { host.reset(); }

  // The command's answer, failing the test when it is not a success.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host->call(cmd, args);
    EXPECT_TRUE(answer && answer->contains("ok")) << cmd << ": " << (answer ? answer->dump() : "<no answer>");
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json();
  }
  // The command's error text, or what came instead.
  std::string error_of(const std::string& cmd, const Json& args) {
    auto answer = host->call(cmd, args);
    if (!answer) return "<no answer>";
    if (!answer->contains("err")) return "<ok: " + answer->dump() + ">";
    return (*answer)["err"].get<std::string>();
  }

  TempDir dir;
  std::unique_ptr<test_host::Host> host;
};

}  // namespace test_support
