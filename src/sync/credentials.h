// The sync credentials kept in the keyring (service: identifier + ".sync", account
// "credentials"). Until sync lands on this device, no credentials are ever stored.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace app_lib::sync {

struct StoredCredentials {
  std::string json_text;
};

namespace credentials {
base::Result<std::optional<StoredCredentials>> load(const shell::AppHandle& app);
}  // namespace credentials

}  // namespace app_lib::sync
