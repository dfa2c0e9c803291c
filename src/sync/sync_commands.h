// The sync commands: thin bodies over the sync manager, which they find in the application's
// managed state. They wait for the manager's locks and the sync server as coroutines.
#pragma once

#include <string>

#include "lib/commands.h"

namespace app_lib::commands {

AsyncCommandResult sync_status(CommandContext ctx);
AsyncCommandResult sync_setup_new(CommandContext ctx, std::string device_name);
AsyncCommandResult sync_setup_pair(CommandContext ctx, std::string code, std::string device_name);
AsyncCommandResult sync_pairing_start(CommandContext ctx);
AsyncCommandResult sync_pairing_status(CommandContext ctx, std::string pairing_id);
AsyncCommandResult sync_recovery_code(CommandContext ctx);
AsyncCommandResult sync_disable(CommandContext ctx);
AsyncCommandResult sync_now(CommandContext ctx);

}  // namespace app_lib::commands
