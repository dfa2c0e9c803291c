// The settings command: this installation's settings record.
#include "lib/command_support.h"
#include "lib/commands.h"
#include "settings_repository.h"

namespace app_lib::commands {

// Unlike the collection commands it puts no context text before a failure: the repository's
// message goes out alone. The answer is an object with the single key device_id.
CommandResult get_app_settings(const CommandContext& ctx) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto settings = qor_shared::settings_repository::SettingsRepository::get_settings(*pool);
  if (!settings) return std::unexpected(settings.error().message());
  Json out(Json::value_t::object);
  out["device_id"] = std::move(settings->device_id);
  return out;
}

}  // namespace app_lib::commands
