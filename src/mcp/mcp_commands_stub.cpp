#include "lib/commands.h"

// Placeholders until the AI tool access commands land on this build.
namespace app_lib::commands {
namespace {
CommandResult not_available(const char* name) {
  return std::unexpected(std::string(name) + " is not available yet");
}
}  // namespace

CommandResult mcp_get_setup(const CommandContext&) { return not_available("mcp_get_setup"); }
CommandResult mcp_set_enabled(const CommandContext&, bool) { return not_available("mcp_set_enabled"); }

}  // namespace app_lib::commands
