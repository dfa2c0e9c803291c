// The inline code block commands. Each write reads its parent's lock flag and writes inside
// one transaction, so a parent locked in between can never receive clear text.
#include "base/uuid.h"
#include "block_repository.h"
#include "lib/block_record.h"
#include "lib/command_support.h"
#include "lib/commands.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace app_lib::commands {
namespace {

using base::sqlite::Connection;
using qor_shared::block_repository::BlockRepository;
using support::prefixed;
using Done = std::expected<bool, std::string>;

// Stands in only when the caller gives no language; an empty text that is given is stored as it
// is. The insert passes a language each time, so the column's own default in the schema, the same
// word, does not come into play here.
constexpr const char* kDefaultLanguage = "javascript";

// The lock flag of the inline block's parent, read on the transaction's connection; its
// failure text passes unprefixed.
std::expected<bool, std::string> parent_locked(Connection& conn, const std::string& inline_block_id) {
  // Must use the transaction's own connection: the overload that takes the pool, used for plain
  // reading below, would look at the flag outside the transaction.
  auto locked = inline_locked(conn, inline_block_id);
  if (!locked) return std::unexpected(locked.error().message());
  return *locked;
}

// One statement on an inline block that needs the vault unlocked while its parent is locked;
// the lock check and the statement share one transaction. Answers null.
CommandResult gated_statement(const CommandContext& ctx, const std::string& block_id, const char* prefix,
                              std::string_view sql, std::initializer_list<base::sqlite::Param> params) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  // BEGIN IMMEDIATE takes SQLite's write lock before the flag is read, so no other connection can
  // lock the parent until the commit. `params` points at an array that lives only for the caller's
  // full expression, which is enough because the work runs before this call returns.
  auto done = support::in_transaction(*pool, prefix, [&](Connection& conn) -> Done {
    auto locked = parent_locked(conn, block_id);
    if (!locked) return std::unexpected(locked.error());
    // Content is not touched here, so there is nothing to seal; the vault has to be open for the
    // change itself. Returning the error rolls the transaction back.
    if (*locked) {
      if (auto open = vault::require_unlocked(); !open) return std::unexpected(open.error());
    }
    // Only failure counts: a statement that matches no row still commits and answers null.
    auto changed = conn.execute(sql, params);
    if (!changed) return prefixed(prefix, changed.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

}  // namespace

CommandResult create_inline_block_with_parent(const CommandContext& ctx, const std::string& block_id,
                                              const std::string& parent_block_id, const OptionalText& language) {
  constexpr const char* kPrefix = "Failed to create inline block: ";
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  // Sync carries these ids to every device, and every device refuses a record whose id is no UUID.
  if (!base::uuid::is_uuid_text(block_id)) return std::unexpected(std::string(kPrefix) + "blockId must be a UUID");
  // Both ids are tested before the transaction begins, so a malformed one is refused without
  // taking the write lock.
  if (!base::uuid::is_uuid_text(parent_block_id)) {
    return std::unexpected(std::string(kPrefix) + "parentBlockId must be a UUID");
  }
  auto done = support::in_transaction(*pool, kPrefix, [&](Connection& conn) -> Done {
    // The inline block has no row yet, so parent_locked, which starts from the inline block's id,
    // can't be used; the flag is read from the parent itself.
    auto locked = block_locked(conn, parent_block_id);
    if (!locked) return std::unexpected(locked.error().message());
    // Even the empty starting content goes through sealing, because get_inline_block_by_id unseals
    // whatever it finds under a locked parent. The block id passed here is the one unseal is given
    // later.
    auto content = seal_if_locked(ctx.app, *locked, block_id, "");
    if (!content) return std::unexpected(content.error());
    const std::string now = qor_shared::block_repository::now_local();
    // A version 7 UUID begins with its creation time, so versions made at later milliseconds sort
    // after earlier ones as text. The insert trigger copies this version into the sync outbox.
    auto st = BlockRepository::create_inline_block(conn, block_id, parent_block_id, *content,
                                                   language.value_or(kDefaultLanguage), now, base::uuid::v7());
    if (!st) return prefixed(kPrefix, st.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  // Answers the number 0, where the other writes in this file answer null.
  return Json(0);
}

CommandResult update_inline_block_content(const CommandContext& ctx, const std::string& block_id,
                                          const std::string& content) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  constexpr const char* kPrefix = "Failed to update inline block content: ";
  auto done = support::in_transaction(*pool, kPrefix, [&](Connection& conn) -> Done {
    auto locked = parent_locked(conn, block_id);
    if (!locked) return std::unexpected(locked.error());
    // Sealing comes before the update, so when it fails the transaction rolls back and the old
    // content stays.
    auto stored = seal_if_locked(ctx.app, *locked, block_id, content);
    if (!stored) return std::unexpected(stored.error());
    // Time and version are renewed with the content; the update trigger queues whatever version
    // the row then holds, so keeping the old one would queue the change under a version already
    // used.
    auto changed = BlockRepository::update_inline_block_content(
        conn, block_id, *stored, qor_shared::block_repository::now_local(), base::uuid::v7());
    if (!changed) return prefixed(kPrefix, changed.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

CommandResult update_inline_block_language(const CommandContext& ctx, const std::string& block_id,
                                           const std::string& language) {
  // The values follow the numbered parameters: ?1 language, ?2 time, ?3 version, ?4 block id.
  // Reordering one list means reordering the other.
  return gated_statement(ctx, block_id, "Failed to update inline block language: ",
                         "UPDATE inline_blocks SET language = ?1, updatedAt = ?2, version = ?3 WHERE blockId = ?4",
                         {language, qor_shared::block_repository::now_local(), base::uuid::v7(), block_id});
}

CommandResult delete_inline_block(const CommandContext& ctx, const std::string& block_id) {
  // The delete trigger queues the removal for sync from the old row, so nothing else has to be
  // written here.
  return gated_statement(ctx, block_id,
                         "Failed to delete inline block: ", "DELETE FROM inline_blocks WHERE blockId = ?", {block_id});
}

CommandResult get_inline_block_by_id(const CommandContext& ctx, const std::string& block_id) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto locked = inline_locked(*pool, block_id);
  if (!locked) return std::unexpected(locked.error());

  constexpr const char* kPrefix = "Failed to get inline block: ";
  std::optional<InlineBlockRecord> found;
  {
    // The inner scope ends the statement first and then the connection, so neither is held while
    // the vault key is fetched below.
    auto conn = (*pool)->acquire();
    if (!conn) return prefixed(kPrefix, conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT blockId, parentBlockId, content, language, createdAt, updatedAt, version FROM inline_blocks WHERE "
        "blockId = ?");
    if (!stmt) return prefixed(kPrefix, stmt.error());
    if (auto st = stmt->bind_all({block_id}); !st) return prefixed(kPrefix, st.error());
    // Three outcomes: a failure is an error, false means no such row and answers null, and true
    // leaves the statement on the row to be read.
    auto has = stmt->step();
    if (!has) return prefixed(kPrefix, has.error());
    if (!*has) return Json(nullptr);
    auto record = inline_block_from_row(*stmt);
    if (!record) return prefixed(kPrefix, record.error());
    found = std::move(*record);
  }
  if (*locked) {
    // Reading never needs an unlocked vault: a locked vault answers the content empty.
    auto key = vault::key(ctx.app);
    if (!key) return std::unexpected(key.error().message());
    // Failing to get the key is an error, but content that can't be unsealed becomes an empty text
    // and the rest of the record is still answered.
    found->content = unseal(*key, found->block_id, found->content).value_or("");
  }
  return inline_block_json(std::move(*found));
}

}  // namespace app_lib::commands
