// The bodies of the application's commands, as the router calls them once their arguments
// have been read and checked. Each answers its JSON result or a plain error text.
//
// Bodies run as tasks on the async runtime (the three synchronous vault commands on the main
// thread); they may block on the database but not on user interaction, which goes through
// the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "lib/app_state.h"
#include "shell/app.h"

namespace app_lib {

using Json = shell::Json;
using CommandResult = std::expected<Json, std::string>;
// A body whose answer is written as JSON text (a long list), never built as a value.
using TextCommandResult = std::expected<shell::JsonText, std::string>;
// A body that waits without holding a thread; its arguments are taken by value because the
// coroutine outlives the router's call.
using AsyncCommandResult = boost::asio::awaitable<CommandResult>;

struct CommandContext {
  shell::AppHandle app;
  std::shared_ptr<AppState> state;
};

using OptionalText = std::optional<std::string>;

namespace commands {

// Blocks.
TextCommandResult load_all_blocks(const CommandContext& ctx);
// The same list in the timeline's short form (see RecordForm): what the page holds of every block.
TextCommandResult load_timeline_blocks(const CommandContext& ctx);
// At least this many blocks (in whole days) open a timeline before the rest is read.
inline constexpr int kTimelineStartBlocks = 200;
// {"complete": bool, "blocks": [...]}: the blocks a timeline in `order` ("asc" or "desc")
// opens on, with today's and the newest day's, in the timeline's short form; complete when
// that is every block.
TextCommandResult load_timeline_start(const CommandContext& ctx, const std::string& order, const std::string& today);
CommandResult get_block_by_id(const CommandContext& ctx, const std::string& block_id);
CommandResult create_block(const CommandContext& ctx, const std::string& assigned_date,
                           const OptionalText& insert_after_block_id, const OptionalText& collection_id);
CommandResult save_block_immediate(const CommandContext& ctx, const std::string& block_id,
                                   const std::string& content, const std::string& version);
CommandResult delete_block(const CommandContext& ctx, const std::string& block_id);
CommandResult set_block_title(const CommandContext& ctx, const std::string& block_id, const std::string& title);
CommandResult reset_all_data(const CommandContext& ctx);

// Inline code blocks.
CommandResult create_inline_block_with_parent(const CommandContext& ctx, const std::string& block_id,
                                              const std::string& parent_block_id, const OptionalText& language);
CommandResult update_inline_block_content(const CommandContext& ctx, const std::string& block_id,
                                          const std::string& content);
CommandResult update_inline_block_language(const CommandContext& ctx, const std::string& block_id,
                                           const std::string& language);
CommandResult delete_inline_block(const CommandContext& ctx, const std::string& block_id);
CommandResult get_inline_block_by_id(const CommandContext& ctx, const std::string& block_id);

// Collections.
CommandResult list_collections(const CommandContext& ctx);
CommandResult create_collection(const CommandContext& ctx, const std::string& name, const std::string& color);
CommandResult rename_collection(const CommandContext& ctx, const std::string& collection_id, const std::string& name);
CommandResult set_collection_color(const CommandContext& ctx, const std::string& collection_id,
                                   const std::string& color);
CommandResult delete_collection(const CommandContext& ctx, const std::string& collection_id);
CommandResult set_block_collection(const CommandContext& ctx, const std::string& block_id,
                                   const std::string& collection_id, bool member);

// Settings.
CommandResult get_app_settings(const CommandContext& ctx);

// Window.
CommandResult update_titlebar_color(const CommandContext& ctx, bool is_dark);

// Vault. `vault_unlock` may wait for the system's authentication prompt; the other three run
// inline on the main thread.
CommandResult vault_unlock(const CommandContext& ctx, const std::string& reason);
CommandResult vault_lock(const CommandContext& ctx);
CommandResult vault_touch(const CommandContext& ctx);
CommandResult vault_status(const CommandContext& ctx);
CommandResult lock_block(const CommandContext& ctx, const std::string& block_id);
CommandResult unlock_block(const CommandContext& ctx, const std::string& block_id);

}  // namespace commands
}  // namespace app_lib
