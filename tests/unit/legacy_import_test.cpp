/*
 * Runs the one-time import of older note databases against database files in a temporary folder,
 * then checks the copied rows, the recorded flag and the untouched sources. The fixture migrates
 * an empty target database, opens the pool that the import writes through and keeps a separate
 * connection for seeding and checking. A typical test puts candidate files at the paths in
 * `sources`, runs the import with outcome_text() and reads the target back with text() and
 * count(). The last test starts a whole host instead, with HOME redirected and the import's log
 * messages collected.
 */
#include "legacy_import/legacy_import.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "base/uuid.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace li = app_lib::legacy_import;
using base::sqlite::Connection;

constexpr const char* kIdentifier = "io.morvik.desktop";

// Every file below `dir` with its bytes, to show that nothing there was created or changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Paths are stored relative to `dir` in a sorted map, so two snapshots compare equal exactly
    // when the same regular files hold the same bytes.
    out[fs::relative(entry.path(), dir).string()] = bytes.str();
  }
  return out;
}

// Creates missing parent folders but no tables: the caller sets up its own schema. With `wal` set,
// committed rows can stay in the "-wal" file beside the database.
Connection open_plain(const fs::path& path, bool wal = false) {
  fs::create_directories(path.parent_path());
  base::sqlite::OpenOptions options;
  options.wal = wal;
  auto conn = Connection::open(path, options);
  EXPECT_TRUE(conn.has_value()) << conn.error().full();
  return std::move(*conn);
}

void run(Connection& conn, const std::string& sql) {
  auto st = conn.exec_script(sql);
  // ASSERT leaves only this helper, not the test that called it. The SQL is printed because a
  // script may hold several statements.
  ASSERT_TRUE(st.has_value()) << st.error().full() << "\n" << sql;
}

// The oldest edition's tables: an order number instead of a sort key, optional versions.
constexpr const char* kLegacySchema =
    "CREATE TABLE blocks (blockId TEXT PRIMARY KEY, contentType TEXT, content TEXT, createdAt TEXT, updatedAt TEXT, "
    "assignedDate TEXT, blockOrder INTEGER, version TEXT);";
// There is no version column here, so the import has to make versions up. Rows are inserted by
// position, so test data must follow this column order, with inlineOrder before createdAt.
constexpr const char* kLegacyInlineSchema =
    "CREATE TABLE inline_blocks (blockId TEXT PRIMARY KEY, parentBlockId TEXT, content TEXT, language TEXT, "
    "inlineOrder INTEGER, createdAt TEXT, updatedAt TEXT);";

// The sources live under "home" and the target under "data", side by side, so a snapshot of `home`
// is not disturbed by what the import writes to the target.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    fs::create_directories(home);
    fs::create_directories(dir.path() / "data");
    { test_support::migrated_db(dir.path() / "data" / "local.db"); }
    // The migrating connection is already gone here, and the pool opens a file whose tables exist.
    auto opened = base::sqlite::Pool::open(dir.path() / "data" / "local.db");
    ASSERT_TRUE(opened.has_value());
    pool = *opened;
    // Each identifier yields two candidates, first the plain folder and then the container, so
    // indexes 0 and 1 of earlier_editions both belong to "io.morvik.notes".
    sources = li::Sources::for_home(home, kIdentifier, {"io.morvik.notes", "io.morvik.app"});
  }

  Connection& db() {
    // Opened on first use and then kept. Being separate from the pool, this connection sees only
    // what the import has committed.
    if (!db_) db_ = std::make_unique<Connection>(open_plain(dir.path() / "data" / "local.db", true));
    return *db_;
  }
  std::string text(const std::string& sql) { return test_support::text(db(), sql); }
  std::int64_t count(const std::string& sql) { return test_support::count(db(), sql); }

  std::string outcome_text() {
    // A failure becomes text starting with "error: ", so tests can check success and failure
    // through one string.
    auto outcome = li::run_once(pool, sources);
    if (!outcome) return "error: " + outcome.error().full();
    return outcome->debug_text();
  }

  // A database of a sandboxed release: the current column set.
  void make_sandbox(const std::string& rows) {
    fs::create_directories(sources.sandbox_container.parent_path());
    // The connection is local, so the source file is closed again before a test runs the import on
    // it.
    auto conn = test_support::migrated_db(sources.sandbox_container);
    run(conn, rows);
  }
  // With `with_inline` false the inline_blocks table is missing altogether, which is a different
  // case from an empty table.
  void make_legacy(const fs::path& path, const std::string& rows, bool with_inline = true) {
    auto conn = open_plain(path);
    run(conn, kLegacySchema);
    if (with_inline) run(conn, kLegacyInlineSchema);
    run(conn, rows);
  }

  // Declared first and so destroyed last: the pool and db_ are released before the folder that
  // holds their files.
  test_support::TempDir dir;
  fs::path home;
  std::shared_ptr<base::sqlite::Pool> pool;
  li::Sources sources;

 private:
  std::unique_ptr<Connection> db_;
};

