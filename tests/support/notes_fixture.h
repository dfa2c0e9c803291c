// A running headless host over a fresh data folder, with helpers to call commands and to look
// into the notes database directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/sqlite.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"
#include "vault/services.h"

namespace notes_test {

using shell::Json;

class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    test_host::Options options{dir.path()};
    options.vault = vault_services;
    auto started = test_host::Host::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().full();
    host = std::move(*started);
    ASSERT_TRUE(host->wait_for_event("startupSyncCompleted"));
  }
  // The vault's keyring and authenticator for the host; none: the host's defaults.
  std::shared_ptr<app_lib::vault::VaultServices> vault_services;

  void restart() {
    host.reset();
    start();
  }

  // The answer of a command that must succeed (a failure is recorded and answers null).
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host->call(cmd, args);
    if (!answer) {
      ADD_FAILURE() << cmd << ": no answer";
      return nullptr;
    }
    if (!answer->contains("ok")) {
      ADD_FAILURE() << cmd << " failed: " << answer->dump(-1, ' ', false, Json::error_handler_t::replace);
      return nullptr;
    }
    return (*answer)["ok"];
  }

  // The error text of a command that must fail.
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = host->call(cmd, args);
    if (!answer) return "<no answer>";
    if (!answer->contains("err")) return "<ok: " + answer->dump(-1, ' ', false, Json::error_handler_t::replace) + ">";
    return (*answer)["err"].get<std::string>();
  }

  Json create(const std::string& date, const Json& after = nullptr, const Json& collection = nullptr) {
    return ok("create_block", {{"assignedDate", date}, {"insertAfterBlockId", after}, {"collectionId", collection}});
  }

  // A direct connection to the notes database.
  base::sqlite::Connection& db() {
    if (!db_) {
      auto opened = base::sqlite::Connection::open(dir.path() / "local.db");
      EXPECT_TRUE(opened.has_value());
      db_ = std::make_unique<base::sqlite::Connection>(std::move(*opened));
    }
    return *db_;
  }
  void exec(const std::string& sql) {
    auto st = db().exec_script(sql);
    ASSERT_TRUE(st.has_value()) << st.error().full() << "\n" << sql;
  }
  std::int64_t count(const std::string& sql) { return test_support::count(db(), sql); }
  std::string text(const std::string& sql) { return test_support::text(db(), sql); }

  // The outbox as "recordId:type:deleted:version" lines joined by ",", ordered by recordId.
  std::string outbox() {
    return text(
        "SELECT coalesce(group_concat(recordId || ':' || recordType || ':' || deleted || ':' || version, ','), '') "
        "FROM (SELECT * FROM sync_outbox ORDER BY recordId)");
  }

  test_support::TempDir dir;
  std::unique_ptr<test_host::Host> host;

 private:
  std::unique_ptr<base::sqlite::Connection> db_;
};

}  // namespace notes_test
