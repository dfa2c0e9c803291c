// The server's tunable limits, each with its default; set from the command line (`--help` and
// the README list them with these defaults).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sync_server {

struct Limits {
  // Requests and records.
  std::size_t max_request_bytes = 16u << 20;            // a device request body beyond this: 413
  std::size_t max_tokenless_request_bytes = 64u << 10;  // account, recovery and claim bodies: 413
  std::size_t max_record_bytes = 4u << 20;              // one record's ciphertext text beyond this: 413
  std::size_t max_push_records = 1000;                  // more records in one push: 413
  std::size_t max_pull_records = 1000;                  // a pull's `limit` is lowered to this
  std::size_t max_pull_bytes = 8u << 20;                // a pull page stops once its ciphertexts pass this
  std::int64_t max_account_bytes = 256ll << 20;         // bytes kept per account (store.h counts them): 403 beyond
  std::int64_t max_account_records = 1000000;           // records kept per account, deletions included: 403 beyond
  std::size_t max_body_bytes = 512u << 20;              // request bodies held in memory at once, in all: 503
  std::size_t max_account_body_bytes = 64u << 20;       // ... of one account's device requests: 429

  // Pairings and attempts per client address (IPv4 address or IPv6 /64).
  std::int64_t pairing_seconds = 600;          // how long a pairing can be claimed
  int max_open_pairings = 5;                   // unclaimed, unexpired pairings per account
  int attempt_limit = 20;                      // pairing claims and recoveries per address ...
  std::int64_t attempt_window_seconds = 60;    // ... within this many seconds: 429
  int account_limit = 10;                      // account creations per address ...
  std::int64_t account_window_seconds = 3600;  // ... within this many seconds: 429
  std::size_t attempt_table_size = 100000;     // addresses remembered per limit; the oldest go first

  // Connections.
  std::size_t max_connections = 10000;            // open at once (lowered to fit the open-file limit)
  std::size_t max_connections_per_address = 256;  // open at once from one client address: 503
  std::size_t max_connections_per_account = 32;   // device requests and live channels of one account: 429
  std::int64_t waiting_grace_seconds = 5;         // a device request waiting on its client may be closed
                                                  // after this long when every connection is taken
  std::int64_t head_timeout_seconds = 10;         // for a request's head, once its first byte came
  std::int64_t keep_alive_seconds = 120;          // idle between two requests of one connection
  std::int64_t request_timeout_seconds = 60;      // for a request's body
  std::size_t linger_bytes = 64u << 20;           // body discarded after a refusal, so the client reads it ...
  std::int64_t linger_seconds = 10;               // ... for at most this long
  std::int64_t live_idle_seconds = 75;            // a live channel that sends nothing (no pong either) is dropped
  int max_live_per_device = 3;                    // open live channels per device; the oldest is closed
};

}  // namespace sync_server
