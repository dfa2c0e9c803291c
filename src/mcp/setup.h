// What the desktop settings show about AI tool access: where the running executable lies and
// whether that place will stay valid for an AI client configured to start it.
//
// Plain functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mcp::setup {

// The path of the running executable as the system reports it (not resolved further), as
// UTF-8 text with ill-formed bytes replaced by U+FFFD. In a self-updating install (see
// shell/update/install.h) it is the path through the install's "current" link, which stays
// valid across updates.
base::Result<std::string> executable_path();

// True when `path` lies in a system or per-user install location: under /usr/bin/,
// /usr/local/bin/, /usr/lib/, /usr/local/lib/, /usr/libexec/, /bin/ or /opt/, or under
// `home`/.local/bin/, `home`/bin/ or `home`/.local/opt/ (where a self-updating install goes)
// when `home` is an absolute path. Build and temporary
// folders (a checkout, /tmp, a mounted AppImage) are none of these. Case-sensitive.
bool stable_location(std::string_view path, std::optional<std::string_view> home);

}  // namespace mcp::setup
