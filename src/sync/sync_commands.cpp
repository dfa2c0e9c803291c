// A failure answers its message followed by each of its causes.
#include "sync/sync_commands.h"

#include "sync/credentials.h"
#include "sync/manager.h"
#include "vault/vault.h"

namespace app_lib::commands {
namespace {

// Null when the context carries no application, so each command tests the result before using it.
// The returned shared pointer stays in the command's coroutine frame and keeps the manager alive
// while the command is suspended.
std::shared_ptr<sync::SyncManager> manager_of(const CommandContext& ctx) {
  return ctx.app ? ctx.app->state<sync::SyncManager>() : nullptr;
}

CommandResult still_starting() { return std::unexpected(std::string(kStillStarting)); }

}  // namespace

AsyncCommandResult sync_status(CommandContext ctx) {
  auto manager = manager_of(ctx);
  if (!manager) co_return still_starting();
  co_return co_await manager->status();
}

// The parameters are taken by value because the coroutine frame must own them across each
// suspension; a reference could outlive the caller's argument.
AsyncCommandResult sync_setup_new(CommandContext ctx, std::string device_name) {
  auto manager = manager_of(ctx);
  if (!manager) co_return still_starting();
  auto phrase = co_await manager->setup_new(std::move(device_name));
  if (!phrase) co_return std::unexpected(phrase.error().full());
  Json out = Json::object();
  out["recoveryPhrase"] = *phrase;
  // The phrase is wiped only after the JSON has taken its own copy; wiping it earlier would send
  // the wiped string to the user.
  sync::wipe_string(*phrase);
  co_return out;
}

// Serves pairing codes and recovery codes alike: the manager tries the other kind when the server
// knows no such pairing.
AsyncCommandResult sync_setup_pair(CommandContext ctx, std::string code, std::string device_name) {
  auto manager = manager_of(ctx);
  if (!manager) co_return still_starting();
  auto joined = co_await manager->setup_pair(std::move(code), std::move(device_name));
  if (!joined) co_return std::unexpected(joined.error().full());
  co_return Json(nullptr);
}

AsyncCommandResult sync_pairing_start(CommandContext ctx) {
  auto manager = manager_of(ctx);
  if (!manager) co_return still_starting();
  auto started = co_await manager->pairing_start();
  if (!started) co_return std::unexpected(started.error().full());
  Json out = started->to_json();
  // Must follow `to_json`, which still reads the code.
  sync::wipe_string(started->code);
  co_return out;
}

AsyncCommandResult sync_pairing_status(CommandContext ctx, std::string pairing_id) {
  auto manager = manager_of(ctx);
  if (!manager) co_return still_starting();
  auto status = co_await manager->pairing_status(std::move(pairing_id));
  if (!status) co_return std::unexpected(status.error().full());
  Json out = Json::object();
  out["claimed"] = status->claimed;
  // The key is present in each successful answer, as null while there is no device name.
  out["deviceName"] = status->device_name ? Json(*status->device_name) : Json(nullptr);
  out["expiresAt"] = status->expires_at;
  co_return out;
}

AsyncCommandResult sync_recovery_code(CommandContext ctx) {
  auto manager = manager_of(ctx);
  // A missing manager answers null here, the same as having no code, instead of the still-starting
  // error.
  if (!manager) co_return Json(nullptr);
  auto code = co_await manager->recovery_code();
  if (!code) co_return Json(nullptr);
  // The recovery code opens the account on any device: shown only after the vault's authentication.
  if (auto open = vault::require_unlocked(); !open) {
    // The code was fetched before the vault check, so the refusal path has to wipe it too.
    sync::wipe_string(*code);
    co_return std::unexpected(open.error());
  }
  Json out(*code);
  sync::wipe_string(*code);
  co_return out;
}

AsyncCommandResult sync_disable(CommandContext ctx) {
  auto manager = manager_of(ctx);
  if (!manager) co_return still_starting();
  if (auto st = co_await manager->sign_out(); !st) co_return std::unexpected(st.error().full());
  co_return Json(nullptr);
}

// Answers null even without a manager; `wake` returns nothing, so a null answer does not tell
// whether a sync ran or succeeded.
AsyncCommandResult sync_now(CommandContext ctx) {
  if (auto manager = manager_of(ctx)) co_await manager->wake();
  co_return Json(nullptr);
}

}  // namespace app_lib::commands
