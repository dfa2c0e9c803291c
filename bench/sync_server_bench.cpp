// The sync server under push load and with many open live channels.
//
// 1. Records accepted per second by one instance while 50 devices push batches of 1 KiB records
//    over HTTP, against the bare store taking the same batches from 50 threads with no HTTP, the
//    two taking turns; for the SQLite store and (when PostgreSQL is installed) the PostgreSQL
//    store. Prints the ratio (goal: stays at or above 0.8x).
// 2. The server's resident memory with 1,000 open live channels, and per channel.
#include <sodium.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/bench_size.h"
#include "secrets.h"
#include "store/store.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/plain_http.h"
#include "tests/support/sync_load.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace http = test_support::http;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 50;
constexpr int kBatch = 20;
const auto kRun = bench::sized(std::chrono::milliseconds(5000));

std::string b64(std::size_t n) { return test_support::load::random_b64(n); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_server_bench: %s\n", why.c_str());
  std::exit(1);
}

// 1 KiB of ciphertext per record, as the devices send it.
const std::string& ciphertext() {
  static const std::string text = b64(768);
  return text;
}

using Push = std::function<std::size_t(int device, int round)>;

// One side of the comparison: its pushes and what they did so far.
struct Side {
  Push push;
  std::vector<int> rounds = std::vector<int>(kDevices, 0);  // each device's next round
  std::size_t records = 0;
  double seconds = 0;
  double rate() const { return records / seconds; }
};

