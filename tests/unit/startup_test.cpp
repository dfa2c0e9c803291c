/*
 * Starts the app on a headless host with a temporary data directory and checks the events, log
 * lines and database that start-up leaves behind. Some tests first prepare local.db in a
 * particular state; others hold back the database pool to exercise the waiting. Start-up runs
 * alongside the test, so results are read after waiting for its closing event. Where logs are
 * checked, LogCapture is created before the host so that the earliest lines are caught.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "lib/app_state.h"
#include "lib/schema.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"

namespace {

using shell::Json;

using test_support::LogCapture;

// Keeps the order of arrival. An event without a type becomes an empty string instead of being
// dropped, so it still upsets an exact comparison.
std::vector<std::string> event_types(test_host::Host& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events()) out.push_back(e.value("type", ""));
  return out;
}

TEST(Startup, CreatesAndMigratesTheDatabaseThenReportsStartAndCompletion) {
  test_support::TempDir dir;
  // Neither folder exists yet, so start-up has to create the whole path before it can open the
  // database.
  auto data_dir = dir.path() / "nested" / "data";
  auto host = test_host::Host::start({data_dir});
  ASSERT_TRUE(host.has_value()) << host.error().full();
  ASSERT_TRUE((*host)->wait_for_event("startupSyncCompleted"));
  EXPECT_EQ(event_types(**host), (std::vector<std::string>{"startupSyncStarted", "startupSyncCompleted"}));
  EXPECT_EQ((*host)->events().back(), (Json{{"type", "startupSyncCompleted"}, {"result", {{"errors", 0}}}}));
  auto db = base::sqlite::Connection::open(data_dir / "local.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(test_support::count(*db, "SELECT COUNT(*) FROM _morvik_migrations"), 7);
}

TEST(Startup, RemovesOrphanInlineBlocksAndQueuesTheirDeletion) {
  test_support::TempDir dir;
  {
    auto db = test_support::migrated_db(dir.path() / "local.db");
    // Turning foreign keys off lets i1 and i2 in with a parent that does not exist. The outbox is
    // emptied at the end so that the rows found later come from the clean-up alone.
    ASSERT_TRUE(
        db.exec_script("PRAGMA foreign_keys = OFF;"
                       "INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES "
                       "('kept', 't', 't', 'd', 'v');"
                       "INSERT INTO inline_blocks (blockId, parentBlockId, createdAt, updatedAt, version) VALUES "
                       "('i0', 'kept', 't', 't', 'v0'), ('i1', 'gone', 't', 't', 'v1'), ('i2', 'gone', 't', 't', 'v2');"
                       "DELETE FROM sync_outbox;")
            .has_value());
  }
  LogCapture logs;
  auto host = test_host::Host::start({dir.path()});
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE((*host)->wait_for_event("startupSyncCompleted"));
  EXPECT_EQ(logs.count_containing(base::log::Level::info, "[MEDIUM-13] Cleaned up 2 orphan inline blocks"), 1);
  auto db = base::sqlite::Connection::open(dir.path() / "local.db");
  ASSERT_TRUE(db.has_value());
  // The clean-up's deletions pass through the outbox triggers, giving v1~ and v2~. The inline
  // block i0 has a parent, so it is neither deleted nor queued.
  EXPECT_EQ(test_support::text(*db,
                               "SELECT group_concat(recordId || ':' || deleted || ':' || version, ',') FROM "
                               "(SELECT * FROM sync_outbox ORDER BY recordId)"),
            "i1:1:v1~,i2:1:v2~");
  EXPECT_EQ(test_support::count(*db, "SELECT COUNT(*) FROM inline_blocks"), 1);
}

TEST(Startup, FailedCleanupIsCountedAndStartupGoesOn) {
  test_support::TempDir dir;
  {
    auto db = test_support::migrated_db(dir.path() / "local.db");
    // The migrations are already recorded, so start-up does not create the table again and the
    // clean-up query fails. That must show up as one error in the completion event, not as a
    // failed start.
    ASSERT_TRUE(db.exec_script("DROP TABLE inline_blocks;").has_value());
  }
  LogCapture logs;
  auto host = test_host::Host::start({dir.path()});
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE((*host)->wait_for_event("startupSyncCompleted"));
  EXPECT_EQ((*host)->events().back()["result"]["errors"], 1);
  EXPECT_EQ(logs.count_containing(base::log::Level::warn, "Orphan inline cleanup failed: "), 1);
}

TEST(Startup, PoolThatNeverAppearsEndsWithOneFailureEvent) {
  test_support::TempDir dir;
  LogCapture logs;
  test_host::Options options{dir.path()};
  // Without the preload, nothing registers the pool that start-up waits for.
  options.preload = false;
  auto host = test_host::Host::start(options);
  ASSERT_TRUE(host.has_value());
  // Start-up gives up after 30 retries in 6 seconds, about 200 ms apart, so the limit of 30
  // seconds leaves room for a slow machine.
  ASSERT_TRUE((*host)->wait_for_event("startupSyncFailed", std::chrono::seconds(30)));
  // Time deliberately let pass: no other event may follow the failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(event_types(**host), (std::vector<std::string>{"startupSyncFailed"}));
  EXPECT_EQ((*host)->events()[0]["error"], "Database connection failed after 6 seconds");
  EXPECT_EQ(logs.count_containing(base::log::Level::error,
                                  "Database connection failed after 30 retries: No SQLite database found with key: "
                                  "sqlite:local.db"),
            1);
  EXPECT_EQ(logs.count_containing(base::log::Level::error, "Failed to start sync manager: No SQLite database found"),
            1);
}

TEST(Startup, PoolThatAppearsLateIsPickedUpWithoutFailure) {
  test_support::TempDir dir;
  LogCapture logs;
  test_host::Options options{dir.path()};
  options.preload = false;
  auto host = test_host::Host::start(options);
  ASSERT_TRUE(host.has_value());
  // Time deliberately let pass: while the pool is missing, no start-up event may come.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE((*host)->events().empty());
  // Registers the pool under the key start-up is looking for. The 700 ms pause is well inside the
  // 6 seconds of retries, so the next attempts should find it.
  ASSERT_TRUE((*host)->app().sql().load(app_lib::schema::kDatabaseKey).has_value());
  ASSERT_TRUE((*host)->wait_for_event("startupSyncCompleted"));
  EXPECT_EQ(event_types(**host), (std::vector<std::string>{"startupSyncStarted", "startupSyncCompleted"}));
  // Levels are ordered, so warnings are allowed here but nothing at error or above.
  for (const auto& r : logs.records()) EXPECT_LT(r.level, base::log::Level::error) << r.message;
}

// Builds AppState directly, without a host, so no handle has been stored. The call must return an
// error the user can read.
TEST(Startup, PoolIsRefusedUntilTheHandleIsStored) {
  auto manager = app_lib::sync::SyncManager::create();
  app_lib::AppState state{manager};
  auto pool = state.pool();
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error(), "App is still starting, try again in a moment");
}

TEST(Startup, NoStoredCredentialsLeavesSyncOff) {
  test_support::TempDir dir;
  LogCapture logs;
  auto host = test_host::Host::start({dir.path()});
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE((*host)->wait_for_event("startupSyncCompleted"));
  // This line may be logged after the completion event, so it is waited for separately. The count
  // that follows then makes sure it was written once.
  EXPECT_TRUE(logs.wait_containing(base::log::Level::info, "[SYNC] Server sync not set up", std::chrono::seconds(30)));
  EXPECT_EQ(logs.count_containing(base::log::Level::info, "[SYNC] Server sync not set up on this device"), 1);
}

}  // namespace
