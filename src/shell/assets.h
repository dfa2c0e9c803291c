// The front-end files compiled into the executable (generated at build time from ui/dist).
#pragma once

#include <optional>
#include <string_view>

#include "shell/context.h"

namespace shell {

// The embedded file at `path` ("/index.html"), or none.
std::optional<Asset> find_embedded_asset(std::string_view path);

}  // namespace shell
