/*
 * Writes inline code blocks through a connection that the caller owns, and formats the current
 * local time. Both statements bind their values as parameters, so content may hold quotes or SQL
 * text. Neither opens a transaction, so the caller decides what else commits together with the
 * write.
 */
#include "block_repository.h"

#include <chrono>

#include "base/time.h"

namespace qor_shared::block_repository {

std::string now_local() { return base::time::local_seconds(std::chrono::system_clock::now()); }

base::Status BlockRepository::create_inline_block(base::sqlite::Connection& conn, std::string_view block_id,
                                                  std::string_view parent_block_id, std::string_view content,
                                                  std::string_view language, std::string_view created_at,
                                                  std::string_view version) {
  // A new row has equal created and updated times because created_at is bound twice, as ?5 and ?6.
  auto done = conn.execute(
      "INSERT INTO inline_blocks\n"
      "               (blockId, parentBlockId, content, language, createdAt, updatedAt, version)\n"
      "               VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {block_id, parent_block_id, content, language, created_at, created_at, version});
  if (!done) return base::fail(done.error());
  return {};
}

base::Result<std::int64_t> BlockRepository::update_inline_block_content(base::sqlite::Connection& conn,
                                                                        std::string_view block_id,
                                                                        std::string_view content,
                                                                        std::string_view updated_at,
                                                                        std::string_view version) {
  // An unknown block_id is no error: the UPDATE matches nothing and the count is 0, which the
  // caller has to check.
  return conn.execute("UPDATE inline_blocks SET content = ?1, updatedAt = ?2, version = ?3 WHERE blockId = ?4",
                      {content, updated_at, version, block_id});
}

}  // namespace qor_shared::block_repository
