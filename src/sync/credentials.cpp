#include "sync/credentials.h"

namespace app_lib::sync::credentials {

base::Result<std::optional<StoredCredentials>> load(const shell::AppHandle&) {
  // Sync accounts cannot be created on this build yet, so there is nothing to resume.
  return std::optional<StoredCredentials>();
}

}  // namespace app_lib::sync::credentials
