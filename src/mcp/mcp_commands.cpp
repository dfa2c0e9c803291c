// The desktop commands of AI tool access: show the switch and where the executable lies, and
// turn the switch on or off. The switch is the "mcp_enabled" row of app_settings, which the
// server mode reads before every tool call.
#include "mcp/mcp_commands.h"

#include <cstdlib>

#include "mcp/setup.h"

namespace app_lib::commands {

CommandResult mcp_get_setup(const CommandContext& ctx) {
  auto pool = ctx.state->pool();
  if (!pool) return std::unexpected(pool.error());
  bool enabled = false;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(conn.error().full());
    auto value = (*conn)->query_value("SELECT value FROM app_settings WHERE key = ?", {"mcp_enabled"});
    if (!value) return std::unexpected(value.error().full());
    if (value->has_value()) {
      const auto* s = std::get_if<std::string>(&**value);
      enabled = s != nullptr && *s == "true";
    }
  }
  auto path = mcp::setup::executable_path();
  if (!path) return std::unexpected(path.error().full());
  std::optional<std::string_view> home;
  if (const char* h = std::getenv("HOME")) home = h;
  Json setup = Json::object();
  setup["enabled"] = enabled;
  setup["executablePath"] = *path;
  setup["stableLocation"] = mcp::setup::stable_location(*path, home);
  return setup;
}

CommandResult mcp_set_enabled(const CommandContext& ctx, bool enabled) {
  auto pool = ctx.state->pool();
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(conn.error().full());
  auto written = (*conn)->execute(
      "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {"mcp_enabled", enabled ? "true" : "false"});
  if (!written) return std::unexpected(written.error().full());
  return Json(nullptr);
}

}  // namespace app_lib::commands
