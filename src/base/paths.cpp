#include "base/paths.h"

#include <cstdlib>

namespace base::paths {

Result<std::filesystem::path> data_dir(const std::string& identifier) {
  // The XDG rule: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("HOME is not set to an absolute path");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

}  // namespace base::paths