TEST_F(LegacyImport, SourcesAreBuiltFromHomeAndTheIdentifiers) {
  EXPECT_EQ(sources.sandbox_container,
            home / "Library/Containers/io.morvik.desktop/Data/Library/Application Support/io.morvik.desktop/local.db");
  EXPECT_EQ(sources.earlier_editions,
            (std::vector<fs::path>{home / "Library/Application Support/io.morvik.notes/qor-local-main.db",
                                   home / "Library/Containers/io.morvik.notes/Data/Library/Application Support/"
                                          "io.morvik.notes/qor-local-main.db",
                                   home / "Library/Application Support/io.morvik.app/qor-local-main.db",
                                   home / "Library/Containers/io.morvik.app/Data/Library/Application Support/"
                                          "io.morvik.app/qor-local-main.db"}));
  // HOME is copied because a later setenv may invalidate the pointer from getenv. The optional
  // keeps "unset" apart from "set to empty", so that the end of the test can restore either state.
  std::optional<std::string> saved;
  if (const char* h = std::getenv("HOME")) saved = h;
  unsetenv("HOME");
  EXPECT_FALSE(li::Sources::for_app(kIdentifier).has_value());
  setenv("HOME", home.c_str(), 1);
  auto from_env = li::Sources::for_app(kIdentifier);
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->sandbox_container, sources.sandbox_container);
  if (saved)
    setenv("HOME", saved->c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(LegacyImport, OutcomeTexts) {
  // The extra parentheses are needed: the preprocessor would otherwise take the commas inside the
  // braces as separators between macro arguments.
  EXPECT_EQ((li::Outcome{li::Imported{li::kFromEarlierEdition, 42, 7}}.debug_text()),
            "Imported { from: \"0.0.x Quenlow Notes\", blocks: 42, inline_blocks: 7 }");
  EXPECT_EQ(li::Outcome{li::AlreadyChecked{}}.debug_text(), "AlreadyChecked");
  EXPECT_EQ(li::Outcome{li::HasNotes{}}.debug_text(), "HasNotes");
  EXPECT_EQ(li::Outcome{li::NothingToImport{}}.debug_text(), "NothingToImport");
}

TEST_F(LegacyImport, NothingToImportIsRecordedOnce) {
  EXPECT_EQ(outcome_text(), "NothingToImport");
  // The stored value is the same text that debug_text() gives for the outcome.
  EXPECT_EQ(text("SELECT value FROM sync_state WHERE key = 'legacy_import_checked'"), "NothingToImport");
  // A source that appears later is not read: the check was made.
  make_legacy(sources.earlier_editions[0],
              "INSERT INTO blocks VALUES ('b', NULL, 'x', 't', 't', '2026-01-01', 1, 'v');");
  EXPECT_EQ(outcome_text(), "AlreadyChecked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);
}

TEST_F(LegacyImport, AFlagOfAnyValueStopsEverything) {
  // The presence of the row decides, not its content: 'whatever' blocks the import and is still
  // there afterwards.
  run(db(), "INSERT INTO sync_state (key, value) VALUES ('legacy_import_checked', 'whatever')");
  make_legacy(sources.earlier_editions[0],
              "INSERT INTO blocks VALUES ('b', NULL, 'x', 't', 't', '2026-01-01', 1, 'v');");
  EXPECT_EQ(outcome_text(), "AlreadyChecked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);
  EXPECT_EQ(text("SELECT value FROM sync_state WHERE key = 'legacy_import_checked'"), "whatever");
}

TEST_F(LegacyImport, ANotesDatabaseWithBlocksIsLeftAlone) {
  run(db(),
      "INSERT INTO blocks (blockId, createdAt, updatedAt, assignedDate, version) VALUES ('mine', 't', 't', 'd', 'v')");
  // Unreadable candidates show that they are never looked at.
  fs::create_directories(sources.sandbox_container.parent_path());
  std::ofstream(sources.sandbox_container) << "not a database";
  EXPECT_EQ(outcome_text(), "HasNotes");
  // This outcome is recorded under the same key, and since any value there stops the import, later
  // runs do not look at the blocks again.
  EXPECT_EQ(text("SELECT value FROM sync_state WHERE key = 'legacy_import_checked'"), "HasNotes");
}

TEST_F(LegacyImport, SandboxContainerDatabaseIsCopiedWithoutTouchingItsFolder) {
  // The rows cover what may be lost on the way: b1 is locked and has a title, and 'orphan' points
  // to a parent that does not exist. Foreign keys are switched off in the source just to let that
  // last row in.
  make_sandbox(
      "INSERT INTO blocks (blockId, contentType, content, createdAt, updatedAt, assignedDate, sortKey, version, "
      "isLocked,"
      " title) VALUES ('b1', 'markdown', 'one', 'c1', 'u1', '2026-01-01', 'a0V', 'v1', 1, 'T'),"
      " ('b2', 'markdown', 'two', 'c2', 'u2', '2026-01-02', 'a0', 'v2', 0, NULL);"
      "INSERT INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version) VALUES"
      " ('i1', 'b1', 'code', 'rust', 'c', 'u', 'iv1');"
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version) VALUES"
      " ('orphan', 'gone', 'x', 'go', 'c', 'u', 'iv2');");
  // An importable earlier edition is present too. The result of two blocks, without 'old', shows
  // that the sandbox database takes precedence.
  make_legacy(sources.earlier_editions[0],
              "INSERT INTO blocks VALUES ('old', NULL, 'x', 't', 't', '2026-01-01', 1, 'v');");
  const auto before = snapshot(home);

  EXPECT_EQ(outcome_text(), "Imported { from: \"0.1.0 sandbox container\", blocks: 2, inline_blocks: 1 }");
  // b1 went in with isLocked 1 and title 'T' but comes out as 0 and '-', so these two columns are
  // not carried over, while sortKey and version are. The coalesce is needed because joining a NULL
  // title would make the whole row's text NULL, and group_concat skips NULLs.
  EXPECT_EQ(text("SELECT group_concat(blockId || ':' || sortKey || ':' || version || ':' || isLocked || ':' || "
                 "coalesce(title, '-'), ',') FROM (SELECT * FROM blocks ORDER BY blockId)"),
            "b1:a0V:v1:0:-,b2:a0:v2:0:-");
  EXPECT_EQ(text("SELECT blockId || ':' || content || ':' || language || ':' || version FROM inline_blocks"),
            "i1:code:rust:iv1");
  // Imported rows are queued for sync like any other write.
  EXPECT_EQ(text("SELECT group_concat(recordId || ':' || recordType, ',') FROM (SELECT * FROM sync_outbox ORDER BY "
                 "recordId)"),
            "b1:block,b2:block,i1:inline");
  EXPECT_EQ(snapshot(home), before);
  // The private copy is gone again.
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    EXPECT_EQ(entry.path().filename().string().find(".legacy-import"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(outcome_text(), "AlreadyChecked");
}

TEST_F(LegacyImport, AFailedSandboxImportDoesNotFallBackAndRunsAgainNextTime) {
  fs::create_directories(sources.sandbox_container.parent_path());
  std::ofstream(sources.sandbox_container) << "this is not a database, only some text that is long enough";
  // This database could be imported, so the zero blocks below show that a broken sandbox file ends
  // the run instead of passing it on to the next candidate.
  make_legacy(sources.earlier_editions[0],
              "INSERT INTO blocks VALUES ('old', NULL, 'x', 't', 't', '2026-01-01', 1, 'v');");
  std::string first = outcome_text();
  EXPECT_EQ(first.rfind("error: ", 0), 0u) << first;
  EXPECT_NE(first.find("not a database"), std::string::npos) << first;
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);
  // A failure writes no flag. That is why the second run below reports an error again and not
  // "AlreadyChecked".
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0);
  EXPECT_EQ(outcome_text().rfind("error: ", 0), 0u);
}

TEST_F(LegacyImport, EarlierEditionGetsSortKeysByDayOrderNumberAndCreation) {
  // On the first day B and C share order number 1, so the earlier creation time puts C first: C
  // gets a0, B a1 and A, with number 2, gets a2. Keys start over for each day, so D gets a0
  // despite its order number 9. The inline row i3 has no parent and is left out of the count.
  make_legacy(sources.earlier_editions[0],
              "INSERT INTO blocks VALUES"
              " ('A', 'markdown', 'a', '2026-01-01T03', 'u', '2026-01-01', 2, 'va'),"
              " ('B', NULL, 'b', '2026-01-01T02', 'u', '2026-01-01', 1, ''),"
              " ('C', 'text', NULL, '2026-01-01T01', 'u', '2026-01-01', 1, NULL),"
              " ('D', 'markdown', 'd', '2026-01-02T01', 'u', '2026-01-02', 9, 'vd');"
              "INSERT INTO inline_blocks VALUES"
              " ('i1', 'A', NULL, NULL, 0, 'c', 'u'),"
              " ('i2', 'D', 'fn x', 'rust', 0, 'c', 'u'),"
              " ('i3', 'missing', 'x', 'go', 0, 'c', 'u');");
  // The second candidate is never read when the first exists.
  make_legacy(sources.earlier_editions[1],
              "INSERT INTO blocks VALUES ('other', NULL, 'x', 't', 't', '2026-01-01', 1, 'v');");

  EXPECT_EQ(outcome_text(), "Imported { from: \"0.0.x Quenlow Notes\", blocks: 4, inline_blocks: 2 }");
  // Missing values are filled in: B's NULL contentType becomes "markdown" and C's NULL content
  // becomes empty text, while C's own type "text" is kept.
  EXPECT_EQ(text("SELECT group_concat(blockId || ':' || sortKey || ':' || contentType || ':' || content, ',') FROM "
                 "(SELECT * FROM blocks ORDER BY assignedDate, sortKey)"),
            "C:a0:text:,B:a1:markdown:b,A:a2:markdown:a,D:a0:markdown:d");
  // An existing version is kept. An empty one (B) and a NULL one (C) are both replaced by a new
  // UUID.
  EXPECT_EQ(text("SELECT version FROM blocks WHERE blockId = 'A'"), "va");
  EXPECT_TRUE(base::uuid::is_uuid_text(text("SELECT version FROM blocks WHERE blockId = 'B'")));
  EXPECT_TRUE(base::uuid::is_uuid_text(text("SELECT version FROM blocks WHERE blockId = 'C'")));
  // For i1 a NULL content becomes empty text and a NULL language becomes "javascript".
  EXPECT_EQ(text("SELECT group_concat(blockId || ':' || content || ':' || language, ',') FROM "
                 "(SELECT * FROM inline_blocks ORDER BY blockId)"),
            "i1::javascript,i2:fn x:rust");
  EXPECT_TRUE(base::uuid::is_uuid_text(text("SELECT version FROM inline_blocks WHERE blockId = 'i1'")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE blockId = 'other'"), 0);
  EXPECT_EQ(text("SELECT value FROM sync_state WHERE key = 'legacy_import_checked'"),
            "Imported { from: \"0.0.x Quenlow Notes\", blocks: 4, inline_blocks: 2 }");
}

TEST_F(LegacyImport, EarlierEditionWithoutInlineTableAndAQuoteInItsPath) {
  // The apostrophe would end a quoted SQL string early if the path were put into a statement
  // unescaped. With one identifier, index 1 is the container path; index 0 does not exist, so the
  // search also has to move on to the second candidate.
  sources = li::Sources::for_home(home / "it's here", kIdentifier, {"io.morvik.notes"});
  make_legacy(sources.earlier_editions[1],
              "INSERT INTO blocks VALUES ('b', NULL, 'x', 't', 't', '2026-01-01', 1, 'v');", false);
  EXPECT_EQ(outcome_text(), "Imported { from: \"0.0.x Quenlow Notes\", blocks: 1, inline_blocks: 0 }");
}

TEST_F(LegacyImport, ANullRequiredColumnFailsTheWholeImport) {
  // 'bad' has a NULL createdAt. 'ok' is valid and comes first, yet it must not remain either: the
  // import succeeds as a whole or leaves no rows and no flag.
  make_legacy(sources.earlier_editions[0],
              "INSERT INTO blocks VALUES ('ok', NULL, 'x', 't', 't', '2026-01-01', 1, 'v'),"
              " ('bad', NULL, 'x', NULL, 't', '2026-01-01', 2, 'v');");
  EXPECT_EQ(outcome_text().rfind("error: ", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0);
}

TEST_F(LegacyImport, CommittedRowsInAWriteAheadLogAreSeenAndTheSourceIsUntouched) {
  const fs::path path = sources.earlier_editions[0];
  // The writer has to stay open during the import: closing the last connection would normally move
  // the log into the database file and delete it.
  auto writer = open_plain(path, true);
  run(writer, kLegacySchema);
  // Without automatic checkpoints the new row stays in the log, so an import that copied only the
  // main file would miss it.
  run(writer,
      "PRAGMA wal_autocheckpoint = 0;"
      "INSERT INTO blocks VALUES ('w', NULL, 'in the log', 't', 't', '2026-01-01', 1, 'v');");
  ASSERT_TRUE(fs::exists(path.string() + "-wal"));
  const auto before = snapshot(home);
  EXPECT_EQ(outcome_text(), "Imported { from: \"0.0.x Quenlow Notes\", blocks: 1, inline_blocks: 0 }");
  EXPECT_EQ(text("SELECT content FROM blocks WHERE blockId = 'w'"), "in the log");
  // The log lies under `home` as well, so this also shows that the import did not checkpoint or
  // remove it.
  EXPECT_EQ(snapshot(home), before);
}

// Through the start-up task, with HOME pointing at a temporary folder.
TEST(LegacyImportAtStartup, ImportsOnceAndAgainAfterAReset) {
  test_support::TempDir dir;
  const fs::path home = dir.path() / "home";
  const auto sources = li::Sources::for_home(home, kIdentifier, {"io.morvik.notes"});
  {
    // The inner scope closes this connection before the first host starts.
    auto conn = open_plain(sources.earlier_editions[0]);
    run(conn, kLegacySchema);
    run(conn, "INSERT INTO blocks VALUES ('b', NULL, 'old note', 't', 't', '2026-01-01', 1, 'v');");
  }
  std::optional<std::string> saved;
  if (const char* h = std::getenv("HOME")) saved = h;
  setenv("HOME", home.c_str(), 1);
  std::vector<std::string> logged;
  std::mutex mutex;
  // The observer refers to local variables, so it must be removed before they go out of scope. The
  // lock protects `logged` if records arrive on several threads.
  base::log::set_observer([&](const base::log::Record& r) {
    std::lock_guard lock(mutex);
    if (r.message.rfind("[IMPORT] ", 0) == 0) logged.push_back(r.message);
  });
  // Each start uses the same data folder, so the hosts continue one another's database. Waiting
  // for the event lets the start-up work finish before a test step calls a command.
  const auto start = [&] {
    auto host = test_host::Host::start({dir.path() / "data"});
    EXPECT_TRUE(host.has_value());
    EXPECT_TRUE((*host)->wait_for_event("startupSyncCompleted"));
    return std::move(*host);
  };
  {
    auto host = start();
    EXPECT_EQ((*host->call("load_all_blocks"))["ok"][0]["content"], "old note");
    EXPECT_EQ(host->events().back()["result"]["errors"], 0);
  }
  {
    auto host = start();  // already checked
    EXPECT_EQ((*host->call("reset_all_data"))["ok"], "All data has been reset successfully");
  }
  {
    auto host = start();  // the flag went with the reset
    // The import copies and leaves its source in place, so the old note can come back after the
    // reset.
    EXPECT_EQ((*host->call("load_all_blocks"))["ok"].size(), 1u);
  }
  base::log::set_observer(nullptr);
  if (saved)
    setenv("HOME", saved->c_str(), 1);
  else
    unsetenv("HOME");
  // One message per start, in order: imported, skipped because of the flag, and imported again
  // once the reset had removed the flag.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[IMPORT] Imported { from: \"0.0.x Quenlow Notes\", blocks: 1, inline_blocks: 0 }",
                        "[IMPORT] AlreadyChecked",
                        "[IMPORT] Imported { from: \"0.0.x Quenlow Notes\", blocks: 1, inline_blocks: 0 }"}));
}

}  // namespace
