// load_all_blocks over 10,000 blocks in 20 collections, through the router to its answer as JSON
// text, against the bare SQLite query that reads the same rows.
#include <cstdio>

#include "base/sqlite.h"
#include "bench/bench_support.h"
#include "lib/block_record.h"

int main() {
  // Declared before the host so that it is destroyed after it: the folder has to exist for as long
  // as the host uses the database.
  bench::TempDir dir;
  // Nothing below creates tables, so the host must have started on this folder before the rows are
  // inserted.
  auto host = bench::start_host(dir.path());
  const auto db_path = dir.path() / "local.db";
  {
    // A connection of its own writes the rows in one transaction, and the end of this scope closes
    // it before any read is timed.
    auto conn = base::sqlite::Connection::open(db_path);
    if (!conn) return 1;
    (void)conn->exec_script("BEGIN");
    auto coll = conn->prepare(
        "INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES (?, ?, '', ?, 'v')");
    for (int c = 0; c < 20; ++c) {
      std::string id = "collection-" + std::to_string(c);
      coll->reset();
      (void)coll->bind_all(
          {id, "Collection " + std::to_string(c), "2026-01-01T00:00:00.0" + std::to_string(c % 10) + "0Z"});
      (void)coll->step();
    }
    auto block = conn->prepare(
        "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version, title) VALUES "
        "(?, ?, '2026-03-05T14:07:09+09:00', '2026-03-05T14:07:09+09:00', ?, ?, ?, ?)");
    auto member = conn->prepare("INSERT INTO block_collections (blockId, collectionId, version) VALUES (?, ?, 'v')");
    const std::string content =
        "# A day of notes\n\n- [ ] write the report\n- [x] call back\n\nSome longer paragraph of markdown text that "
        "stands for what a user writes in one block on a usual day, with `code` and **bold** parts.";
    // Under the test runner this is 10000 / 20 = 500 blocks.
    for (int i = 0, blocks = bench::sized(10000); i < blocks; ++i) {
      std::string id = "block-" + std::to_string(i);
      char date[16];
      // Block 30 gets 2025-02-03. The dates repeat after 12 * 28 = 336 blocks, so many blocks
      // share a day and the sort key has to order them.
      std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + (i / 28) % 12, 1 + i % 28);
      block->reset();
      (void)block->bind_all(
          {id, content, std::string(date), "a" + std::to_string(i % 10), "0190-" + std::to_string(i),
           i % 5 == 0 ? base::sqlite::Param("Title " + std::to_string(i)) : base::sqlite::Param(nullptr)});
      (void)block->step();
      // Blocks are in zero, one or two collections by i % 3. Block 5 has two: 5 and (5 + 7) % 20 =
      // 12; the step of 7 keeps the pair distinct.
      for (int m = 0; m < i % 3; ++m) {
        member->reset();
        std::string cid = "collection-" + std::to_string((i + m * 7) % 20);
        (void)member->bind_all({id, cid});
        (void)member->step();
      }
    }
    (void)conn->exec_script("COMMIT");
  }

  auto conn = base::sqlite::Connection::open(db_path);
  if (!conn) return 1;
  const std::string sql = app_lib::select_blocks("ORDER BY assignedDate DESC, sortKey");
  // Both sides add to this sum, so the work of reading has a visible result, and a total of zero
  // fails the benchmark at the end.
  std::size_t bytes = 0;
  // Prepares the statement on each call, so the bare time includes compiling the SQL, and fetches
  // every column of every row.
  const auto bare_read = [&] {
    auto stmt = conn->prepare(sql);
    while (*stmt->step()) {
      for (int c = 0; c < 11; ++c) {
        // Column 8 is read as an integer. The others are asked for as text first, which fixes the
        // form whose length sqlite3_column_bytes then reports and skips nulls.
        if (c == 8)
          bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt->raw(), c));
        else if (sqlite3_column_text(stmt->raw(), c))
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), c));
      }
    }
  };
  // The answer as the bridge takes it: JSON text, written by the command.
  std::string answer;
  // Passing &answer makes route take the JSON as text without parsing it, so no parse is counted
  // in the time.
  const auto routed = [&] {
    (void)bench::route(*host, "load_all_blocks", shell::Json::object(), &answer);
    bytes += answer.size();
  };
  // Warm both paths (the runtime's worker threads each write an answer a few times, as in a
  // long-running app), then alternate them so that load on the machine hits both alike.
  bare_read();
  for (int i = 0; i < 40; ++i) routed();
  std::vector<double> ours_runs, bare_runs;
  // An odd number of runs gives a true middle value, at index 10 of 21. median_ms with one run
  // simply times a single call.
  for (int i = 0; i < 21; ++i) {
    bare_runs.push_back(bench::median_ms(1, bare_read));
    ours_runs.push_back(bench::median_ms(1, routed));
  }
  // Parses the last answer outside the timed runs, to show how many blocks it really held.
  const auto listed = shell::Json::parse(answer).size();
  std::printf("blocks listed: %zu, answer %.1f MB (runs: %zu of each, interleaved)\n", listed, answer.size() / 1e6,
              bare_runs.size());
  bench::report("load_all_blocks, router, written as text (median)", bench::median(ours_runs), bench::median(bare_runs),
                1.3);
  bench::report("load_all_blocks, router, written as text (fastest)", bench::fastest(ours_runs),
                bench::fastest(bare_runs), 1.3);
  return bytes > 0 ? 0 : 1;
}
