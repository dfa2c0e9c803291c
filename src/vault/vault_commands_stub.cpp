/*
 * Answers each vault and block-locking command with an error that names it, ignoring the arguments
 * and touching no state.
 */
#include "lib/commands.h"

// Placeholders until the vault commands land on this build.
namespace app_lib::commands {
namespace {
// For example, vault_lock gives "vault_lock is not available yet". Even vault_status fails this
// way instead of reporting a locked vault.
CommandResult not_available(const char* name) {
  return std::unexpected(std::string(name) + " is not available yet");
}
}  // namespace

CommandResult vault_unlock(const CommandContext&, const std::string&) { return not_available("vault_unlock"); }
CommandResult vault_lock(const CommandContext&) { return not_available("vault_lock"); }
CommandResult vault_touch(const CommandContext&) { return not_available("vault_touch"); }
CommandResult vault_status(const CommandContext&) { return not_available("vault_status"); }
CommandResult lock_block(const CommandContext&, const std::string&) { return not_available("lock_block"); }
CommandResult unlock_block(const CommandContext&, const std::string&) { return not_available("unlock_block"); }

}  // namespace app_lib::commands
