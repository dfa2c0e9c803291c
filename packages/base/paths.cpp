/*
 * Finds the per-user data directory and keeps directories at mode 0700 and files at 0600. The
 * ensure functions create what is missing, while the mend functions only correct what exists. Each
 * opens its target without following a final link, checks its type and changes the mode through
 * that descriptor. The tree walk applies these steps to each directory and regular file, stopping
 * at the first failure.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace base::paths {
namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

Error path_error(const std::filesystem::path& p, int err) { return Error(p.string() + ": " + os_error(err)); }

// Sets the mode through an open descriptor, so a link swapped in meanwhile is not followed.
Status set_mode(int fd, const std::filesystem::path& p, mode_t want, bool dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(path_error(p, errno));
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return fail(p.string() + ": not a " + (dir ? "directory" : "regular file"));
  }
  // The mask includes the setuid, setgid and sticky bits, so 01700 is also reset to 0700; a mode
  // that already matches costs no change.
  if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0) return fail(path_error(p, errno));
  return {};
}

}  // namespace

// Only builds the path and creates nothing: with HOME=/home/u and identifier "app" the fallback is
// /home/u/.local/share/app.
Result<std::filesystem::path> data_dir(const std::string& identifier) {
  // The XDG rule: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("HOME is not set to an absolute path");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  // Missing parents get the default mode under the umask; only the last directory is made private.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
  }
  // An existing entry is accepted here because the open below refuses a link or a non-directory.
  if (::mkdir(dir.c_str(), kPrivateDir) != 0 && errno != EEXIST) return fail(path_error(dir, errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(path_error(dir, errno));
  auto st = set_mode(fd, dir, kPrivateDir, true);
  ::close(fd);
  return st;
}

Status ensure_private_file(const std::filesystem::path& file) {
  // Without O_EXCL or O_TRUNC an existing file is opened with its content kept, and its mode is
  // then corrected.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return fail(path_error(file, errno));
  auto st = set_mode(fd, file, kPrivateFile, false);
  ::close(fd);
  return st;
}

Status mend_private_file(const std::filesystem::path& file) {
  // O_PATH opens without a read right and without opening a FIFO or device; the mode is then
  // set through the descriptor's /proc entry, so a link swapped in meanwhile is not followed.
  const int fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file has nothing to mend, so this counts as success.
    if (errno == ENOENT) return {};
    return fail(path_error(file, errno));
  }
  struct stat st {};
  Status outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = fail(path_error(file, errno));
  } else if (!S_ISREG(st.st_mode)) {
    outcome = fail(file.string() + ": not a regular file");
  } else if ((st.st_mode & 07777) != kPrivateFile) {
    // fchmod fails on an O_PATH descriptor, hence the chmod by path.
    const std::string via = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(via.c_str(), kPrivateFile) != 0) outcome = fail(path_error(file, errno));
  }
  ::close(fd);
  return outcome;
}

Status mend_private_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto top = std::filesystem::symlink_status(dir, ec);
  // A missing path, a link or a non-directory is left untouched and reported as success.
  if (ec || top.type() != std::filesystem::file_type::directory) return {};
  if (auto st = ensure_private_dir(dir); !st) return st;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == std::filesystem::file_type::directory) {
      // The iterator enters a directory only on the next increment, so its mode is mended before
      // its entries are visited. Links are neither followed nor changed.
      if (auto st = ensure_private_dir(it->path()); !st) return st;
    } else if (type == std::filesystem::file_type::regular) {
      if (auto st = mend_private_file(it->path()); !st) return st;
    }
  }
  if (ec) return fail(dir.string() + ": " + ec.message());
  return {};
}

}  // namespace base::paths
