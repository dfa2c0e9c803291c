/*
 * Seals and opens the content and titles of blocks under the vault key, and moves stored blocks
 * between the locked and the clear form. Each sealed value is tied to its item's id through the
 * associated data, and is kept as Base64 text. Changing a block's lock rewrites its content, its
 * title and its inline blocks, which have to succeed or fail together, so those writes belong in
 * one transaction. Rows that change there also get a new version, by which sync recognises newer
 * content.
 */
#include "vault.h"

#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "crypto.h"
#include "crypto_labels.h"

namespace qor_shared::vault {
namespace {

// Gives a title its own id beside the content of the same block, so a sealed title does not open
// as content, nor content as a title.
constexpr std::string_view kTitleSuffix = "#title";

// A block or inline block id, or a block id followed by "#title".
bool is_item_id(std::string_view id) {
  // The suffix is cut only at the exact length, 36 + 6 = 42; any other id goes whole to the UUID
  // check, which refuses it.
  if (id.size() == 36 + kTitleSuffix.size() && id.ends_with(kTitleSuffix)) id.remove_suffix(kTitleSuffix.size());
  return base::uuid::is_uuid_text(id);
}

// The label and id are authenticated with the ciphertext but not stored in it. Sealing and opening
// must build the same bytes, so changing the label or the form of an id makes existing values
// unreadable.
base::Result<std::string> aad_for(std::string_view id) {
  if (!is_item_id(id)) return base::fail("vault item id is not a UUID");
  std::string aad;
  aad.reserve(crypto::labels::kVault.size() + id.size());
  aad.append(crypto::labels::kVault);
  aad.append(id);
  return aad;
}

std::string title_id(std::string_view block_id) {
  std::string id(block_id);
  id.append(kTitleSuffix);
  return id;
}

base::Result<std::string> opened_text(crypto::Bytes plain) {
  std::string text(plain.begin(), plain.end());
  // The decrypted bytes are wiped as soon as they are copied, before the check that may return
  // early. sodium_memzero is used because a plain memset on a buffer that is about to die may be
  // optimised away.
  sodium_memzero(plain.data(), plain.size());
  if (!base::utf8::is_valid(text)) {
    sodium_memzero(text.data(), text.size());
    return base::fail("vault content is not UTF-8");
  }
  return text;
}

// New content of one value when a block changes state: sealing keeps a value that is already
// sealed, opening keeps a value that is not sealed, so a change never seals twice and never
// sticks on a value that was left in the other form.
base::Result<std::string> convert_value(const crypto::SecretKey& key, std::string_view id, std::string value,
                                        bool seal) {
  // Whether a value counts as sealed is found by trying to open it with this key and id, not from
  // the row's lock flag.
  auto opened = try_open_content(key, id, value);
  if (!opened) return base::fail(opened.error());
  if (seal) return opened->has_value() ? value : seal_content(key, id, value);
  return opened->has_value() ? std::move(**opened) : value;
}

}  // namespace

base::Result<std::string> seal_content(const crypto::SecretKey& key, std::string_view id, std::string_view text) {
  auto aad = aad_for(id);
  if (!aad) return base::fail(aad.error());
  auto envelope = crypto::seal(key, crypto::as_bytes(text), crypto::as_bytes(*aad));
  if (!envelope) return base::fail(envelope.error());
  return crypto::base64_encode(*envelope);
}

base::Result<std::string> open_content(const crypto::SecretKey& key, std::string_view id, std::string_view sealed) {
  auto aad = aad_for(id);
  if (!aad) return base::fail(aad.error());
  auto envelope = crypto::base64_decode(sealed);
  if (!envelope) return base::fail("vault content is not base64: " + envelope.error().message());
  auto plain = crypto::open(key, *envelope, crypto::as_bytes(*aad));
  if (!plain) return base::fail(plain.error());
  return opened_text(std::move(*plain));
}

// Gives three outcomes: the text, none when the value is not something sealed under this key and
// id, and an error only when it opened but is not UTF-8. An id of the wrong form gives none here,
// where open_content fails.
base::Result<std::optional<std::string>> try_open_content(const crypto::SecretKey& key, std::string_view id,
                                                          std::string_view value) {
  auto aad = aad_for(id);
  if (!aad) return std::optional<std::string>();
  auto envelope = crypto::base64_decode(value);
  if (!envelope) return std::optional<std::string>();
  auto plain = crypto::open(key, *envelope, crypto::as_bytes(*aad));
  if (!plain) return std::optional<std::string>();
  auto text = opened_text(std::move(*plain));
  if (!text) return base::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A title that is blank after trimming gives none instead of a sealed empty text, so the column
// becomes NULL.
base::Result<std::optional<std::string>> seal_title(const crypto::SecretKey& key, std::string_view block_id,
                                                    std::string_view title) {
  auto clean = clean_title(title);
  if (!clean) return std::optional<std::string>();
  auto sealed = seal_content(key, title_id(block_id), *clean);
  if (!sealed) return base::fail(sealed.error());
  return std::optional<std::string>(std::move(*sealed));
}

base::Result<std::string> open_title(const crypto::SecretKey& key, std::string_view block_id, std::string_view sealed) {
  return open_content(key, title_id(block_id), sealed);
}

std::optional<std::string> clean_title(std::string_view title) {
  auto trimmed = base::utf8::trim(title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// None means the block does not exist, which callers must tell apart from false. A flag that is
// NULL or not an integer reads as not locked.
base::Result<std::optional<bool>> is_block_locked(base::sqlite::Connection& conn, std::string_view block_id) {
  auto v = conn.query_value("SELECT isLocked FROM blocks WHERE blockId = ?", {block_id});
  if (!v) return base::fail(v.error());
  if (!v->has_value()) return std::optional<bool>();
  auto* i = std::get_if<std::int64_t>(&**v);
  return std::optional<bool>(i && *i != 0);
}

// Must run inside the caller's transaction: the block is written before its inline blocks, and a
// failure in between would otherwise leave the two in different forms.
base::Result<bool> set_block_locked_in(base::sqlite::Connection& conn, const crypto::SecretKey& key,
                                       const std::string& block_id, bool lock) {
  auto rows = conn.query("SELECT content, isLocked, title FROM blocks WHERE blockId = ?", {block_id});
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return base::fail("block " + block_id + " not found");
  auto& row = rows->front();
  auto* content = std::get_if<std::string>(&row[0]);
  auto* flag = std::get_if<std::int64_t>(&row[1]);
  auto* title = std::get_if<std::string>(&row[2]);
  // Already in the wanted state: nothing is written, so the version stays and the caller can skip
  // its commit.
  if ((flag && *flag != 0) == lock) return false;

  std::string stored_content = content ? *content : std::string();
  std::optional<std::string> new_title;
  base::Result<std::string> new_content;
  if (lock) {
    new_content = convert_value(key, block_id, std::move(stored_content), true);
    if (!new_content) return base::fail(new_content.error());
    if (title) {
      // Tried before sealing, because seal_title does not check whether its input is sealed
      // already and would seal it a second time.
      auto opened = try_open_content(key, title_id(block_id), *title);
      if (!opened) return base::fail(opened.error());
      if (opened->has_value()) {
        new_title = *title;  // sealed already
      } else {
        auto sealed = seal_title(key, block_id, *title);
        if (!sealed) return base::fail(sealed.error());
        new_title = std::move(*sealed);
      }
    }
  } else {
    // The block's own content and title must open: a locked block whose content does not is
    // left locked rather than shown as ciphertext.
    new_content = open_content(key, block_id, stored_content);
    if (!new_content) return base::fail(new_content.error());
    if (title) {
      auto opened = open_title(key, block_id, *title);
      if (!opened) return base::fail(opened.error());
      new_title = std::move(*opened);
    }
  }
  // The new version is a time-ordered UUID, and sync lets the greater version win, so the
  // converted row counts as newer than the one it replaces. An empty `new_title` is stored as
  // NULL.
  auto changed = conn.execute("UPDATE blocks SET content = ?, isLocked = ?, title = ?, version = ? WHERE blockId = ?",
                              {*new_content, lock ? 1 : 0, new_title, base::uuid::v7(), block_id});
  if (!changed) return base::fail(changed.error());
  // Inline blocks get new versions too, since their content changed with the parent's. Unlike the
  // block's own content, an inline block that is already in the wanted form is accepted.
  if (auto st = convert_inlines(conn, key, block_id, lock, true); !st) return base::fail(st.error());
  return true;
}

base::Result<bool> set_block_locked(const std::shared_ptr<base::sqlite::Pool>& pool, const crypto::SecretKey& key,
                                    const std::string& block_id, bool lock) {
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  auto tx = base::sqlite::Transaction::begin(**conn);
  if (!tx) return base::fail(tx.error());
  auto changed = set_block_locked_in(**conn, key, block_id, lock);
  if (!changed) return changed;  // rolled back
  if (!*changed) return false;   // nothing written; the transaction ends without a commit
  if (auto st = tx->commit(); !st) return base::fail(st.error());
  // Runs after the commit, as SQLite cannot checkpoint a log while the same connection is still
  // writing to it. Only locking needs it, because the log may still hold the text from before
  // sealing. A caller that uses set_block_locked_in directly has to flush after its own commit.
  if (lock) flush_log(**conn);
  return true;
}

void flush_log(base::sqlite::Connection& conn) {
  // The sealing is committed either way; a log left behind is emptied by a later flush.
  if (auto st = conn.checkpoint_truncate(); !st) {
    base::log::warn("qor_shared::vault", "[VAULT] The write-ahead log still holds earlier text: " + st.error().full());
  }
}

// Converts the inline blocks of one parent. It stops at the first failure with earlier rows
// already updated, so the caller's transaction has to undo them. Without `new_versions` the stored
// versions stay as they are.
base::Status convert_inlines(base::sqlite::Connection& conn, const crypto::SecretKey& key,
                             const std::string& parent_block_id, bool seal, bool new_versions) {
  auto rows = conn.query("SELECT blockId, content FROM inline_blocks WHERE parentBlockId = ?", {parent_block_id});
  if (!rows) return base::fail(rows.error());
  for (auto& row : *rows) {
    auto* id = std::get_if<std::string>(&row[0]);
    auto* content = std::get_if<std::string>(&row[1]);
    if (!id) continue;  // the primary key is never NULL
    // NULL content is treated as empty text, so after sealing such a row holds a sealed empty
    // string.
    auto converted = convert_value(key, *id, content ? std::move(*content) : std::string(), seal);
    if (!converted) return base::fail(converted.error());
    auto changed = new_versions
                       ? conn.execute("UPDATE inline_blocks SET content = ?, version = ? WHERE blockId = ?",
                                      {*converted, base::uuid::v7(), *id})
                       : conn.execute("UPDATE inline_blocks SET content = ? WHERE blockId = ?", {*converted, *id});
    if (!changed) return base::fail(changed.error());
  }
  return {};
}

// `key` may be null and is needed only when the block is locked. Every early return leaves the
// transaction uncommitted, so nothing is stored.
base::Status set_block_title(const std::shared_ptr<base::sqlite::Pool>& pool, const crypto::SecretKey* key,
                             const std::string& block_id, const std::string& title) {
  auto conn = pool->acquire();
  if (!conn) return base::fail(conn.error());
  auto tx = base::sqlite::Transaction::begin(**conn);
  if (!tx) return base::fail(tx.error());
  // Read in the same transaction as the update, so a title is not written in the clear to a block
  // that was locked in between.
  auto locked = is_block_locked(**conn, block_id);
  if (!locked) return base::fail(locked.error());
  if (!locked->has_value()) return base::fail("block " + block_id + " not found");
  std::optional<std::string> new_title;
  if (**locked) {
    // Refused, because storing the title as given would put clear text in a locked block.
    if (!key) return base::fail("no vault key for locked block " + block_id);
    auto sealed = seal_title(*key, block_id, title);
    if (!sealed) return base::fail(sealed.error());
    new_title = std::move(*sealed);
  } else {
    new_title = clean_title(title);
  }
  // A blank title is stored as NULL, and the version changes even when the title is the same as
  // before.
  auto changed = (*conn)->execute("UPDATE blocks SET title = ?, version = ? WHERE blockId = ?",
                                  {new_title, base::uuid::v7(), block_id});
  if (!changed) return base::fail(changed.error());
  return tx->commit();
}

}  // namespace qor_shared::vault
