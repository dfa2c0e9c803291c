// The desktop's sync server address: the build default unless MORVIK_SYNC_SERVER names another,
// which must pass the sync client's base-URL rule.
#include "lib/sync_server_address.h"

#include <gtest/gtest.h>

namespace {

TEST(SyncServerAddress, EnvironmentOverridesTheBuildDefault) {
  const std::string fallback = "https://sync.example.org";
  struct Case {
    const char* value;
    std::string want;  // "!" + a part of the error when refused
  };
  const Case cases[] = {
      {nullptr, fallback},
      {"", fallback},
      {"https://notes.example.net/sync/", "https://notes.example.net/sync"},
      {"  http://127.0.0.1:8787  ", "http://127.0.0.1:8787"},
      {"http://[::1]:8787", "http://[::1]:8787"},
      {"http://notes.example.net", "!must use https:// unless the server is on this machine"},
      {"notes.example.net", "!must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    auto got = app_lib::sync_server_address(c.value, fallback);
    // A std::string must not be built from a null pointer, so the unset row gets a label of its
    // own.
    const std::string what = c.value ? c.value : "(unset)";
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << what;
      EXPECT_NE(got.error().message().find("MORVIK_SYNC_SERVER is not a usable sync server address"), std::string::npos)
          << got.error().message();
      EXPECT_NE(got.error().message().find(c.want.substr(1)), std::string::npos) << got.error().message();
      EXPECT_EQ(got.error().message().find(c.value), std::string::npos) << "the value is not repeated";
    } else {
      ASSERT_TRUE(got) << what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << what;
    }
  }
}

}  // namespace
