/*
 * Gives block, inline block, collection and settings commands bodies that do no work: each ignores
 * its arguments and answers an error text built from its own name by one shared helper. No
 * database or vault is touched, so these calls need no order and no started application state. The
 * timeline readers, the title bar and the vault commands have no placeholder here.
 */
#include "lib/commands.h"

// Placeholders until the note commands land on this build.
namespace app_lib::commands {
namespace {
// Builds the error side of the result, so a caller can't take a placeholder for a success:
// "delete_block" gives "delete_block is not available yet". The name is typed by hand at each call
// and has to match the function around it.
CommandResult not_available(const char* name) {
  return std::unexpected(std::string(name) + " is not available yet");
}
}  // namespace

CommandResult load_all_blocks(const CommandContext&) { return not_available("load_all_blocks"); }
CommandResult get_block_by_id(const CommandContext&, const std::string&) { return not_available("get_block_by_id"); }
CommandResult create_block(const CommandContext&, const std::string&, const OptionalText&, const OptionalText&) { return not_available("create_block"); }
CommandResult save_block_immediate(const CommandContext&, const std::string&, const std::string&, const std::string&) { return not_available("save_block_immediate"); }
CommandResult delete_block(const CommandContext&, const std::string&) { return not_available("delete_block"); }
CommandResult set_block_title(const CommandContext&, const std::string&, const std::string&) { return not_available("set_block_title"); }
// Nothing is erased; the caller gets the error text, not the null that would suggest a finished
// reset.
CommandResult reset_all_data(const CommandContext&) { return not_available("reset_all_data"); }
// This and the next four have the same signatures as the bodies in inline_commands.cpp. One
// program can hold only one definition of each, so the two files can't be linked together.
CommandResult create_inline_block_with_parent(const CommandContext&, const std::string&, const std::string&, const OptionalText&) { return not_available("create_inline_block_with_parent"); }
CommandResult update_inline_block_content(const CommandContext&, const std::string&, const std::string&) { return not_available("update_inline_block_content"); }
CommandResult update_inline_block_language(const CommandContext&, const std::string&, const std::string&) { return not_available("update_inline_block_language"); }
CommandResult delete_inline_block(const CommandContext&, const std::string&) { return not_available("delete_inline_block"); }
CommandResult get_inline_block_by_id(const CommandContext&, const std::string&) { return not_available("get_inline_block_by_id"); }
// The six collection placeholders likewise stand in place of collection_commands.cpp, never beside
// it.
CommandResult list_collections(const CommandContext&) { return not_available("list_collections"); }
CommandResult create_collection(const CommandContext&, const std::string&, const std::string&) { return not_available("create_collection"); }
CommandResult rename_collection(const CommandContext&, const std::string&, const std::string&) { return not_available("rename_collection"); }
CommandResult set_collection_color(const CommandContext&, const std::string&, const std::string&) { return not_available("set_collection_color"); }
CommandResult delete_collection(const CommandContext&, const std::string&) { return not_available("delete_collection"); }
CommandResult set_block_collection(const CommandContext&, const std::string&, const std::string&, bool) { return not_available("set_block_collection"); }
// Must give way when settings_commands.cpp is linked, for the same reason.
CommandResult get_app_settings(const CommandContext&) { return not_available("get_app_settings"); }

}  // namespace app_lib::commands
