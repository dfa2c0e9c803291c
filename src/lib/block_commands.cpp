// The block commands: listing, reading, creating, saving, titling, deleting and resetting.
#include <array>
#include <atomic>

#include "base/log.h"
#include "base/uuid.h"
#include "collections.h"
#include "fractional_index.h"
#include "lib/block_locking.h"
#include "lib/block_record.h"
#include "lib/command_support.h"
#include "lib/commands.h"
#include "text.h"
#include "vault.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace app_lib::commands {
namespace {

using base::sqlite::Connection;
using support::prefixed;

constexpr const char* kTarget = "app_lib";

constexpr const char* kInsertBlock =
    "INSERT INTO blocks (blockId, content, contentType, assignedDate, sortKey, createdAt, updatedAt, version)\n"
    "         VALUES (?, '', 'markdown', ?, ?, ?, ?, ?)";

// Reads the first column of at most one row as text; none when there is no row.
base::Result<std::optional<std::string>> text_value(Connection& conn, std::string_view sql,
                                                    std::initializer_list<base::sqlite::Param> params) {
  auto stmt = conn.cached(sql);
  if (!stmt) return base::fail(stmt.error());
  if (auto st = stmt->bind_all(params); !st) return base::fail(st.error());
  auto has = stmt->step();
  if (!has) return base::fail(has.error());
  if (!*has) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// The key for a new block of `date`: after `after_id` (and before the day's next key) when that
// block exists, else at the end of the day.
std::expected<std::string, std::string> new_sort_key(Connection& conn, const std::string& date,
                                                     const OptionalText& after_id) {
  namespace fi = qor_shared::fractional_index;
  if (after_id) {
    auto after = text_value(conn, "SELECT sortKey FROM blocks WHERE blockId = ?", {*after_id});
    if (!after) return prefixed("Failed to get after block sort_key: ", after.error());
    if (*after) {
      auto next =
          text_value(conn, "SELECT sortKey FROM blocks WHERE assignedDate = ? AND sortKey > ? ORDER BY sortKey LIMIT 1",
                     {date, **after});
      if (!next) return prefixed("Failed to get next block sort_key: ", next.error());
      return *next ? fi::generate_key_between(**after, **next) : fi::generate_key_after(**after);
    }
  }
  auto last =
      text_value(conn, "SELECT sortKey FROM blocks WHERE assignedDate = ? ORDER BY sortKey DESC LIMIT 1", {date});
  if (!last) return prefixed("Failed to get last sort_key: ", last.error());
  return *last ? fi::generate_key_after(**last) : fi::generate_first_key();
}

base::Result<std::int64_t> insert_block(Connection& conn, const std::string& id, const std::string& date,
                                        const std::string& key, const std::string& now, const std::string& version) {
  return conn.execute(kInsertBlock, {id, date, key, now, now, version});
}

// The stored version and lock flag, or none when the block is gone.
struct VersionRow {
  std::string version;
  bool locked;
};
base::Result<std::optional<VersionRow>> read_version(Connection& conn, const std::string& block_id) {
  auto stmt = conn.cached("SELECT version, isLocked FROM blocks WHERE blockId = ?");
  if (!stmt) return base::fail(stmt.error());
  if (auto st = stmt->bind_all({block_id}); !st) return base::fail(st.error());
  auto has = stmt->step();
  if (!has) return base::fail(has.error());
  if (!*has) return std::optional<VersionRow>();
  if (stmt->column_is_null(0) || stmt->column_is_null(1)) {
    return base::fail("error occurred while decoding a column: unexpected null");
  }
  return std::optional<VersionRow>(VersionRow{stmt->column_text(0), stmt->column_int64(1) != 0});
}

std::unexpected<std::string> block_not_found(const std::string& block_id) {
  return std::unexpected("Block " + block_id + " not found");
}

// Writes every row of `stmt` as a JSON array of revealed records onto `out`.
base::Status append_block_rows(std::string& out, const shell::AppHandle& app, base::sqlite::Statement& stmt,
                               RecordForm form) {
  out += '[';
  bool first = true;
  while (true) {
    auto has = stmt.step();
    if (!has) return base::fail(has.error());
    if (!*has) break;
    if (!first) out += ',';
    first = false;
    if (auto st = append_revealed_json(out, app, stmt, form); !st) return st;
  }
  out += ']';
  return {};
}

// Room for the bridge to wrap the answer in its message without another copy.
void leave_headroom(shell::JsonText& out) {
  if (out.text.capacity() - out.text.size() < shell::JsonText::kHeadroom) {
    out.text.reserve(out.text.size() + shell::JsonText::kHeadroom);
  }
}

constexpr const char* kListOrder = "ORDER BY assignedDate DESC, sortKey";

// Every block in the list's order, written as text row by row: no value tree of every block
// beside it.
TextCommandResult list_blocks(const CommandContext& ctx, RecordForm form) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  constexpr const char* kPrefix = "Failed to load blocks: ";
  auto conn = (*pool)->acquire();
  if (!conn) return prefixed(kPrefix, conn.error());
  static const std::string sql = select_blocks(kListOrder);
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return prefixed(kPrefix, stmt.error());
  // Sized after the last answer, so that a long list is not copied as it grows.
  static std::array<std::atomic<std::size_t>, 2> last_sizes{};
  auto& last_size = last_sizes[form == RecordForm::kFull ? 0 : 1];
  shell::JsonText out;
  out.text.reserve(last_size.load(std::memory_order_relaxed) * 17 / 16 + shell::JsonText::kHeadroom);
  if (auto st = append_block_rows(out.text, ctx.app, *stmt, form); !st) return prefixed(kPrefix, st.error());
  last_size.store(out.text.size(), std::memory_order_relaxed);
  leave_headroom(out);
  return out;
}

}  // namespace

