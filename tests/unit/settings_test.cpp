/*
 * Checks that get_app_settings creates a device id when the app_settings row is empty or missing,
 * stores it, and returns the stored value from then on. The tests edit that row with SQL between
 * calls to reach each state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/uuid.h"
#include "tests/support/notes_fixture.h"

namespace {

using notes_test::Json;

class AppSettings : public notes_test::NotesTest {
 protected:
  std::string device_id() {
    Json s = ok("get_app_settings");
    EXPECT_EQ(s.size(), 1u);
    return s.value("device_id", "");
  }
};

TEST_F(AppSettings, DeviceIdIsMintedOnceAndKept) {
  const std::string id = device_id();
  EXPECT_TRUE(base::uuid::is_uuid_text(id)) << id;
  // In the 8-4-4-4-12 text form, index 14 is the version digit (8 + 1 + 4 + 1), so the id must be
  // a version 7 UUID.
  EXPECT_EQ(id[14], '7');
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'device_id'"), id);
  EXPECT_EQ(device_id(), id);
  restart();
  EXPECT_EQ(device_id(), id);
  ok("reset_all_data");
  EXPECT_EQ(device_id(), id);
}

TEST_F(AppSettings, StoredValuesAreKeptAndEmptyOrMissingOnesReplaced) {
  exec("UPDATE app_settings SET value = 'my-own-id' WHERE key = 'device_id'");
  EXPECT_EQ(device_id(), "my-own-id");
  exec("UPDATE app_settings SET value = '' WHERE key = 'device_id'");
  const std::string minted = device_id();
  EXPECT_TRUE(base::uuid::is_uuid_text(minted));
  exec("DELETE FROM app_settings WHERE key = 'device_id'");
  const std::string recreated = device_id();
  EXPECT_TRUE(base::uuid::is_uuid_text(recreated));
  EXPECT_NE(recreated, minted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'device_id'"), 1);
}

TEST_F(AppSettings, ConcurrentFirstCallsAgreeOnOneId) {
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed as long as the vector is not
  // resized.
  for (auto& s : seen) threads.emplace_back([&] { s = device_id(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'device_id'"), seen[0]);
}

}  // namespace
