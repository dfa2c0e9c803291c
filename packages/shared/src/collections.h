// The collections store: user collections and block memberships.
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

// The Inbox entry first ("default", empty name, colour and time), then the stored
// collections by creation time and id. Only reads; a failure gives no partial list.
base::Result<std::vector<Collection>> list(const std::shared_ptr<base::sqlite::Pool>& pool);
base::Result<std::vector<Collection>> list(base::sqlite::Connection& conn);

// The scalar subquery that lists a block row's collection ids as a JSON array text. `table`
// is a fixed name from the calling code, never input.
std::string collection_ids_sql(std::string_view table);

// A JSON array of strings as a list; anything else gives the empty list.
std::vector<std::string> parse_collection_ids(std::string_view text);

}  // namespace qor_shared::collections
