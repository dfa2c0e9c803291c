/*
 * Turns server sync on, off and back on for this device, and answers questions about it. A set-up
 * gets an account and its key in one of three ways (new account, pairing code, recovery code),
 * builds a `StoredCredentials` and passes it to `join`, which resets the local sync state, saves
 * the record and calls `activate` to spawn the engine; `start` goes straight to `activate` with
 * the saved record. `setup_lock_` keeps set-ups, the resume and sign-out apart, while
 * `active_mutex_` guards `active_` for short reads and swaps. When both are needed, `setup_lock_`
 * is taken first.
 */
#include "sync/manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "build_config.h"
#include "codes.h"
#include "legacy_import/legacy_import.h"
#include "lib/schema.h"
#include "sync_store.h"
#include "text.h"
#include "vault/vault.h"

namespace app_lib::sync {
namespace {

using qor_shared::crypto::SecretKey;
using qor_shared::sync_store::SyncStore;

constexpr const char* kTarget = "app_lib::sync::manager";
// Thirty tries have 29 pauses between them, as none follows the last: 29 x 200 ms = 5.8 s. The
// startup-failed event says "6 seconds" as fixed text, so a change to either constant must be
// carried over there by hand.
constexpr int kPoolAttempts = 30;
constexpr auto kPoolRetryDelay = std::chrono::milliseconds(200);

// Without Unicode white space at either end (U+00A0 and U+3000 included).
std::string trim(std::string_view text) { return std::string(base::utf8::trim(text)); }

// Overwrites the texts of a code once they are no longer needed.
struct WipeOnExit {
  // A reference, so the guard must live in the same frame as the string. In the set-up coroutines
  // that string is a by-value parameter, which outlives the guard and is wiped on every
  // `co_return`.
  std::string& text;
  ~WipeOnExit() { wipe_string(text); }
};

// The kind is tested first, so the status is compared only for errors that carry an HTTP answer.
bool is_http_status(const SyncError& error, unsigned status) {
  return error.kind() == SyncError::Kind::Http && error.status() == status;
}

}  // namespace

shell::Json PairingStart::to_json() const {
  shell::Json out = shell::Json::object();
  out["code"] = code;
  out["qrSvg"] = qr_svg;
  out["pairingId"] = pairing_id;
  out["expiresAt"] = expires_at;
  return out;
}

std::shared_ptr<SyncManager> SyncManager::create(std::string default_server_url) {
  // The mutexes' channels complete on the waiting coroutine's own executor.
  return std::shared_ptr<SyncManager>(new SyncManager(boost::asio::system_executor(), std::move(default_server_url)));
}

std::shared_ptr<SyncManager> SyncManager::create() { return create(build_config::kSyncServerUrl); }

void SyncManager::set_app_handle(shell::AppHandle app) {
  std::lock_guard lock(app_mutex_);
  // The first handle stays; a later call changes nothing.
  if (!app_) app_ = std::move(app);
}

// Returns a copy taken under the lock, so a caller tests its copy once and goes on using it
// without holding `app_mutex_`.
shell::AppHandle SyncManager::app_handle() const {
  std::lock_guard lock(app_mutex_);
  return app_;
}

// Looks the pool up afresh on each call and fails until both the app handle and the database are
// there. `start` builds on this: it repeats the call until the database has been registered.
base::Result<std::shared_ptr<base::sqlite::Pool>> SyncManager::get_db_pool() const {
  auto app = app_handle();
  if (!app) return base::fail(kStillStarting);
  auto pool = app->sql().get(schema::kDatabaseKey);
  if (!pool) return base::fail(std::string("No SQLite database found with key: ") + schema::kDatabaseKey);
  return pool;
}

// The answer holds only while the guard lives. `setup_new` and `start` therefore ask with
// `setup_lock_` held, so that no other set-up gets in between the answer and their own activation.
boost::asio::awaitable<bool> SyncManager::has_active() {
  auto guard = co_await active_mutex_.lock();
  co_return active_ != nullptr;
}

// The caller holds `setup_lock_`. Every step that can fail comes before the spawn, so an error
// returns with no engine started and `active_` as it was.
boost::asio::awaitable<base::Status> SyncManager::activate(StoredCredentials credentials) {
  auto client = SyncClient::create(credentials.server_url(), credentials.device_token());
  if (!client) co_return base::fail(client.error().display());
  auto account_key = credentials.account_key();
  if (!account_key) co_return base::fail(account_key.error());
  auto pool = get_db_pool();
  if (!pool) co_return base::fail(pool.error());
  auto app = app_handle();
  if (!app) co_return base::fail(kStillStarting);

  // The callback keeps its own handle; the engine calls it only after a pass that applied records.
  engine::ChangeCallback on_change = [app](const engine::SyncOutcome& outcome) {
    manager::emit(app, SyncEvent::file_system_sync_completed(outcome.applied));
  };

  // A missing vault key is logged but does not stop the sync. The key is read once here and moves
  // into the engine with the store, so one that becomes available later is picked up by the next
  // activation.
  std::optional<SecretKey> vault_key;
  if (auto key = vault::key(app); key) {
    vault_key.emplace(std::move(*key));
  } else {
    base::log::error(kTarget, "[SYNC] Vault key unavailable, locked blocks won't sync: " + key.error().full());
  }
  SyncStore store = SyncStore(*pool).with_vault_key(std::move(vault_key));

  // The engine gets a copy of the client, because the manager needs its own for pairing and for
  // revoking the device. `credentials` may be moved only after this, as the client and the key
  // were both read from it.
  auto handle = engine::spawn(*client, std::move(store), std::move(*account_key), std::move(on_change), app->runtime(),
                              app->blocking_pool(), timings_);
  auto fresh = std::make_unique<Active>(Active{std::move(credentials), std::move(*client), std::move(handle)});

  std::unique_ptr<Active> replaced;
  {
    // The guard covers two pointer moves and no more. `stop` suspends until the old tasks have
    // ended, and under the guard it would hold up `status` and `wake` for that long.
    auto guard = co_await active_mutex_.lock();
    replaced = std::move(active_);
    active_ = std::move(fresh);
  }
  // Stopped outside the mutex: for a moment two engines may run, each with its own status.
  if (replaced) co_await replaced->engine.stop();
  replaced.reset();
  base::log::info(kTarget, "[SYNC] Server sync started");
  co_return base::Status{};
}

// Taking the pointer out under the mutex means that of two calls at once, one stops the engine and
// the other gets nullopt. The credentials and client are handed back because `sign_out` still
// needs the client for its last request; the keyring is not touched here.
boost::asio::awaitable<std::optional<Deactivated>> SyncManager::deactivate() {
  std::unique_ptr<Active> taken;
  {
    auto guard = co_await active_mutex_.lock();
    taken = std::move(active_);
  }
  if (!taken) co_return std::nullopt;
  co_await taken->engine.stop();
  base::log::info(kTarget, "[SYNC] Server sync stopped");
  co_return Deactivated{std::move(taken->credentials), std::move(taken->client)};
}

base::Status SyncManager::keyring_takes_credentials() const {
  auto app = app_handle();
  if (!app) return base::fail(kStillStarting);
  return credentials::check_writable(app);
}

// Passes when no block is locked, whatever the state of the vault; the vault has to be open only
// when at least one locked block exists.
base::Status SyncManager::locked_notes_may_leave() const {
  auto pool = get_db_pool();
  if (!pool) return base::fail(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return base::fail(conn.error());
  auto locked = (*conn)->query_value("SELECT EXISTS (SELECT 1 FROM blocks WHERE isLocked = 1)");
  if (!locked) return base::fail(locked.error());
  // `*locked` is an optional holding one of several value types, so both layers are opened here.
  // EXISTS yields a single row with the integer 0 or 1; no value or another type would leave `any`
  // null and count as no locked block.
  const auto* any = *locked ? std::get_if<std::int64_t>(&**locked) : nullptr;
  if (any && *any != 0) {
    if (auto open = vault::require_unlocked(); !open) return base::fail(open.error());
  }
  return {};
}

// The caller holds `setup_lock_`, since this writes the keyring and swaps the engine. The old
// engine must have ended before the tables are reset, because its passes work on the same
// database.
boost::asio::awaitable<base::Status> SyncManager::join(StoredCredentials credentials) {
  auto app = app_handle();
  if (!app) co_return base::fail(kStillStarting);
  // The old sync is discarded whether it was running, offline or signed out.
  co_await deactivate();

  auto pool = get_db_pool();
  if (!pool) co_return base::fail(pool.error());
  {
    // The scope gives the connection up before `SyncStore` uses the same pool and before the
    // coroutine suspends in `activate`.
    auto conn = (*pool)->acquire();
    if (!conn) co_return base::fail(conn.error());
    if (auto cleared = (*conn)->execute("DELETE FROM sync_deferred"); !cleared) co_return base::fail(cleared.error());
  }
  SyncStore store(*pool);
  // A cursor from an earlier sync means nothing to another account. The new engine reads the
  // stored value as its first step, so the zero has to be written before `activate`.
  if (auto st = store.set_cursor(0); !st) co_return base::fail(st.error());
  if (auto st = store.enqueue_all(); !st) co_return base::fail(st.error());
  // Saved before the engine starts: if `activate` then fails, the record is already in the keyring
  // and the next `start` tries to resume from it.
  if (auto st = credentials::save(app, credentials); !st) co_return base::fail(st.error());
  co_return co_await activate(std::move(credentials));
}

boost::asio::awaitable<base::Result<std::string>> SyncManager::setup_new(std::string device_name) {
  auto setup = co_await setup_lock_.lock();
  // An engine that ended on a 401 still sits in `active_`, so a signed-out device is refused here
  // too until `sign_out` has run. `setup_pair` and `setup_recover` do not ask; their `join`
  // replaces the old sync.
  if (co_await has_active()) co_return base::fail(kAlreadyOn);
  if (auto writable = keyring_takes_credentials(); !writable) co_return base::fail(writable.error());
  if (auto may = locked_notes_may_leave(); !may) co_return base::fail(may.error());
  const std::string name = trim(device_name);

  auto account_key = SecretKey::generate();
  auto recovery = qor_shared::crypto::RecoveryCode::generate();
  // The account key is wrapped with the key that belongs to the recovery code. The request below
  // passes the wrapped key and the verifier, not the account key or the code; `setup_recover`
  // later derives the same pair from the typed phrase.
  auto wrapped = qor_shared::crypto::wrap_key(recovery.kek, account_key);
  if (!wrapped) {
    wipe_string(recovery.code);
    co_return base::fail(wrapped.error());
  }

  auto created = co_await SyncClient::create_account(default_server_url_, name, recovery.verifier, *wrapped);
  if (!created) {
    wipe_string(recovery.code);
    if (is_http_status(created.error(), 409)) co_return base::fail("This recovery code is already in use.");
    co_return base::fail(manager::server_error(std::move(created.error())));
  }
  // The record takes its own copy of the code. `recovery.code` therefore stays usable for the
  // return value, and each way out of this function has to wipe it separately.
  auto credentials =
      StoredCredentials(default_server_url_, std::move(created->account_id), std::move(created->device_id), name,
                        std::string(created->device_token.view()), account_key)
          .with_recovery_code(recovery.code);
  if (auto joined = co_await join(std::move(credentials)); !joined) {
    wipe_string(recovery.code);
    co_return base::fail(joined.error());
  }
  base::log::info(kTarget, "[SYNC] New sync account created");
  // `wipe_string` leaves its text empty, so the phrase is copied out first. That copy belongs to
  // the caller.
  std::string phrase = recovery.code;
  wipe_string(recovery.code);
  co_return phrase;
}

// Treats the text as a pairing code first and as a recovery code only when the server refuses the
// claim with a 401. A text that `from_code` rejects ends here, before any request and without the
// fall-back.
boost::asio::awaitable<base::Status> SyncManager::setup_pair(std::string code, std::string device_name) {
  WipeOnExit wipe_code{code};
  const std::string name = trim(device_name);
  auto secret = qor_shared::crypto::PairingSecret::from_code(code);
  if (!secret) co_return base::fail(secret.error());
  if (auto writable = keyring_takes_credentials(); !writable) co_return base::fail(writable.error());
  // Before the claim, which uses the pairing up; covers the recovery fall-back as well.
  if (auto may = locked_notes_may_leave(); !may) co_return base::fail(may.error());
  const std::string pairing_id = secret->pairing_id();
  const auto verifier = secret->verifier();

  auto claimed = co_await SyncClient::claim_pairing(default_server_url_, pairing_id, verifier, name);
  if (!claimed) {
    if (claimed.error().kind() == SyncError::Kind::Unauthorized) {
      // Not a pairing the server knows: the same text may be the account's recovery code.
      secret->wipe();
      // `setup_recover` takes `setup_lock_` itself, so the lock must not be held at this point or
      // the call would wait for its own caller. It receives a copy of `code`, and each of the two
      // frames wipes its own.
      co_return co_await setup_recover(code, name);
    }
    co_return base::fail(manager::server_error(std::move(claimed.error())));
  }
  // Opens what `pairing_start` sealed on the other device with the same secret. The wipe stands
  // before the result is checked, so it happens on success and failure alike.
  auto account_key = secret->open_account_key(claimed->payload);
  secret->wipe();
  if (!account_key) co_return base::fail("Pairing failed: the code doesn't match. Create a new one and try again.");

  // Taken only now, so the claim's round trip does not block other set-ups; it must be held
  // through `join`.
  auto setup = co_await setup_lock_.lock();
  StoredCredentials credentials(default_server_url_, std::move(claimed->account_id), std::move(claimed->device_id),
                                name, std::string(claimed->device_token.view()), *account_key);
  // The record already holds the key as Base64 text, and `activate` decodes a fresh key from that,
  // so this one can go before `join`.
  account_key->wipe();
  if (auto joined = co_await join(std::move(credentials)); !joined) co_return base::fail(joined.error());
  base::log::info(kTarget, "[SYNC] Joined sync account via pairing");
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> SyncManager::setup_recover(std::string code, std::string device_name) {
  WipeOnExit wipe_code{code};
  auto setup = co_await setup_lock_.lock();
  // The phrase yields two values: the verifier is sent to the server, and `kek` stays here to open
  // the wrapped key that comes back. Both are derived before the request, so a malformed phrase
  // fails without one.
  auto kek = qor_shared::crypto::kek_from_recovery_phrase(code);
  if (!kek) co_return base::fail(kek.error());
  auto verifier = qor_shared::crypto::recovery_verifier_from_phrase(code);
  if (!verifier) co_return base::fail(verifier.error());

  auto recovered = co_await SyncClient::recover(default_server_url_, device_name, *verifier);
  if (!recovered) {
    if (recovered.error().kind() == SyncError::Kind::Unauthorized) {
      co_return base::fail("This code isn't valid or has expired. Create a new code on your other device.");
    }
    co_return base::fail(manager::server_error(std::move(recovered.error())));
  }
  auto account_key = qor_shared::crypto::unwrap_key(*kek, recovered->wrapped_key);
  kek->wipe();
  if (!account_key) co_return base::fail("This recovery code doesn't match the account's key.");

  // The record keeps the code as `format_recovery_code` writes it, or the trimmed input if that
  // fails. Either way `keep` is a separate string that `wipe_code` does not reach, hence its own
  // wipe below.
  auto canonical = qor_shared::crypto::format_recovery_code(code);
  std::string keep = canonical ? std::move(*canonical) : trim(code);
  auto credentials =
      StoredCredentials(default_server_url_, std::move(recovered->account_id), std::move(recovered->device_id),
                        device_name, std::string(recovered->device_token.view()), *account_key)
          .with_recovery_code(keep);
  wipe_string(keep);
  account_key->wipe();
  if (auto joined = co_await join(std::move(credentials)); !joined) co_return base::fail(joined.error());
  base::log::info(kTarget, "[SYNC] Joined existing sync account");
  co_return base::Status{};
}

// Returns a copy, so the caller's request runs without the mutex and the client stays valid if
// sync is turned off meanwhile.
boost::asio::awaitable<base::Result<SyncClient>> SyncManager::active_client() {
  auto guard = co_await active_mutex_.lock();
  if (!active_) co_return base::fail(kNotTurnedOn);
  co_return active_->client;
}

boost::asio::awaitable<base::Result<PairingStart>> SyncManager::pairing_start() {
  // Both are filled under one guard, so client and key come from the same sync, and the request
  // further down runs after the mutex is released.
  std::optional<SyncClient> client;
  std::optional<SecretKey> account_key;
  {
    auto guard = co_await active_mutex_.lock();
    if (!active_) co_return base::fail(kNotTurnedOn);
    // A pairing code hands the account over: the same authentication as the vault's.
    if (auto open = vault::require_unlocked(); !open) co_return base::fail(open.error());
    auto key = active_->credentials.account_key();
    if (!key) co_return base::fail(key.error());
    client.emplace(active_->client);
    account_key.emplace(std::move(*key));
  }
  auto secret = qor_shared::crypto::PairingSecret::generate();
  const std::string pairing_id = secret.pairing_id();
  auto payload = secret.seal_account_key(*account_key);
  // The key has done its work once the payload is sealed; it is dropped before the result is
  // checked and before the request suspends.
  account_key.reset();
  if (!payload) co_return base::fail(payload.error());
  const auto verifier = secret.verifier();

  auto created = co_await client->create_pairing(pairing_id, verifier, *payload);
  if (!created) {
    // Tested before `server_error`, which would turn the same 429 into "Too many attempts"; here
    // it means too many open codes.
    if (is_http_status(created.error(), 429)) {
      co_return base::fail("Too many open pairing codes. Wait a few minutes and try again.");
    }
    co_return base::fail(manager::server_error(std::move(created.error())));
  }
  PairingStart start;
  // The code has to be read before the secret is wiped. From then on it lives in `start`, which is
  // why a failed QR image wipes `start.code`.
  start.code = secret.code();
  secret.wipe();
  auto svg = manager::qr_svg(start.code);
  if (!svg) {
    wipe_string(start.code);
    co_return base::fail(svg.error());
  }
  start.qr_svg = std::move(*svg);
  start.pairing_id = pairing_id;  // ours, whatever the answer names
  start.expires_at = created->expires_at;
  co_return start;
}

boost::asio::awaitable<base::Result<qor_shared::sync_client::PairingStatus>> SyncManager::pairing_status(
    std::string pairing_id) {
  auto client = co_await active_client();
  if (!client) co_return base::fail(client.error());
  auto status = co_await client->pairing_status(pairing_id);
  if (!status) {
    if (is_http_status(status.error(), 404)) co_return base::fail("This pairing code has expired.");
    co_return base::fail(manager::server_error(std::move(status.error())));
  }
  // The name the other device gave is shown here: no control character reaches the page.
  if (status->device_name) status->device_name = qor_shared::text::escape_controls(*status->device_name);
  co_return std::move(*status);
}

boost::asio::awaitable<shell::Json> SyncManager::status() {
  std::int64_t pending = 0, cursor = 0;
  // These two numbers come from the database, not the engine, so they are reported with sync off
  // as well. With no pool yet, or after a failed statement, the zero stays.
  if (auto pool = get_db_pool()) {
    SyncStore store(*pool);
    if (auto n = store.pending_count()) pending = *n;
    if (auto c = store.get_cursor()) cursor = *c;
  }
  shell::Json out = shell::Json::object();
  // Every key gets a value before `active_` is looked at, so the object has the same keys whether
  // sync is on or off.
  out["configured"] = false;
  out["pendingCount"] = pending;
  out["cursor"] = cursor;
  out["lastSyncAt"] = nullptr;
  out["lastError"] = nullptr;
  out["online"] = false;
  out["signedOut"] = false;
  out["accountId"] = nullptr;
  out["deviceName"] = nullptr;
  out["serverUrl"] = default_server_url_;

  auto guard = co_await active_mutex_.lock();
  if (active_) {
    auto engine_status = active_->engine.status();
    // `configured` means that a record is loaded, not that the engine runs. After a 401 the engine
    // has ended but `active_` remains, so `configured` and `signedOut` are both true.
    out["configured"] = true;
    if (engine_status.last_sync_at) out["lastSyncAt"] = *engine_status.last_sync_at;
    if (engine_status.last_error) out["lastError"] = *engine_status.last_error;
    out["online"] = active_->engine.online();
    out["signedOut"] = engine_status.signed_out;
    out["accountId"] = active_->credentials.account_id();
    out["deviceName"] = active_->credentials.device_name();
  }
  co_return out;
}

// nullopt stands for two cases: sync is off, or the record has no code, as on a device that joined
// through `setup_pair`.
boost::asio::awaitable<std::optional<std::string>> SyncManager::recovery_code() {
  auto guard = co_await active_mutex_.lock();
  if (!active_ || !active_->credentials.recovery_code()) co_return std::nullopt;
  co_return *active_->credentials.recovery_code();
}

boost::asio::awaitable<void> SyncManager::wake() {
  auto guard = co_await active_mutex_.lock();
  // With sync off this does nothing. A notice given during a pass is stored, and the next wait
  // ends at once; several such notices still make one wake.
  if (active_) active_->engine.wake();
}

boost::asio::awaitable<base::Status> SyncManager::sign_out() {
  auto setup = co_await setup_lock_.lock();
  auto app = app_handle();
  if (!app) co_return base::fail(kStillStarting);
  if (auto may = locked_notes_may_leave(); !may) co_return base::fail(may.error());
  // The engine is stopped before the token is revoked; otherwise a running pass could meet the 401
  // and report the device as signed out. A failed revocation is only logged, so sync can be turned
  // off without a connection.
  if (auto removed = co_await deactivate()) {
    if (auto revoked = co_await removed->client.revoke_self(); !revoked) {
      base::log::warn(kTarget, "[SYNC] Could not revoke device on server: " + revoked.error().display());
    }
  }
  // Runs even when nothing was active, so a record that `start` could not resume is removed too.
  if (auto st = credentials::remove(app); !st) co_return base::fail(st.error());
  base::log::info(kTarget, "[SYNC] Sync turned off on this device");
  co_return base::Status{};
}

// Only a missing database makes this fail. Faults in the import and the cleanup are logged and
// counted, and faults in resuming sync are logged; the start then still counts as done.
boost::asio::awaitable<base::Status> SyncManager::start(shell::AppHandle app) {
  set_app_handle(app);

  std::shared_ptr<base::sqlite::Pool> pool;
  base::Error last_error;
  // Waiting on a timer suspends the coroutine instead of blocking its thread while the database is
  // being opened.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int attempt = 1; attempt <= kPoolAttempts; ++attempt) {
    auto got = get_db_pool();
    if (got) {
      pool = *got;
      break;
    }
    last_error = got.error();
    if (attempt == kPoolAttempts) break;
    timer.expires_after(kPoolRetryDelay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (!pool) {
    base::log::error(kTarget, "Database connection failed after " + std::to_string(kPoolAttempts) +
                                  " retries: " + last_error.message());
    manager::emit(app, SyncEvent::startup_failed("Database connection failed after 6 seconds"));
    co_return base::fail(last_error);
  }

  manager::emit(app, SyncEvent::startup_started());
  std::uint64_t errors = 0;

  // Import and cleanup come before the resume at the end, so the engine started there does not run
  // alongside them. Without sources the import is skipped.
  if (auto sources = legacy_import::Sources::for_app(app->identifier())) {
    auto outcome = legacy_import::run_once(pool, *sources);
    if (!outcome) {
      base::log::error(kTarget, "[IMPORT] Importing notes from an earlier version failed: " + outcome.error().full());
      ++errors;
    } else {
      base::log::warn(kTarget, "[IMPORT] " + outcome->debug_text());
    }
  }

  {
    auto conn = pool->acquire();
    // A failed `acquire` is folded into the same result as a failed statement, so one branch
    // handles both. On success the value is the number of rows deleted.
    base::Result<std::int64_t> removed =
        conn ? (*conn)->execute(
                   "DELETE FROM inline_blocks\n"
                   "               WHERE parentBlockId NOT IN (SELECT blockId FROM blocks)")
             : base::Result<std::int64_t>(base::fail(conn.error()));
    if (!removed) {
      base::log::warn(kTarget, "Orphan inline cleanup failed: " + removed.error().message());
      ++errors;
    } else if (*removed > 0) {
      base::log::info("qor_shared::block_repository",
                      "[MEDIUM-13] Cleaned up " + std::to_string(*removed) + " orphan inline blocks");
    }
  }

  // Sent before sync resumes, so startup is not held up by the keyring or the engine. `errors` is
  // 0 to 2, one each for the import and the cleanup; sync faults are not in it.
  manager::emit(app, SyncEvent::startup_completed(errors));

  {
    auto setup = co_await setup_lock_.lock();
    // Asked again under `setup_lock_`: if the user finished a set-up while startup was running,
    // that sync is kept and the keyring is not read.
    if (!co_await has_active()) {
      auto creds = credentials::load(app);
      if (!creds) {
        base::log::error(kTarget, "[SYNC] Could not read sync credentials: " + creds.error().full());
      } else if (!creds->has_value()) {
        base::log::info(kTarget, "[SYNC] Server sync not set up on this device");
      } else {
        auto activated = co_await activate(std::move(**creds));
        if (!activated) base::log::error(kTarget, "[SYNC] Failed to resume sync: " + activated.error().full());
      }
    }
  }
  co_return base::Status{};
}

namespace manager {

// Events are notices only: with no app the call does nothing, and a failed emit is logged without
// reaching the caller.
void emit(const shell::AppHandle& app, const shell::Json& event) {
  if (!app) return;
  if (auto st = app->emit("sync-event", event); !st) {
    base::log::error(kTarget, "Failed to emit sync event: " + st.error().message());
  }
}

// Turns a client error into the sentence the user sees. The 401 text suits a device that already
// had a token, so `setup_pair` and `setup_recover` deal with their own 401 before calling this. A
// 429 returns early and unlogged; a 503 leaves the switch, is logged in full and comes back as
// "Sync server error: " plus the summary. Local errors take the same way out without the log line.
base::Error server_error(SyncError error) {
  switch (error.kind()) {
    case SyncError::Kind::Unauthorized:
      return base::Error("This device was signed out. Turn sync on again first.");
    case SyncError::Kind::Network:
      return base::Error("Can't reach the sync server. Check your internet connection and try again.");
    case SyncError::Kind::Http:
      if (error.status() == 429) return base::Error("Too many attempts. Please try again later.");
      break;
    case SyncError::Kind::Local:
      break;
  }
  // The server's own text goes to the log only: the user reads our sentence for its status.
  if (error.kind() == SyncError::Kind::Http)
    base::log::warn(kTarget, "[SYNC] The sync server answered " + error.display());
  return base::Error("Sync server error: " + error.summary());
}

}  // namespace manager
}  // namespace app_lib::sync
