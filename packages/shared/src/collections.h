// The collections store: user collections and block memberships.
#pragma once

#include <memory>
#include <string>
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

}  // namespace qor_shared::collections
