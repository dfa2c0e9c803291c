// The collections store: user collections (named, coloured groups of blocks) and the
// memberships that file a block into one. "default" (the Inbox: every block) and "vault" (the
// locked blocks) are reserved identifiers that are never rows; every operation that would
// change, delete or file into them refuses. Writes are plain statements whose outbox triggers
// queue them for sync. Errors carry the message shown after the callers' prefix; database
// failures pass on the database layer's own text. No state; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace qor_shared::collections {

inline constexpr const char* kInboxId = "default";
inline constexpr const char* kVaultId = "vault";

struct Collection {
  std::string collection_id;
  std::string name;
  std::string color;
  std::string created_at;
};

// The columns a collection update may set. A closed set: the SQL text is chosen here.
enum class Column { name, color };

// Whether `id` is "default" or "vault" (exact, bytewise).
bool is_reserved(std::string_view id);

// The Inbox entry first ("default", empty name, colour and time), then the stored
// collections by creation time and id. Only reads; a failure gives no partial list.
base::Result<std::vector<Collection>> list(const std::shared_ptr<base::sqlite::Pool>& pool);
base::Result<std::vector<Collection>> list(base::sqlite::Connection& conn);

// Cleans name and colour, then stores a new collection with a fresh id and version.
base::Result<Collection> create(const std::shared_ptr<base::sqlite::Pool>& pool, std::string_view name,
                                std::string_view color);

// Cleans the name, then updates it (see `update_user_collection`).
base::Status rename(const std::shared_ptr<base::sqlite::Pool>& pool, const std::string& collection_id,
                    std::string_view name);

// Sets one column to an already cleaned value with a new version; refuses the reserved ids
// and fails when no row has the id.
base::Status update_user_collection(const std::shared_ptr<base::sqlite::Pool>& pool, const std::string& collection_id,
                                    Column column, std::string_view value);

// Adds (in one transaction, checking that block and collection exist) or removes a membership.
base::Status set_membership(const std::shared_ptr<base::sqlite::Pool>& pool, const std::string& block_id,
                            const std::string& collection_id, bool member);

// Trimmed of Unicode white space; 1 to 60 characters.
base::Result<std::string> clean_name(std::string_view name);

// Trimmed; empty, or up to 20 of "-", 0-9, A-Z, a-z.
base::Result<std::string> clean_color(std::string_view color);

// A new UUID version 7 text.
std::string new_version();

// The current UTC time with milliseconds, "2026-03-05T05:07:09.042Z".
std::string now();

// The scalar subquery that lists a block row's collection ids as a JSON array text. `table`
// is a fixed name from the calling code, never input.
std::string collection_ids_sql(std::string_view table);

// A JSON array of strings as a list; anything else gives the empty list.
std::vector<std::string> parse_collection_ids(std::string_view text);

}  // namespace qor_shared::collections