TextCommandResult load_all_blocks(const CommandContext& ctx) { return list_blocks(ctx, RecordForm::kFull); }

TextCommandResult load_timeline_blocks(const CommandContext& ctx) { return list_blocks(ctx, RecordForm::kTimeline); }

// The blocks a timeline shown in `order` opens on, so that its first cards are drawn before
// every block has been read: the first days in that order holding at least
// kTimelineStartBlocks blocks, whole days only, and also today's and the newest day's blocks
// (where the first block to activate lies). "complete" tells that these are every block.
TextCommandResult load_timeline_start(const CommandContext& ctx, const std::string& order, const std::string& today) {
  constexpr const char* kPrefix = "Failed to load blocks: ";
  const bool newest_first = order == "desc";
  if (!newest_first && order != "asc")
    return std::unexpected(std::string(kPrefix) + "the order is neither asc nor desc");
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return prefixed(kPrefix, conn.error());

  // The date of the first days' last block; none when there are fewer blocks than that.
  auto edge = text_value(**conn,
                         newest_first ? "SELECT assignedDate FROM blocks ORDER BY assignedDate DESC LIMIT 1 OFFSET ?"
                                      : "SELECT assignedDate FROM blocks ORDER BY assignedDate ASC LIMIT 1 OFFSET ?",
                         {static_cast<std::int64_t>(kTimelineStartBlocks - 1)});
  if (!edge) return prefixed(kPrefix, edge.error());
  const bool complete = !*edge;

  static const std::string all_sql = select_blocks(kListOrder);
  static const std::string newest_sql =
      select_blocks(std::string("WHERE assignedDate >= ? OR assignedDate = ? ") + kListOrder);
  static const std::string oldest_sql =
      select_blocks(std::string("WHERE assignedDate <= ? OR assignedDate = ? "
                                "OR assignedDate = (SELECT MAX(assignedDate) FROM blocks) ") +
                    kListOrder);
  auto stmt = (*conn)->cached(complete ? all_sql : newest_first ? newest_sql : oldest_sql);
  if (!stmt) return prefixed(kPrefix, stmt.error());
  if (!complete) {
    if (auto st = stmt->bind_all({**edge, today}); !st) return prefixed(kPrefix, st.error());
  }
  shell::JsonText out;
  out.text = complete ? R"({"complete":true,"blocks":)" : R"({"complete":false,"blocks":)";
  if (auto st = append_block_rows(out.text, ctx.app, *stmt, RecordForm::kTimeline); !st)
    return prefixed(kPrefix, st.error());
  out.text += '}';
  leave_headroom(out);
  return out;
}

