#include "build_config.h"
#include "lib/commands.h"

// Sync with a server cannot be set up on this build yet: the status reports sync as off, and
// the commands that would turn it on say so.
namespace app_lib::commands {
namespace {

CommandResult not_available() { return std::unexpected(std::string("Sync is not available in this version")); }

std::int64_t count_outbox(const CommandContext& ctx, std::int64_t* cursor) {
  auto pool = ctx.state->pool();
  if (!pool) return 0;
  auto conn = (*pool)->acquire();
  if (!conn) return 0;
  std::int64_t pending = 0;
  if (auto v = (*conn)->query_value("SELECT COUNT(*) FROM sync_outbox"); v && v->has_value()) {
    if (auto* n = std::get_if<std::int64_t>(&**v)) pending = *n;
  }
  if (auto v = (*conn)->query_value("SELECT value FROM sync_state WHERE key = 'pull_cursor'"); v && v->has_value()) {
    if (auto* s = std::get_if<std::string>(&**v)) {
      try {
        *cursor = std::stoll(*s);
      } catch (...) {
        *cursor = 0;
      }
    }
  }
  return pending;
}

}  // namespace

CommandResult sync_status(const CommandContext& ctx) {
  std::int64_t cursor = 0;
  std::int64_t pending = count_outbox(ctx, &cursor);
  Json status;
  status["configured"] = false;
  status["pendingCount"] = pending;
  status["cursor"] = cursor;
  status["lastSyncAt"] = nullptr;
  status["lastError"] = nullptr;
  status["online"] = false;
  status["signedOut"] = false;
  status["accountId"] = nullptr;
  status["deviceName"] = nullptr;
  status["serverUrl"] = build_config::kSyncServerUrl;
  return status;
}

CommandResult sync_setup_new(const CommandContext&, const std::string&) { return not_available(); }
CommandResult sync_setup_pair(const CommandContext&, const std::string&, const std::string&) { return not_available(); }
CommandResult sync_pairing_start(const CommandContext&) {
  return std::unexpected(std::string("Sync is not turned on on this device"));
}
CommandResult sync_pairing_status(const CommandContext&, const std::string&) {
  return std::unexpected(std::string("Sync is not turned on on this device"));
}
CommandResult sync_recovery_code(const CommandContext&) { return Json(nullptr); }
CommandResult sync_disable(const CommandContext&) { return Json(nullptr); }
CommandResult sync_now(const CommandContext&) { return Json(nullptr); }

}  // namespace app_lib::commands
