#include "shell/update/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "shell/update/archive.h"

namespace shell::update {
namespace {

namespace fs = std::filesystem;

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 10; ++i) out += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return out;
}

// The release folder and base for an executable at <base>/<release>/bin/<name>, whether or not
// `current` points there.
struct Candidate {
  fs::path base, release_dir, link;
  std::string name;
};
std::optional<Candidate> candidate(const fs::path& executable) {
  std::error_code ec;
  auto real = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  auto bin = real.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  auto release = bin.parent_path();
  if (release == release.root_path()) return std::nullopt;
  auto base = release.parent_path();
  return Candidate{base, release, base / std::string(kCurrentLink), real.filename().string()};
}

bool link_points_at(const fs::path& link, const fs::path& release) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  auto target = fs::canonical(link, ec);
  return !ec && target == release;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Removes a folder we created when the install does not go through.
struct Cleanup {
  fs::path path;
  ~Cleanup() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

base::Result<Install> locate_install(const fs::path& executable) {
  std::error_code ec;
  auto c = candidate(executable);
  // The folder named to the user: the release folder, or where the program lies.
  const fs::path folder = c ? c->release_dir : fs::canonical(executable, ec).parent_path();
  const fs::path parent = c ? c->base : folder;
  if (!parent.empty() && ::access(parent.c_str(), W_OK) != 0) {
    return base::fail("Morvik cannot update itself: its install folder " + folder.string() +
                      " is not writable by this user. Update it the way it was installed, for example with the "
                      "system's package manager.");
  }
  if (!c || !link_points_at(c->link, c->release_dir)) {
    return base::fail("Morvik cannot update itself: " + (folder.empty() ? executable.string() : folder.string()) +
                      " is not a self-updating install (a folder with a \"current\" link to the running release).");
  }
  return Install{c->base, c->release_dir, c->name};
}

std::optional<fs::path> stable_executable(const fs::path& executable) {
  auto c = candidate(executable);
  if (!c || !link_points_at(c->link, c->release_dir)) return std::nullopt;
  return c->link / "bin" / c->name;
}

base::Result<fs::path> install_release(const Install& install, std::string_view archive, std::string_view version) {
  // A hidden work folder beside the running release: the same file system, so the final
  // renames are atomic, and never mistaken for a release.
  fs::path work = install.base / ("." + std::string(version) + "-" + random_suffix() + ".partial");
  if (::mkdir(work.c_str(), 0700) != 0) {
    return base::fail("Cannot install the update: cannot create a folder in " + install.base.string() + ": " +
                      std::strerror(errno));
  }
  Cleanup cleanup{work};
  if (auto st = unpack(archive, work); !st) return base::fail(st.error().context("The update archive was refused"));

  struct stat st {};
  const fs::path exe = work / "bin" / install.executable_name;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return base::fail("The update archive was refused: it holds no program bin/" + install.executable_name);
  }

  // The release folder's final name; an earlier folder of the same name is never overwritten.
  const std::string stem = "morvik-" + std::string(version);
  fs::path release;
  for (int n = 0; n < 100 && release.empty(); ++n) {
    fs::path candidate = install.base / (n == 0 ? stem : stem + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      release = candidate;
    } else if (errno != EEXIST && errno != ENOTEMPTY) {
      return base::fail("Cannot install the update: " + std::string(std::strerror(errno)));
    }
  }
  if (release.empty()) return base::fail("Cannot install the update: too many folders named " + stem);
  cleanup.path = release;

  // Switch: a new link under a temporary name, renamed over `current` in one step.
  const fs::path link = install.base / std::string(kCurrentLink);
  const fs::path next = install.base / ("." + std::string(kCurrentLink) + "-" + random_suffix());
  if (::symlink(release.filename().c_str(), next.c_str()) != 0) {
    return base::fail("Cannot install the update: " + std::string(std::strerror(errno)));
  }
  if (::rename(next.c_str(), link.c_str()) != 0) {
    int saved = errno;
    ::unlink(next.c_str());
    return base::fail("Cannot install the update: " + std::string(std::strerror(saved)));
  }
  cleanup.path.clear();
  sync_folder(install.base);
  return link / "bin" / install.executable_name;
}

}  // namespace shell::update
