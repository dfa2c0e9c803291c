// What a locked block record shows to the interface, and locking or unlocking a block with
// its inline blocks. Stateless apart from the vault's own unlock state; thread-safe.
#pragma once

#include <expected>
#include <string>

#include "lib/app_state.h"
#include "lib/block_record.h"
#include "shell/app.h"

namespace app_lib {

// The record to send: unlocked records unchanged; locked ones opened where allowed, else
// content "" and isSealed true.
BlockRecord reveal(const shell::AppHandle& app, BlockRecord record);

// Locks or unlocks a block with its inline blocks; answers the revealed record.
std::expected<BlockRecord, std::string> set_locked(const shell::AppHandle& app, const AppState& state,
                                                   const std::string& block_id, bool lock);

}  // namespace app_lib
