// Where the desktop's new sync accounts, pairing claims and recoveries go: the build's default
// server, or the one a user running their own names in the environment at start. Credentials
// already stored keep the server they were made with.
#pragma once

#include <string>

#include "base/result.h"

namespace app_lib {

inline constexpr const char* kSyncServerVariable = "MORVIK_SYNC_SERVER";

// `value` is the variable's value (null or empty: not set). The address is checked and
// normalised by the sync client's base-URL rule; a refused one is an error that names the
// variable and the rule it breaks, never the value itself.
base::Result<std::string> sync_server_address(const char* value, const std::string& build_default);

}  // namespace app_lib