CommandResult get_block_by_id(const CommandContext& ctx, const std::string& block_id) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  constexpr const char* kPrefix = "Failed to get block: ";
  std::optional<BlockRecord> found;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return prefixed(kPrefix, conn.error());
    auto read = read_block(**conn, block_id);
    if (!read) return prefixed(kPrefix, read.error());
    found = std::move(*read);
  }
  if (!found) return Json(nullptr);
  return to_json(reveal(ctx.app, std::move(*found)));
}

CommandResult create_block(const CommandContext& ctx, const std::string& assigned_date,
                           const OptionalText& insert_after_block_id, const OptionalText& collection_id) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  const std::string now = now_timestamp();
  const std::string block_id = base::uuid::v7();
  const std::string version = base::uuid::v7();
  constexpr const char* kCreate = "Failed to create block: ";

  std::string key;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return prefixed("Failed to get last sort_key: ", conn.error());
    auto made = new_sort_key(**conn, assigned_date, insert_after_block_id);
    if (!made) return std::unexpected(made.error());
    key = std::move(*made);
  }

  if (collection_id && *collection_id == qor_shared::collections::kVaultId) {
    // A block filed into the vault is inserted and locked in one transaction: it never exists
    // as a plain block that the answer would call locked.
    auto vault_key = vault::key(ctx.app);
    if (!vault_key) return std::unexpected(vault_key.error().message());
    auto stored = support::in_transaction(*pool, kCreate, [&](Connection& conn) -> std::expected<bool, std::string> {
      if (auto ins = insert_block(conn, block_id, assigned_date, key, now, version); !ins)
        return prefixed(kCreate, ins.error());
      auto locked = qor_shared::vault::set_block_locked_in(conn, *vault_key, block_id, true);
      if (!locked) return prefixed(kCreate, locked.error());
      return true;
    });
    if (!stored) return std::unexpected(stored.error());
    if (auto conn = (*pool)->acquire()) qor_shared::vault::flush_log(**conn);
  } else {
    auto conn = (*pool)->acquire();
    if (!conn) return prefixed(kCreate, conn.error());
    if (auto ins = insert_block(**conn, block_id, assigned_date, key, now, version); !ins)
      return prefixed(kCreate, ins.error());
  }

  if (collection_id && *collection_id != qor_shared::collections::kInboxId &&
      *collection_id != qor_shared::collections::kVaultId) {
    auto filed = qor_shared::collections::set_membership(*pool, block_id, *collection_id, true);
    if (!filed) {
      base::log::warn(kTarget, "[BLOCK] New block " + block_id + " not added to Some(" +
                                   qor_shared::text::debug_quote(*collection_id) + "): " + filed.error().message());
    }
  }

  auto block = fetch_block(ctx.app, *pool, block_id);
  if (!block) return std::unexpected(block.error());
  return to_json(std::move(*block));
}

