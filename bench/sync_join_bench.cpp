// A new device joining an account through our sync server on 127.0.0.1: every record pulled and
// applied (engine passes until none is cut short), for 10,000 and for 100,000 records. Prints the
// time, the time per 1,000 records and the peak resident memory during the join (sampled) beside
// each other, and the ratios of the larger to the smaller (linear time gives 10, flat memory 1).
//
//   ninja -C build sync_join_bench && build/sync_join_bench
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sync_bench_support.h"
#include "sync_client.h"
#include "sync_store.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace sc = qor_shared::sync_client;
namespace ss = qor_shared::sync_store;
using namespace bench::sync;

// The resident size now, in MiB.
double resident_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The largest resident size seen, sampled every 2 ms while it lives.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), resident_mib());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double finish() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), resident_mib());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

struct Joined {
  double ms = 0;
  double base_mib = 0, peak_mib = 0;
};

// Passes of `client` on `store` until one ends with nothing left; the records it pushed or pulled.
std::uint64_t until_done(asio::io_context& io, const sc::SyncClient& client, const ss::SyncStore& store,
                         const ss::SecretKey& account, bool pulling) {
  std::uint64_t moved = 0;
  for (int pass = 0; pass < 100; ++pass) {
    auto outcome = run(io, client.sync_once(store, account));
    check(outcome.has_value(), "a pass");
    moved += pulling ? outcome->applied : outcome->pushed;
    if (!outcome->cut_short) break;
  }
  return moved;
}

// The account key of both sides (a benchmark's own, fixed so the joining process can have it).
ss::SecretKey bench_key() {
  const std::array<std::uint8_t, 32> bytes{7};
  return *ss::SecretKey::from_bytes(bytes);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The joining device, in a process of its own so that its memory is its own: joins the account
// at `url` by its recovery verifier, pulls every record into a fresh database at `db`, and prints
// "<ms> <peak MiB> <start MiB>".
int join_process(const std::string& url, const std::string& verifier_hex, int records, const std::string& db) {
  asio::io_context io;
  ServerAccount server;
  for (std::size_t i = 0; i < server.verifier.size(); ++i) {
    server.verifier[i] = static_cast<std::uint8_t>(std::stoi(verifier_hex.substr(2 * i, 2), nullptr, 16));
  }
  const sc::SyncClient client = server.join_at(io, url, "new");
  auto pool = fresh_db(db);
  ss::SyncStore store(pool);
  const auto account = bench_key();
  const double base = resident_mib();
  PeakSampler sampler;
  const auto t0 = Clock::now();
  check(until_done(io, client, store, account, true) == static_cast<std::uint64_t>(records), "applying every record");
  const double ms = ms_since(t0);
  std::printf("%f %f %f\n", ms, sampler.finish(), base);
  return 0;
}

Joined join(int records, const test_support::TempDir& dir, asio::io_context& io) {
  const auto account = bench_key();
  const ServerAccount server = start_account(io);
  {
    auto sender_pool = fresh_db(dir.path() / ("first" + std::to_string(records) + ".db"));
    insert_rows(*sender_pool, make_rows(records));
    ss::SyncStore sender(sender_pool);
    check(until_done(io, *server.first, sender, account, false) == static_cast<std::uint64_t>(records),
          "pushing every record");
  }
  // Through the shell, /proc/self/exe would name the shell: the path of this program instead.
  const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --join " +
                              server.server->url() + " " + to_hex(server.verifier) + " " + std::to_string(records) +
                              " " + (dir.path() / ("new" + std::to_string(records) + ".db")).string();
  FILE* child = popen(command.c_str(), "r");
  check(child != nullptr, "starting the joining process");
  Joined out;
  const int read = std::fscanf(child, "%lf %lf %lf", &out.ms, &out.peak_mib, &out.base_mib);
  check(pclose(child) == 0 && read == 3, "the joining process");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc == 6 && std::string(argv[1]) == "--join") return join_process(argv[2], argv[3], std::stoi(argv[4]), argv[5]);
  test_support::TempDir dir;
  asio::io_context io;
  const Joined small = join(10'000, dir, io);
  const Joined large = join(100'000, dir, io);
  for (const auto& [n, j] : {std::pair{10'000, small}, std::pair{100'000, large}}) {
    std::printf("join of %6d records: %9.1f ms (%6.1f ms per 1,000), peak memory %6.1f MiB (%.1f at start)\n", n, j.ms,
                j.ms / (n / 1000.0), j.peak_mib, j.base_mib);
  }
  std::printf("time ratio 100,000 / 10,000: %.2f (linear: 10)\n", large.ms / small.ms);
  std::printf("peak memory ratio 100,000 / 10,000: %.2f (flat: 1)\n", large.peak_mib / small.peak_mib);
  return 0;
}
