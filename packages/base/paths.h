// Where the application keeps its data on this platform, and keeping it private to its user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace base::paths {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>. Fails when neither variable gives an absolute path.
Result<std::filesystem::path> data_dir(const std::string& identifier);

// Notes are private: the data directory and the folders in it are 0700, their files 0600,
// whatever the umask. These create what is missing (parents of `dir` with the usual modes) and
// mend the mode of what exists. A symbolic link in the last place is refused, not followed.
Status ensure_private_dir(const std::filesystem::path& dir);
Status ensure_private_file(const std::filesystem::path& file);
// Mends `file` when it exists (nothing is created).
Status mend_private_file(const std::filesystem::path& file);
// Mends every folder (0700) and regular file (0600) below `dir` and `dir` itself when it
// exists; links are neither followed nor changed.
Status mend_private_tree(const std::filesystem::path& dir);

}  // namespace base::paths
