// The desktop commands of AI tool access: the switch and where the executable lies.
#pragma once

#include "lib/commands.h"

namespace app_lib::commands {

CommandResult mcp_get_setup(const CommandContext& ctx);
CommandResult mcp_set_enabled(const CommandContext& ctx, bool enabled);

}  // namespace app_lib::commands
