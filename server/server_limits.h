// The server's tunable limits, each with its default; set from the command line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sync_server {

struct Limits {
  std::size_t max_request_bytes = 16u << 20;  // a request body beyond this is refused with 413
  std::size_t max_record_bytes = 4u << 20;    // one record's ciphertext text beyond this: 413
  std::size_t max_push_records = 1000;        // more records in one push: 413
  std::size_t max_pull_records = 1000;        // a pull's `limit` is lowered to this
  std::size_t max_pull_bytes = 8u << 20;      // a pull page stops once its ciphertexts pass this
  std::int64_t pairing_seconds = 600;         // how long a pairing can be claimed
  int max_open_pairings = 5;                  // unclaimed, unexpired pairings per account
  int attempt_limit = 20;                     // pairing claims and recoveries per address ...
  std::int64_t attempt_window_seconds = 60;   // ... within this many seconds
};

}  // namespace sync_server
