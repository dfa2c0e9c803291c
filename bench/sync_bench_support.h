// What the sync benchmarks share: fresh migrated databases, the block rows they move, and the
// bare cost they are measured against (sealing the same payloads and inserting the same rows
// with SQLite directly, in one transaction).
#pragma once

#include <sodium.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/uuid.h"
#include "crypto.h"
#include "sync_client.h"
#include "sync_store.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_support.h"

namespace bench::sync {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kInsertBlock =
    "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version) "
    "VALUES (?, ?, '2026-03-05T10:00:00+09:00', '2026-03-05T10:00:00+09:00', '2026-03-05', 'a0', ?)";

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

// Runs one coroutine on `io` to its end; its value.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  check(out.has_value(), "the coroutine");
  return std::move(*out);
}

// Our sync server on 127.0.0.1 with one account and the client of its first device.
struct ServerAccount {
  std::unique_ptr<test_support::SyncServerProcess> server;
  std::array<std::uint8_t, 32> verifier{};
  std::optional<qor_shared::sync_client::SyncClient> first;

  // The client of one more device of the account (joined by the recovery verifier).
  qor_shared::sync_client::SyncClient join(boost::asio::io_context& io, const char* name) const {
    return join_at(io, server->url(), name);
  }
  // The same for the account's server at `url` (from another process).
  qor_shared::sync_client::SyncClient join_at(boost::asio::io_context& io, const std::string& url,
                                              const char* name) const {
    namespace sc = qor_shared::sync_client;
    auto joined = run(io, sc::SyncClient::recover(url, name, verifier));
    check(joined.has_value(), "joining a device");
    auto client = sc::SyncClient::create(url, joined->device_token.view());
    check(client.has_value(), "the joined device's client");
    return *client;
  }
};

inline ServerAccount start_account(boost::asio::io_context& io) {
  namespace sc = qor_shared::sync_client;
  ServerAccount out;
  auto server = test_support::SyncServerProcess::start();
  check(server.has_value(), "starting the sync server");
  out.server = std::move(*server);
  randombytes_buf(out.verifier.data(), out.verifier.size());
  const std::vector<std::uint8_t> wrapped(73, 1);
  auto made = run(io, sc::SyncClient::create_account(out.server->url(), "first", out.verifier, wrapped));
  check(made.has_value(), "creating the account");
  auto client = sc::SyncClient::create(out.server->url(), made->device_token.view());
  check(client.has_value(), "the first client");
  out.first.emplace(std::move(*client));
  return out;
}

inline std::shared_ptr<base::sqlite::Pool> fresh_db(const std::filesystem::path& path) {
  { auto migrated = test_support::migrated_db(path); }
  auto pool = base::sqlite::Pool::open(path);
  check(pool.has_value(), "opening the database");
  return *pool;
}

struct Row {
  std::string id, content, version;
};

inline std::vector<Row> make_rows(int count) {
  std::vector<Row> rows(count);
  for (int i = 0; i < count; ++i) {
    rows[i] = {base::uuid::v7(), "Note " + std::to_string(i) + ": " + std::string(200, 'a' + i % 26), base::uuid::v7()};
  }
  return rows;
}

// Inserts the rows as blocks in one transaction (the triggers queue each one).
inline void insert_rows(base::sqlite::Pool& pool, const std::vector<Row>& rows) {
  auto conn = pool.acquire();
  auto tx = base::sqlite::Transaction::begin(**conn);
  auto stmt = (*conn)->prepare(kInsertBlock);
  for (const auto& r : rows) {
    (void)stmt->reset();
    (void)stmt->bind_all({r.id, r.content, r.version});
    check(stmt->step().has_value(), "inserting");
  }
  check(tx->commit().has_value(), "commit");
}

// Milliseconds to seal every row's payload under `account` and insert the rows into a fresh
// database at `path`.
inline double bare_seal_and_insert(const std::filesystem::path& path, const std::vector<Row>& rows,
                                   const qor_shared::crypto::SecretKey& account) {
  namespace ss = qor_shared::sync_store;
  auto pool = fresh_db(path);
  const auto t0 = Clock::now();
  std::size_t sink = 0;
  {
    auto conn = pool->acquire();
    auto tx = base::sqlite::Transaction::begin(**conn);
    auto stmt = (*conn)->prepare(kInsertBlock);
    for (const auto& r : rows) {
      const std::string payload =
          ss::write_payload(ss::BlockPayload{"markdown", r.content, "2026-03-05T10:00:00+09:00",
                                             "2026-03-05T10:00:00+09:00", "2026-03-05", "a0", false, std::nullopt});
      const std::string aad = qor_shared::crypto::record_aad("block", r.id, r.version, false);
      auto env =
          qor_shared::crypto::seal(account, qor_shared::crypto::as_bytes(payload), qor_shared::crypto::as_bytes(aad));
      sink += qor_shared::crypto::base64_encode(*env).size();
      (void)stmt->reset();
      (void)stmt->bind_all({r.id, r.content, r.version});
      check(stmt->step().has_value(), "bare insert");
    }
    check(tx->commit().has_value(), "bare commit");
  }
  check(sink > 0, "sealing");
  return ms_since(t0);
}

}  // namespace bench::sync
