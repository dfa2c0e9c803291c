/*
 * Chooses the sync server's base address: a null or empty value gives the build's default
 * unchanged, and other text must pass normalise_base or the answer is an error naming the
 * variable.
 */
#include "lib/sync_server_address.h"

#include "sync_client.h"

namespace app_lib {

base::Result<std::string> sync_server_address(const char* value, const std::string& build_default) {
  if (!value || !*value) return build_default;
  auto base = qor_shared::sync_client::normalise_base(value);
  if (!base) {
    const auto& error = base.error();
    std::string rule =
        error.is(qor_shared::sync_client::SyncError::Kind::Local) ? error.local_error().message() : error.display();
    return base::fail(std::string(kSyncServerVariable) + " is not a usable sync server address: " + rule);
  }
  return std::move(*base);
}

}  // namespace app_lib
