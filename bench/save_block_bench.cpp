// save_block_immediate of one block, 2,000 times, against a bare UPDATE of the same row (with
// its outbox trigger).
#include <cstdio>

#include "base/sqlite.h"
#include "base/time.h"
#include "base/uuid.h"
#include "bench/bench_support.h"

int main() {
  bench::TempDir dir;
  auto host = bench::start_host(dir.path());
  const std::string id = bench::route(*host, "create_block", {{"assignedDate", "2026-03-05"}})["blockId"];
  constexpr int kSaves = 2000;
  const std::string content = "# Notes\n\nA paragraph that the user keeps editing, saved after each pause in typing.";

  std::vector<std::string> versions;
  for (int i = 0; i < 2 * kSaves; ++i) versions.push_back(base::uuid::v7());

  auto conn = base::sqlite::Connection::open(dir.path() / "local.db");
  if (!conn) return 1;
  auto update = conn->prepare("UPDATE blocks SET content = ?, updatedAt = ?, version = ? WHERE blockId = ?");

  // Both sides write to the same disk, whose speed drifts with the machine's other work: they
  // take turns in slices of 100 saves, and each side's time is the sum of its slices.
  constexpr int kSlice = 100;
  int stored = 0;
  double ours = 0, bare = 0;
  for (int from = 0; from < kSaves; from += kSlice) {
    auto start = bench::Clock::now();
    for (int i = from; i < from + kSlice; ++i) {
      stored += bench::route(*host, "save_block_immediate",
                             {{"blockId", id}, {"content", content}, {"version", versions[2 * i]}})
                    .get<bool>();
    }
    ours += std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
    start = bench::Clock::now();
    for (int i = from; i < from + kSlice; ++i) {
      update->reset();
      const std::string now = base::time::local_seconds(std::chrono::system_clock::now());
      (void)update->bind_all({content, now, versions[2 * i + 1], id});
      (void)update->step();
    }
    bare += std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
  }
  std::printf("saves stored: %d of %d\n", stored, kSaves);
  bench::report("save_block_immediate x2000 (router)", ours, bare, 1.5);
  return stored == kSaves ? 0 : 1;
}
