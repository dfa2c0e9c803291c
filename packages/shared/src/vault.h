// Sealing and opening of locked note content under the device vault key, and the database
// operations that convert a block between its plain and locked forms.
//
// Sealed text is the padded standard Base64 of a sealed envelope (crypto.h) whose associated
// data is the vault label followed by the item's id (a block's or an inline block's UUID
// text; for a title the block id followed by "#title"). Ids that are not UUID text are
// refused, so one item's associated data never equals another's. Each database change runs
// in one transaction and writes nothing unless all of it succeeds. Thread-safe: no state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"
#include "secret_key.h"

namespace qor_shared::vault {

base::Result<std::string> seal_content(const crypto::SecretKey& key, std::string_view id, std::string_view text);
base::Result<std::string> open_content(const crypto::SecretKey& key, std::string_view id, std::string_view sealed);
base::Result<std::optional<std::string>> seal_title(const crypto::SecretKey& key, std::string_view block_id,
                                                    std::string_view title);
base::Result<std::string> open_title(const crypto::SecretKey& key, std::string_view block_id, std::string_view sealed);
std::optional<std::string> clean_title(std::string_view title);

// The opened text when `value` is sealed under `key` for `id` (a canonical envelope that opens
// under it), none when it is not; an envelope that opens to invalid UTF-8 is an error.
base::Result<std::optional<std::string>> try_open_content(const crypto::SecretKey& key, std::string_view id,
                                                          std::string_view value);

// None when the block has no row.
base::Result<std::optional<bool>> is_block_locked(base::sqlite::Connection& conn, std::string_view block_id);

// In its own transaction: true when changed, false when the block already had that state.
// After locking, the write-ahead log is emptied (`flush_log`).
base::Result<bool> set_block_locked(const std::shared_ptr<base::sqlite::Pool>& pool, const crypto::SecretKey& key,
                                    const std::string& block_id, bool lock);

// Empties the write-ahead log after a change that sealed text, so that no earlier page image
// holding the plain text stays in it; a failure is logged (the change is committed already).
void flush_log(base::sqlite::Connection& conn);

// The same work on a connection whose transaction the caller holds (and commits; then calls
// `flush_log` when it locked the block).
base::Result<bool> set_block_locked_in(base::sqlite::Connection& conn, const crypto::SecretKey& key,
                                       const std::string& block_id, bool lock);

base::Status convert_inlines(base::sqlite::Connection& conn, const crypto::SecretKey& key,
                             const std::string& parent_block_id, bool seal, bool new_versions);

// `key` may be null when the block is not locked.
base::Status set_block_title(const std::shared_ptr<base::sqlite::Pool>& pool, const crypto::SecretKey* key,
                             const std::string& block_id, const std::string& title);

}  // namespace qor_shared::vault
