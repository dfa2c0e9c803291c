// The collection commands. Store failures answer "Collection change failed: " and the
// failure's own message; the pool's text and the final block read pass unchanged.
#include "collections.h"
#include "lib/block_record.h"
#include "lib/command_support.h"
#include "lib/commands.h"
#include "lib/json_object.h"
#include "vault/sealing.h"

namespace app_lib::commands {
namespace {

namespace store = qor_shared::collections;
// Also goes in front of the refusal to delete a reserved collection, which is made here and not by
// the store. Texts from the pool and from fetch_block must stay without it.
constexpr const char* kPrefix = "Collection change failed: ";

// Takes the record by value so that its strings can be moved into the object; the keys come out in
// the order listed here.
Json collection_json(store::Collection c) {
  return ordered_object(JsonField{"collectionId", Json(std::move(c.collection_id))},
                        JsonField{"name", Json(std::move(c.name))}, JsonField{"color", Json(std::move(c.color))},
                        JsonField{"createdAt", Json(std::move(c.created_at))});
}

// Null on success, else the prefixed message.
CommandResult null_or_failure(const base::Status& status) {
  if (!status) return support::prefixed(kPrefix, status.error());
  return Json(nullptr);
}

}  // namespace

CommandResult list_collections(const CommandContext& ctx) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto listed = store::list(*pool);
  if (!listed) return support::prefixed(kPrefix, listed.error());
  // Made as an array from the start, so having no collections answers [] and not null.
  Json out(Json::value_t::array);
  // The list belongs to this call and is not read again, so each record is moved out of it.
  for (auto& c : *listed) out.push_back(collection_json(std::move(c)));
  return out;
}

CommandResult create_collection(const CommandContext& ctx, const std::string& name, const std::string& color) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto made = store::create(*pool, name, color);
  if (!made) return support::prefixed(kPrefix, made.error());
  // Answers the record as the store made it, so the caller learns the new id and creation time
  // without listing again.
  return collection_json(std::move(*made));
}

CommandResult rename_collection(const CommandContext& ctx, const std::string& collection_id, const std::string& name) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  return null_or_failure(store::rename(*pool, collection_id, name));
}

CommandResult set_collection_color(const CommandContext& ctx, const std::string& collection_id,
                                   const std::string& color) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  // A refused color returns here, before any write. What gets stored is the cleaned form, not the
  // caller's text.
  auto clean = store::clean_color(color);
  if (!clean) return support::prefixed(kPrefix, clean.error());
  return null_or_failure(store::update_user_collection(*pool, collection_id, store::Column::color, *clean));
}

CommandResult delete_collection(const CommandContext& ctx, const std::string& collection_id) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  // Tested before a connection is taken, so a reserved id never reaches the DELETE.
  if (store::is_reserved(collection_id)) {
    return std::unexpected(kPrefix + ("the " + collection_id + " collection can't be deleted"));
  }
  // Its memberships go with it through the schema's trigger, each queued as a deletion.
  auto conn = (*pool)->acquire();
  if (!conn) return support::prefixed(kPrefix, conn.error());
  // SQLite runs the triggers as part of this statement, so the collection and its memberships go
  // together or not at all. An id that matches no row is no failure and also answers null.
  auto deleted = (*conn)->execute("DELETE FROM collections WHERE collectionId = ?", {collection_id});
  if (!deleted) return support::prefixed(kPrefix, deleted.error());
  return Json(nullptr);
}

CommandResult set_block_collection(const CommandContext& ctx, const std::string& block_id,
                                   const std::string& collection_id, bool member) {
  auto pool = support::pool_of(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto set = store::set_membership(*pool, block_id, collection_id, member);
  if (!set) return support::prefixed(kPrefix, set.error());
  // Read after the membership write, so that the answer shows the block with the change in it. If
  // this read fails the caller gets its error, but nothing here takes the membership change back.
  auto block = fetch_block(ctx.app, *pool, block_id);
  if (!block) return std::unexpected(block.error());
  return to_json(std::move(*block));
}

}  // namespace app_lib::commands
