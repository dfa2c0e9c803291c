// The sync server's peak memory (VmHWM) under two floods of one account:
//
// 1. 60 pushes that announce 16 MiB bodies, each send 15 MiB of it and then hold the connection.
// 2. Eight pushes at once of 16 MiB bodies packed with "[0,0,...]".
//
// The goal: the server's peak stays within its bounds for buffered bodies (64 MiB per account by
// default) and a small multiple of them for parsing, far below a gigabyte. Runs the server that
// MORVIK_SYNC_SERVER names (so an older build can be measured the same way). Prints, never judges.
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/support/plain_http.h"
#include "tests/support/sync_load.h"
#include "tests/support/sync_server_process.h"

namespace {

namespace http = test_support::http;
using Json = nlohmann::json;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_server_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<test_support::SyncServerProcess> start() {
  auto server = test_support::SyncServerProcess::start();
  if (!server) die(server.error().full());
  return std::move(*server);
}

std::string new_token(const std::string& url) {
  Json body{{"deviceName", "bench"}};
  body["recoveryVerifier"] = test_support::load::random_b64(32);
  body["wrappedKey"] = test_support::load::random_b64(73);
  auto res = http::request(url, "POST", "/v1/accounts", body.dump());
  if (res.status != 200) die("account: " + std::to_string(res.status) + " " + res.body);
  return Json::parse(res.body)["deviceToken"].get<std::string>();
}

double mib(long kib) { return kib / 1024.0; }

void held_bodies() {
  auto server = start();
  const std::string url = server->url();
  const std::string token = new_token(url);
  const long start_kib = server->peak_resident_kib();
  constexpr int kHeld = 60;
  const std::string head = "POST /v1/sync/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(16u << 20) +
                           "\r\n\r\n";
  const std::string part(15u << 20, 'A');
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < kHeld; ++i) {
    holders.emplace_back([&] {
      try {
        boost::asio::io_context ioc;
        auto socket = http::open_socket(ioc, url, "", 30s);
        boost::asio::write(*socket, boost::asio::buffer(head));
        boost::asio::write(*socket, boost::asio::buffer(part));
      } catch (const std::exception&) {
        // Refused and closed before all of it went: held no longer.
      }
      ++sent;
      for (int wait = 0; wait < 600 && !done; ++wait) std::this_thread::sleep_for(50ms);
    });
  }
  for (int wait = 0; wait < 1200 && sent < kHeld; ++wait) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  const long peak = server->peak_resident_kib();
  done = true;
  for (auto& t : holders) t.join();
  std::printf("%d held push bodies of 15 MiB: peak %.1f MiB (at start %.1f MiB)\n", kHeld, mib(peak), mib(start_kib));
}

void packed_values() {
  auto server = start();
  const std::string url = server->url();
  const std::string token = new_token(url);
  std::string body = "{\"records\":[0";
  body.reserve(16u << 20);
  while (body.size() < (16u << 20) - 8) body += ",0";
  body += "]}";
  const std::string bytes = http::wire(url, "POST", "/v1/sync/push", body, http::bearer(token));
  const long start_kib = server->peak_resident_kib();
  std::vector<std::future<http::Answer>> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(std::async(std::launch::async, [&] { return http::send_whole(url, bytes, "", 120s); }));
  }
  std::string statuses;
  for (auto& s : sent) statuses += " " + std::to_string(s.get().status);
  const long peak = server->peak_resident_kib();
  std::printf("8 concurrent 16 MiB pushes of [0,0,...] (answered%s): peak %.1f MiB (at start %.1f MiB)\n",
              statuses.c_str(), mib(peak), mib(start_kib));
}

}  // namespace

int main() {
  if (sodium_init() < 0) die("sodium_init failed");
  std::printf("goal: peak within the body budget (64 MiB per account) and a small multiple for parsing\n");
  held_bodies();
  packed_values();
  return 0;
}
