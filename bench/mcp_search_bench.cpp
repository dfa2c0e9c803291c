// search_notes over 100,000 blocks, end to end through the "--mcp" server (request line in,
// answer line out), against the bare SQLite query: the same statement with the same
// parameters stepped through the sqlite3 library. Prints the time per call and the ratio.
//
//   mcp_search_bench [blocks] [calls]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "base/sqlite.h"
#include "lib/schema.h"
#include "mcp/tools.h"
#include "shell/sql_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// ?1 appears three times but is one parameter, so a single binding serves content, title and
// inline blocks. The text ends inside the WHERE clause, so that a further condition can be
// appended before kSearchOrder.
constexpr const char* kSearchSql =
    "SELECT b.blockId, b.assignedDate, b.updatedAt, b.content, b.title FROM blocks b WHERE b.isLocked = 0 AND "
    "(b.content LIKE ?1 ESCAPE '\\' OR b.title LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM inline_blocks i WHERE "
    "i.parentBlockId = b.blockId AND i.content LIKE ?1 ESCAPE '\\')) ";
constexpr const char* kSearchOrder = " ORDER BY b.assignedDate DESC, b.sortKey LIMIT ?2";

// Marked noreturn because callers go on to use a result right after checking it, with no other way
// out of the failed branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_search_bench: %s\n", what.c_str());
  std::exit(1);
}