CommandResult save_block_immediate(const CommandContext& ctx, const std::string& block_id, const std::string& content,
                                   const std::string& version) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  const std::string now = now_timestamp();
  constexpr const char* kCheck = "Failed to check block version: ";
  auto conn = (*pool)->acquire();
  if (!conn) return prefixed(kCheck, conn.error());
  constexpr const char* kUpdate =
      "UPDATE blocks SET content = ?, updatedAt = ?, version = ? WHERE blockId = ? AND version <= ? AND isLocked = ?";
  const auto saved = [&] {
    base::log::info(kTarget,
                    "[SAVE] ✅ Saved block " + block_id + " to SQLite (" + std::to_string(content.size()) + " chars)");
    return Json(true);
  };

  // The usual save, of a plain note over an older version, is the guarded UPDATE alone: the
  // steps below it (and their read) are for everything else.
  auto plain = (*conn)->execute(kUpdate, {content, now, version, block_id, version, false});
  if (!plain) return prefixed("Failed to save block: ", plain.error());
  if (*plain > 0) return saved();

  auto stored = read_version(**conn, block_id);
  if (!stored) return prefixed(kCheck, stored.error());
  if (!*stored) return block_not_found(block_id);
  // Versions order bytewise, as SQLite compares text, so this agrees with the UPDATE's guard.
  if ((*stored)->version > version) {
    base::log::info(kTarget, "[SAVE] ⚠️ Skipped saving block " + block_id +
                                 " - newer version exists (local: " + version + ", db: " + (*stored)->version + ")");
    return Json(false);
  }
  const bool locked = (*stored)->locked;
  auto text = seal_if_locked(ctx.app, locked, block_id, content);
  if (!text) return std::unexpected(text.error());

  // Written only over a version that is not newer, and only while the lock flag is the one
  // the text was prepared for.
  auto changed = (*conn)->execute(kUpdate, {*text, now, version, block_id, version, locked});
  if (!changed) return prefixed("Failed to save block: ", changed.error());
  if (*changed > 0) return saved();
  auto again = read_version(**conn, block_id);
  if (!again) return prefixed(kCheck, again.error());
  if (!*again) return block_not_found(block_id);
  return Json(false);
}

CommandResult set_block_title(const CommandContext& ctx, const std::string& block_id, const std::string& title) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto locked = block_locked(*pool, block_id);
  if (!locked) return std::unexpected(locked.error());
  std::optional<qor_shared::crypto::SecretKey> key;
  if (*locked) {
    auto got = vault::key(ctx.app);
    if (!got) return std::unexpected(got.error().message());
    key.emplace(std::move(*got));
  }
  auto set = qor_shared::vault::set_block_title(*pool, key ? &*key : nullptr, block_id, title);
  key.reset();
  if (!set) return prefixed("Failed to set block title: ", set.error());
  auto block = fetch_block(ctx.app, *pool, block_id);
  if (!block) return std::unexpected(block.error());
  return to_json(std::move(*block));
}

CommandResult delete_block(const CommandContext& ctx, const std::string& block_id) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  // The DELETE matches only the lock flag that was checked; when the block was locked or
  // unlocked in between, the check runs again (a few times at most).
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto locked = block_locked(*pool, block_id);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) {
      if (auto open = vault::require_unlocked(); !open) return std::unexpected(open.error());
    }
    auto conn = (*pool)->acquire();
    if (!conn) return prefixed("Failed to delete block: ", conn.error());
    auto deleted = (*conn)->execute("DELETE FROM blocks WHERE blockId = ? AND isLocked = ?", {block_id, *locked});
    if (!deleted) return prefixed("Failed to delete block: ", deleted.error());
    if (*deleted > 0) return Json(nullptr);
    auto still = qor_shared::vault::is_block_locked(**conn, block_id);
    if (!still) return prefixed("Failed to delete block: ", still.error());
    if (!still->has_value()) return Json(nullptr);  // no such block: nothing to delete
  }
  return std::unexpected("Failed to delete block: block " + block_id + " kept changing while it was being deleted");
}

CommandResult reset_all_data(const CommandContext& ctx) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  static constexpr std::array<const char*, 9> kStatements = {
      "INSERT OR REPLACE INTO sync_apply_guard (id) VALUES (1)",
      "DELETE FROM inline_blocks",
      "DELETE FROM blocks",
      "DELETE FROM block_collections",
      "DELETE FROM collections",
      "DELETE FROM sync_outbox",
      "DELETE FROM sync_deferred",
      "DELETE FROM sync_state",
      "DELETE FROM sync_apply_guard",
  };
  auto done = support::in_transaction(*pool, "", [&](Connection& conn) -> std::expected<bool, std::string> {
    for (const char* sql : kStatements) {
      if (auto st = conn.execute(sql); !st) {
        return std::unexpected("Failed to reset data (" + std::string(sql) + "): " + st.error().message());
      }
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return Json("All data has been reset successfully");
}

}  // namespace app_lib::commands
