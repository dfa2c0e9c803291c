#include "mcp/setup.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "shell/update/install.h"

namespace mcp::setup {

base::Result<std::string> executable_path() {
  // The kernel's record of the main executable; a longer path than the buffer is retried.
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return base::fail(std::strerror(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      // In a self-updating install the kernel names the release folder, which the next update
      // leaves behind; the "current" link keeps pointing at the release that runs.
      if (auto stable = shell::update::stable_executable(path)) path = stable->string();
      return base::utf8::lossy(path);
    }
    buffer.resize(buffer.size() * 2);
  }
  return base::fail(std::strerror(ENAMETOOLONG));
}

bool stable_location(std::string_view path, std::optional<std::string_view> home) {
  static constexpr std::array<std::string_view, 7> kSystem = {
      "/usr/bin/", "/usr/local/bin/", "/usr/lib/", "/usr/local/lib/", "/usr/libexec/", "/bin/", "/opt/"};
  for (auto prefix : kSystem) {
    if (path.starts_with(prefix)) return true;
  }
  if (!home || !home->starts_with('/')) return false;
  std::string base(*home);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  for (const char* user : {"/.local/bin/", "/bin/", "/.local/opt/"}) {
    if (path.starts_with(base + user)) return true;
  }
  return false;
}

}  // namespace mcp::setup