// Builds the database in full before the server starts: schema, blocks, inline blocks and the
// setting, all rows in one transaction.
void fill(const std::filesystem::path& path, int blocks) {
  auto conn = base::sqlite::Connection::open(path);
  if (!conn) die(conn.error().full());
  // Runs the app's own migrations, so that the tables are those the server's code expects.
  if (auto st = shell::apply_migrations(*conn, app_lib::schema::migrations()); !st) die(st.error().full());
  auto tx = base::sqlite::Transaction::begin(*conn);
  if (!tx) die(tx.error().full());
  // A fixed seed, with a generator whose output the C++ standard defines, gives the same notes on
  // every run.
  std::mt19937 rng(7);
  const char* words[] = {"plan", "meeting", "groceries", "code", "review", "garden", "invoice", "trip", "idea", "call"};
  auto insert = conn->prepare(
      "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version, isLocked, title) "
      "VALUES (?, ?, 't', ?, ?, ?, 'v1', ?, ?)");
  auto inline_insert = conn->prepare(
      "INSERT INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version) "
      "VALUES (?, ?, ?, 'python', 't', 't', 'v1')");
  if (!insert || !inline_insert) die("prepare failed");
  for (int i = 0; i < blocks; ++i) {
    std::string content;
    for (int w = 0; w < 40; ++w) content += std::string(words[rng() % 10]) + " ";
    // Marks blocks 7, 1007, 2007 and so on, 100 of them in 100,000. The word list does not hold
    // "needle", so these are the only matches, and none is locked because locked blocks are
    // multiples of 50. At least 8 blocks are needed for one match.
    if (i % 1000 == 7) content += "needle ";
    const std::string id = "block-" + std::to_string(i);
    char date[16];
    // Block 3107 gets year 20 + 0, month 1 + 1 and day 1 + 31 % 28 = 4, so 2020-02-04. The year
    // moves on after 36,000 blocks, which is twelve months of 3,000.
    std::snprintf(date, sizeof date, "20%02d-%02d-%02d", 20 + i / 36000, 1 + (i / 3000) % 12, 1 + (i / 100) % 28);
    const std::string updated = std::string(date) + "T10:00:00Z";
    const std::string sort_key = "a" + std::to_string(i % 100);
    const std::string title = i % 3 == 0 ? "Title " + std::to_string(i) : "";
    // The statement is reused, and SQLite accepts new bindings only after a reset. Two blocks in
    // three get a null title, not an empty one.
    insert->reset();
    (void)insert->bind_all({id, content, updated, date, sort_key, i % 50 == 0 ? 1 : 0,
                            i % 3 == 0 ? base::sqlite::Param(title) : base::sqlite::Param(nullptr)});
    if (auto r = insert->step(); !r) die(r.error().full());
    // One block in ten has an inline block, so the EXISTS part of the search has rows to look
    // through; none of them contains the search word.
    if (i % 10 == 0) {
      inline_insert->reset();
      (void)inline_insert->bind_all({"inline-" + std::to_string(i), id, "print('" + std::string(words[i % 10]) + "')"});
      if (auto r = inline_insert->step(); !r) die(r.error().full());
    }
  }
  if (auto r = conn->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('mcp_enabled', 'true')"); !r) {
    die(r.error().full());
  }
  // The commit comes before the checkpoint, which cannot run inside this connection's open write
  // transaction. The checkpoint then moves the log's content into the main database file.
  if (auto st = tx->commit(); !st) die(st.error().full());
  (void)conn->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The "--mcp" server as a child process with pipes on its standard input and output.
struct Child {
  pid_t pid = -1;
  // Named from the child's side: this process writes to in and reads from out.
  int in = -1, out = -1;
  // Bytes read past the end of one answer stay here for the next request.
  std::string buffer;

  // O_CLOEXEC closes the original pipe ends in the child when it executes the server, while the
  // copies dup2 makes on 0 and 1 stay open. Without it the child would keep the write end of its
  // own input and never see that input end in stop().
  void start(const std::filesystem::path& db) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe failed");
    pid = ::fork();
    // _exit(127) is reached only if the server could not be executed; the parent then finds the
    // output closed when it reads.
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::setenv("MORVIK_DB", db.c_str(), 1);
      ::execl(MORVIK_EXECUTABLE, MORVIK_EXECUTABLE, "--mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }

  // Sends one line and waits for one line back, so there is never more than one request under way
  // and answers need no matching by id.
  std::string request(const std::string& line) {
    std::string data = line + "\n";
    // A pipe may take just part of the data, so the rest is sent from where the last write
    // stopped.
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::write(in, data.data() + sent, data.size() - sent);
      if (n <= 0) die("write to the server failed");
      sent += static_cast<std::size_t>(n);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (buffer.find('\n') == std::string::npos) {
      if (Clock::now() > deadline) die("the server did not answer");
      pollfd p{out, POLLIN, 0};
      // Poll waits at most a second at a time, so the deadline above is checked again even when
      // the server stays silent.
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) die("the server closed its output");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = buffer.find('\n');
    // The line is handed back without its newline, and both are removed from the buffer so that
    // the next call does not find them again.
    std::string answer = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    return answer;
  }

  // The input is closed first: the end of its input is the server's signal to finish, and waitpid
  // blocks until it has exited.
  void stop() {
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
  }
};

// Returns the mean time per call, total divided by calls, the same measure main uses for the
// server. The statement is compiled once, outside the timed part.
double bare_query_ms(const std::filesystem::path& db, int calls) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("bare open failed");
  // The filter extends the WHERE clause, so it stands before ORDER BY. Parameter 3 is bound to
  // null below, as the request names no collection.
  const std::string sql = std::string(kSearchSql) + mcp::collection_filter(3) + kSearchOrder;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw));
  std::size_t bytes = 0;
  const auto run = [&] {
    sqlite3_reset(stmt);
    // SQLITE_STATIC lets SQLite use the text without copying it, which holds because a string
    // literal lives as long as the program.
    sqlite3_bind_text(stmt, 1, "%needle%", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 20);
    sqlite3_bind_null(stmt, 3);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Asking for the length of all five columns makes SQLite fetch each value, overflow pages
      // included where a note is long.
      for (int c = 0; c < 5; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    }
  };
  run();  // warm the page cache
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  // A query without matches would give a time that means nothing next to the server's.
  if (bytes == 0) die("the bare query found nothing");
  return ms;
}

}  // namespace

// The order matters: the database is filled before the server opens it, and the server is stopped
// before the bare query runs, so the two sides are never timed against each other's load.
int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 30;
  ::signal(SIGPIPE, SIG_IGN);
  const auto dir = std::filesystem::temp_directory_path() / ("morvik-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto db = dir / "local.db";
  fill(db, blocks);

  Child server;
  server.start(db);
  // The request has to stay on one line, since the newline that request() adds is what ends it.
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_notes","arguments":{"query":"needle"}}})";
  const std::string first = server.request(line);  // opens the database and warms the cache
  // Checks once, before timing, that the search found notes, so that quick error answers are not
  // measured. Otherwise the whole answer is printed as the reason for stopping.
  if (first.find("<!-- block") == std::string::npos || first.find("isError") != std::string::npos) die(first);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) server.request(line);
  const double server_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
  server.stop();

  const double bare_ms = bare_query_ms(db, calls);
  std::printf(
      "search_notes over %d blocks, %d calls: server %.3f ms/call, bare SQLite %.3f ms/call, ratio %.2f "
      "(goal: at most 1.5)\n",
      blocks, calls, server_ms, bare_ms, server_ms / bare_ms);
  std::filesystem::remove_all(dir);
  return 0;
}