// Pushes from 50 threads, one per device, for `length`.
void run_slice(Side& side, std::chrono::milliseconds length) {
  std::atomic<std::size_t> total{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int d = 0; d < kDevices; ++d) {
    threads.emplace_back([&, d] {
      for (int n = 0; Clock::now() - start < length && n < 1000000; ++n) total += side.push(d, side.rounds[d]++);
    });
  }
  for (auto& t : threads) t.join();
  side.records += total;
  side.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// One device's batch of a round. Written by hand, byte for byte what the JSON library makes of
// it (checked once below): devices make their bodies on their own machines, so making them must
// not take this machine's cores from the server.
std::string push_body(int round) {
  std::string body = "{\"records\":[";
  for (int k = 0; k < kBatch; ++k) {
    if (k) body += ',';
    body += "{\"ciphertext\":\"" + ciphertext() + "\",\"deleted\":false,\"recordId\":\"" + std::to_string(round) + "-" +
            std::to_string(k) + "\",\"recordType\":\"block\",\"version\":\"v1\"}";
  }
  return body + "]}";
}

void check_push_body() {
  Json records = Json::array();
  for (int k = 0; k < kBatch; ++k) {
    records.push_back({{"recordId", "7-" + std::to_string(k)},
                       {"recordType", "block"},
                       {"version", "v1"},
                       {"deleted", false},
                       {"ciphertext", ciphertext()}});
  }
  if (Json{{"records", records}}.dump() != push_body(7)) die("the hand-written push body is not what JSON makes");
}

Push over_http(const std::string& url) {
  auto tokens = std::make_shared<std::vector<std::string>>();
  for (int d = 0; d < kDevices; ++d) {
    auto res =
        http::request(url, "POST", "/v1/accounts",
                      Json{{"deviceName", "bench"}, {"recoveryVerifier", b64(32)}, {"wrappedKey", b64(73)}}.dump());
    if (res.status != 200) die("account: " + res.body);
    tokens->push_back(Json::parse(res.body)["deviceToken"]);
  }
  check_push_body();
  auto conns = std::make_shared<std::vector<std::unique_ptr<http::Connection>>>();
  for (int d = 0; d < kDevices; ++d) conns->push_back(std::make_unique<http::Connection>(url));
  return [tokens, conns](int d, int round) -> std::size_t {
    const std::string body = push_body(round);
    auto res = (*conns)[d]->request("POST", "/v1/sync/push", body, http::bearer((*tokens)[d]));
    if (res.status != 200) die("push answered " + std::to_string(res.status) + ": " + res.body);
    return kBatch;
  };
}

Push into_bare_store(sync_server::store::Store& store) {
  auto accounts = std::make_shared<std::vector<std::string>>();
  for (int d = 0; d < kDevices; ++d) {
    auto made = store.create_account("bench", sync_server::secrets::digest_hex(b64(32)), b64(73),
                                     sync_server::secrets::digest_hex(b64(32)));
    if (!made || !*made) die("bare account");
    accounts->push_back((*made)->account_id);
  }
  return [&store, accounts](int d, int round) -> std::size_t {
    std::vector<sync_server::store::Record> records;
    for (int k = 0; k < kBatch; ++k) {
      records.push_back({std::to_string(round) + "-" + std::to_string(k), "block", "v1", false, ciphertext()});
    }
    auto pushed = store.push((*accounts)[d], records);
    if (!pushed) die("bare push: " + pushed.error().full());
    return kBatch;
  };
}

// The two sides take turns, in slices of the run time, so that both meet the same load from
// whatever else shares the machine.
void compare(const char* name, const std::string& server_spec, const std::string& bare_spec) {
  test_support::SyncServerProcess::Options options;
  options.store = server_spec;
  options.args = {"--account-limit", "1000"};  // the bench's devices all come from this machine
  auto server = test_support::SyncServerProcess::start(options);
  if (!server) die(server.error().full());
  auto store = sync_server::store::open(bare_spec);
  if (!store) die("store: " + store.error().full());
  Side served{over_http((*server)->url())};
  Side bare{into_bare_store(**store)};
  constexpr int kSlices = 5;
  for (int slice = 0; slice < kSlices; ++slice) {
    // Each goes first as often as the other.
    Side& first = slice % 2 == 0 ? served : bare;
    Side& second = slice % 2 == 0 ? bare : served;
    run_slice(first, kRun / kSlices);
    run_slice(second, kRun / kSlices);
  }
  (*server)->stop();
  (*store)->close();
  std::printf(
      "%-10s push of 1 KiB records, %d devices: %.0f records/s over HTTP, %.0f records/s into the bare "
      "store, ratio %.2f (goal: stays >= 0.8x)\n",
      name, kDevices, served.rate(), bare.rate(), served.rate() / bare.rate());
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void live_channels_memory() {
  // One token holds them all, from one address.
  test_support::SyncServerProcess::Options options;
  options.args = {"--max-live-per-device", "1000", "--max-connections-per-address", "2000",
                  "--max-connections-per-account", "2000"};
  auto server = test_support::SyncServerProcess::start(options);
  if (!server) die(server.error().full());
  auto res =
      http::request((*server)->url(), "POST", "/v1/accounts",
                    Json{{"deviceName", "bench"}, {"recoveryVerifier", b64(32)}, {"wrappedKey", b64(73)}}.dump());
  if (res.status != 200) die("account: " + res.body);
  const std::string token = Json::parse(res.body)["deviceToken"];
  const long before = rss_kib((*server)->pid());
  std::vector<std::unique_ptr<http::LiveClient>> channels;
  for (int i = 0; i < 1000; ++i) {
    auto live = std::make_unique<http::LiveClient>();
    if (live->connect((*server)->url(), token) != 101) die("live channel " + std::to_string(i) + " refused");
    if (!live->next_text(std::chrono::seconds(5))) die("no first frame");
    channels.push_back(std::move(live));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kib((*server)->pid());
  std::printf("live channels: resident memory %.1f MiB idle, %.1f MiB with 1000 open channels (%.1f KiB per channel)\n",
              before / 1024.0, after / 1024.0, (after - before) / 1000.0);
  channels.clear();
  (*server)->stop();
}

}  // namespace

int main() {
  if (sodium_init() < 0 || !sync_server::secrets::init()) die("libsodium");
  // 1,000 channels need more descriptors than the usual soft limit; the server inherits this.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);

  {
    test_support::TempDir dir;
    compare("sqlite", "sqlite:" + (dir.path() / "served.db").string(), "sqlite:" + (dir.path() / "bare.db").string());
  }
  // Static, so that a die() on the way (std::exit) still stops the cluster.
  static auto cluster = test_support::PgCluster::start();
  if (cluster) {
    auto served = (*cluster)->fresh_database();
    auto bare = (*cluster)->fresh_database();
    if (!served || !bare) die("databases");
    compare("postgresql", *served, *bare);
  } else {
    std::printf("postgresql: skipped (%s)\n", cluster.error().full().c_str());
  }
  live_channels_memory();
  return 0;
}
