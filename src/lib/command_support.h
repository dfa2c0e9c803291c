// Small pieces shared by the note, inline, collection and settings command bodies: taking the
// notes pool, prefixing an error with a command's context text, and running work inside one
// transaction on one pooled connection. Stateless; thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/sqlite.h"
#include "lib/commands.h"

namespace app_lib::support {

using PoolPtr = std::shared_ptr<base::sqlite::Pool>;

// The notes pool, or the text of why it is not there, unchanged.
inline std::expected<PoolPtr, std::string> pool_of(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kStillStarting));
  return ctx.state->pool();
}

// A command's context text in front of the error's own message (no chain of causes).
inline std::unexpected<std::string> prefixed(std::string_view prefix, const base::Error& error) {
  return std::unexpected(std::string(prefix) + error.message());
}

// Runs `work(conn)` inside one BEGIN IMMEDIATE transaction and commits when it succeeds; a
// failed `work` rolls back. `work` answers std::expected<T, std::string> with final texts;
// failures of taking the connection, beginning or committing get `prefix`.
template <class Work>
auto in_transaction(const PoolPtr& pool, std::string_view prefix, Work&& work)
    -> decltype(work(std::declval<base::sqlite::Connection&>())) {
  auto conn = pool->acquire();
  if (!conn) return prefixed(prefix, conn.error());
  auto tx = base::sqlite::Transaction::begin(**conn);
  if (!tx) return prefixed(prefix, tx.error());
  auto result = work(**conn);
  if (!result) return result;
  if (auto st = tx->commit(); !st) return prefixed(prefix, st.error());
  return result;
}

}  // namespace app_lib::support
