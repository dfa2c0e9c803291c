// The vault commands. `vault_lock`, `vault_touch` and `vault_status` run inline in the router
// and never fail; `vault_unlock` waits for the system's authentication prompt.
#include "lib/block_locking.h"
#include "lib/commands.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace app_lib::commands {

// Success carries no data and answers JSON null; a failed unlock answers with the error's message.
CommandResult vault_unlock(const CommandContext& ctx, const std::string& reason) {
  if (auto st = vault::unlock(ctx.app, reason); !st) return std::unexpected(st.error().message());
  return Json(nullptr);
}

CommandResult vault_lock(const CommandContext&) {
  vault::lock();
  return Json(nullptr);
}

// A locked vault is an answer here, not an error: has_value() turns the failure of
// require_unlocked into false.
CommandResult vault_touch(const CommandContext&) { return Json(vault::require_unlocked().has_value()); }

CommandResult vault_status(const CommandContext&) {
  Json status;
  status["unlocked"] = vault::is_unlocked();
  return status;
}

CommandResult lock_block(const CommandContext& ctx, const std::string& block_id) {
  // The state pointer can be null while the application starts, so it is tested before set_locked
  // dereferences it.
  if (!ctx.state) return std::unexpected(std::string(kStillStarting));
  auto record = set_locked(ctx.app, *ctx.state, block_id, true);
  if (!record) return std::unexpected(record.error());
  return to_json(*record);
}

CommandResult unlock_block(const CommandContext& ctx, const std::string& block_id) {
  // Unlike lock_block, this needs an open vault. That is checked before the state, so a locked
  // vault is the error reported even during start.
  if (auto open = vault::require_unlocked(); !open) return std::unexpected(open.error());
  if (!ctx.state) return std::unexpected(std::string(kStillStarting));
  auto record = set_locked(ctx.app, *ctx.state, block_id, false);
  if (!record) return std::unexpected(record.error());
  return to_json(*record);
}

}  // namespace app_lib::commands
