// Devices that load a sync server: each joins an account (the first device makes it, the others
// recover it), pushes a few new records and one record that all devices of its account keep
// rewriting, and pulls to the end, round after round; afterwards every device must hold every
// record its account accepted, newest version, and nothing of another account. Used by the
// load test and the load benchmark. A device is driven by one thread at a time.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sync_client.h"
#include "tests/support/plain_http.h"

namespace test_support::load {

using Clock = std::chrono::steady_clock;

struct Device {
  int account = 0;
  int index = 0;
  std::string url;  // the server instance this device talks to
  std::string token;
  // What this device saw accepted, and what it pulled: record id -> newest version.
  std::map<std::string, std::string> accepted;
  std::map<std::string, std::string> pulled;
  std::int64_t cursor = 0;
  std::uint64_t pushes = 0, pulls = 0, records_pushed = 0, records_pulled = 0;
  std::vector<double> push_ms, pull_ms;  // latency of every request
  std::vector<std::string> faults;
};

inline std::string b64(const std::string& raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Base64 of n random bytes.
inline std::string random_b64(std::size_t n) {
  std::string raw(n, '\0');
  randombytes_buf(raw.data(), n);
  return b64(raw);
}

// The ciphertext names its account, so that a record that crosses accounts is recognised.
inline std::string ciphertext_for(int account, const std::string& id) {
  return b64("account " + std::to_string(account) + " record " + id + std::string(200, '.'));
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `devices_per_account` devices for each of `accounts` accounts; device i talks to url_of(i).
// Fails (an empty list, the reason in `why`) when a join is refused.
inline std::vector<Device> join(int accounts, int devices_per_account, const std::function<std::string(int)>& url_of,
                                std::string& why) {
  using Json = nlohmann::json;
  std::vector<Device> devices;
  for (int a = 0; a < accounts; ++a) {
    std::string verifier(32, '\0');
    randombytes_buf(verifier.data(), verifier.size());
    const std::string recovery = b64(verifier);
    for (int i = 0; i < devices_per_account; ++i) {
      Device d;
      d.account = a;
      d.index = i;
      d.url = url_of(static_cast<int>(devices.size()));
      auto res =
          i == 0 ? http::request(d.url, "POST", "/v1/accounts",
                                 Json{{"deviceName", "d0"},
                                      {"recoveryVerifier", recovery},
                                      {"wrappedKey", b64("key of " + std::to_string(a))}}
                                     .dump())
                 : http::request(d.url, "POST", "/v1/recover",
                                 Json{{"deviceName", "d" + std::to_string(i)}, {"recoveryVerifier", recovery}}.dump());
      if (res.status != 200) {
        why = "join answered " + std::to_string(res.status) + ": " + res.body;
        return {};
      }
      d.token = Json::parse(res.body)["deviceToken"];
      devices.push_back(std::move(d));
    }
  }
  return devices;
}

inline void pull_until_done(http::Connection& conn, Device& d, int max_pages) {
  for (int page = 0; page < max_pages; ++page) {
    const auto start = Clock::now();
    auto res = conn.request("GET", "/v1/sync/pull?since=" + std::to_string(d.cursor) + "&limit=500", std::nullopt,
                            http::bearer(d.token));
    d.pull_ms.push_back(ms_since(start));
    ++d.pulls;
    if (res.status != 200) {
      d.faults.push_back("pull answered " + std::to_string(res.status) + ": " + res.body.substr(0, 200));
      return;
    }
    auto answer = qor_shared::sync_client::read_pull_response(res.body);
    if (!answer) {
      d.faults.push_back("pull answer: " + answer.error().full());
      return;
    }
    if (answer->cursor < d.cursor) d.faults.push_back("cursor went back");
    d.cursor = answer->cursor;
    for (const auto& r : answer->records) {
      ++d.records_pulled;
      if (r.ciphertext != ciphertext_for(d.account, r.record_id)) {
        d.faults.push_back("record " + r.record_id + " of another account, or altered");
      }
      auto& version = d.pulled[r.record_id];
      if (r.version > version) version = r.version;
    }
    if (!answer->has_more) return;
  }
}

// One live block record of `d`'s account as a push carries it.
inline nlohmann::json block_record(const Device& d, const std::string& id, const std::string& version) {
  return {{"recordId", id},
          {"recordType", "block"},
          {"version", version},
          {"deleted", false},
          {"ciphertext", ciphertext_for(d.account, id)}};
}

// Pushes and pulls until `stop_at`, or the first fault.
inline void run(Device& d, Clock::time_point stop_at) {
  using Json = nlohmann::json;
  http::Connection conn(d.url);
  for (std::uint64_t round = 0; Clock::now() < stop_at && round < 10000000; ++round) {
    Json records = Json::array();
    const int fresh = 1 + static_cast<int>(round % 4);
    for (int k = 0; k < fresh; ++k) {
      const std::string id = "d" + std::to_string(d.index) + "-" + std::to_string(round) + "-" + std::to_string(k);
      records.push_back(block_record(d, id, "v1"));
    }
    char version[64];
    std::snprintf(version, sizeof version, "%020lld-%d",
                  static_cast<long long>(Clock::now().time_since_epoch().count()), d.index);
    records.push_back(block_record(d, "shared", version));
    const auto start = Clock::now();
    auto res = conn.request("POST", "/v1/sync/push", Json{{"records", records}}.dump(), http::bearer(d.token));
    d.push_ms.push_back(ms_since(start));
    ++d.pushes;
    if (res.status != 200) {
      d.faults.push_back("push answered " + std::to_string(res.status) + ": " + res.body.substr(0, 200));
      return;
    }
    auto answer = qor_shared::sync_client::read_push_response(res.body);
    if (!answer) {
      d.faults.push_back("push answer: " + answer.error().full());
      return;
    }
    if (answer->accepted.size() + answer->stale.size() != records.size()) d.faults.push_back("records unanswered");
    for (const auto& ref : answer->accepted) {
      ++d.records_pushed;
      auto& v = d.accepted[ref.record_id];
      if (ref.version > v) v = ref.version;
    }
    pull_until_done(conn, d, 20);
    if (!d.faults.empty()) return;
  }
}

// Every device catches up; then the records each lacks of what its account accepted, over all.
inline std::size_t catch_up_and_count_missing(std::vector<Device>& devices) {
  std::map<int, std::map<std::string, std::string>> accepted_by_account;
  for (auto& d : devices) {
    for (const auto& [id, v] : d.accepted) {
      auto& best = accepted_by_account[d.account][id];
      if (v > best) best = v;
    }
  }
  std::size_t missing = 0;
  for (auto& d : devices) {
    http::Connection conn(d.url);
    pull_until_done(conn, d, 100000);
    for (const auto& [id, v] : accepted_by_account[d.account]) {
      auto it = d.pulled.find(id);
      if (it == d.pulled.end() || it->second != v) ++missing;
    }
    if (d.pulled.size() != accepted_by_account[d.account].size()) d.faults.push_back("holds records never accepted");
  }
  return missing;
}

// The p-th percentile (0 to 100) of the values.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace test_support::load
