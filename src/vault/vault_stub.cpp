// Placeholders until the vault lands on this build: the vault never unlocks, and no key can
// be had, so locked content can neither be stored nor shown.
#include "vault.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace app_lib {
namespace vault {

bool is_unlocked() { return false; }
// Gives the same error text as an expired unlock, so callers take their usual path for a locked
// vault.
std::expected<void, std::string> require_unlocked() { return std::unexpected(std::string(kVaultLocked)); }
base::Result<qor_shared::crypto::SecretKey> key(const shell::AppHandle&) {
  return base::fail("the vault is not available yet");
}

}  // namespace vault

std::expected<std::string, std::string> seal_if_locked(const shell::AppHandle&, bool locked, const std::string&,
                                                       const std::string& content) {
  // Content that is not locked must still pass, or ordinary blocks could not be saved. Locked
  // content is refused instead of being stored as plain text.
  if (!locked) return content;
  return std::unexpected(std::string(vault::kVaultLocked));
}

std::optional<std::string> unseal(const qor_shared::crypto::SecretKey&, const std::string&, const std::string&) {
  return std::nullopt;
}

BlockRecord reveal(const shell::AppHandle&, BlockRecord record) {
  if (!record.is_locked) return record;
  // Nothing can be opened here, so the stored content and title are dropped before the record goes
  // back, and is_sealed tells the receiver why they are empty.
  record.content.clear();
  record.is_sealed = true;
  record.title.reset();
  return record;
}

std::expected<BlockRecord, std::string> set_locked(const shell::AppHandle&, const AppState&, const std::string&, bool) {
  return std::unexpected(std::string("the vault is not available yet"));
}

}  // namespace app_lib

namespace qor_shared::vault {

namespace {
// Returns the bare error and not a Result, so the one helper converts to whichever Result or
// Status type a caller returns.
std::unexpected<base::Error> unavailable() { return base::fail("the vault is not available yet"); }
}  // namespace

base::Result<std::string> seal_content(const crypto::SecretKey&, std::string_view, std::string_view) {
  return unavailable();
}
base::Result<std::string> open_content(const crypto::SecretKey&, std::string_view, std::string_view) {
  return unavailable();
}
base::Result<std::optional<std::string>> seal_title(const crypto::SecretKey&, std::string_view, std::string_view) {
  return unavailable();
}
base::Result<std::string> open_title(const crypto::SecretKey&, std::string_view, std::string_view) {
  return unavailable();
}
std::optional<std::string> clean_title(std::string_view title) {
  // Only the ends are trimmed. For "  My note \n", b is 2 and e is 8, so 7 characters from index 2
  // give "My note". An empty or all-whitespace title has no first character to find and yields
  // none.
  const char* ws = " \t\r\n\f\v";
  auto b = title.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  auto e = title.find_last_not_of(ws);
  return std::string(title.substr(b, e - b + 1));
}
base::Result<std::optional<bool>> is_block_locked(base::sqlite::Connection& conn, std::string_view block_id) {
  auto v = conn.query_value("SELECT isLocked FROM blocks WHERE blockId = ?", {block_id});
  if (!v) return base::fail(v.error());
  // No value from the query is kept apart from "not locked", so callers can tell a missing answer
  // from false.
  if (!v->has_value()) return std::optional<bool>();
  // A value that is not an integer gives a null pointer here and counts as not locked, just as 0
  // does.
  auto* i = std::get_if<std::int64_t>(&**v);
  return std::optional<bool>(i && *i != 0);
}
base::Result<bool> set_block_locked(const std::shared_ptr<base::sqlite::Pool>&, const crypto::SecretKey&,
                                    const std::string&, bool) {
  return unavailable();
}
base::Result<bool> set_block_locked_in(base::sqlite::Connection&, const crypto::SecretKey&, const std::string&, bool) {
  return unavailable();
}
base::Status convert_inlines(base::sqlite::Connection&, const crypto::SecretKey&, const std::string&, bool, bool) {
  return unavailable();
}
base::Status set_block_title(const std::shared_ptr<base::sqlite::Pool>& pool, const crypto::SecretKey* key,
                             const std::string& block_id, const std::string& title) {
  // A key means the title would have to be sealed, so this fails before a connection is taken or
  // anything is written.
  if (key) return unavailable();
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  auto clean = clean_title(title);
  // The isLocked = 0 condition sits in the UPDATE itself, so the check and the write are one
  // statement and a plain title can't land on a locked block. A locked or unknown block matches no
  // row, which still counts as success.
  auto changed = (*conn)->execute("UPDATE blocks SET title = ? WHERE blockId = ? AND isLocked = 0", {clean, block_id});
  if (!changed) return base::fail(changed.error());
  return {};
}

}  // namespace qor_shared::vault
