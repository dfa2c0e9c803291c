// Where the application keeps its data on this platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace base::paths {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>. Fails when neither variable gives an absolute path.
Result<std::filesystem::path> data_dir(const std::string& identifier);

}  // namespace base::paths
