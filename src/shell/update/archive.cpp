/*
 * Unpacks a gzip-compressed tar held in memory, entry by entry, without letting a path or link
 * lead a write out of the target folder. Each name is split by components, its parent folders are
 * opened one at a time by open_parent, and the entry is created relative to the resulting
 * descriptor. Symbolic links are first judged by their text and remembered, then resolved on disk
 * once the last entry is written. The first problem ends the run and leaves what was already
 * written in place.
 */
#include "shell/update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::update {
namespace {

namespace fs = std::filesystem;

// Owns one file descriptor; -1 means none.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping hands the old descriptor to the source, which closes it when destroyed. In
  // open_parent this closes each folder as the walk moves below it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so it must run before another call can change it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// An entry's path as its components, with "." parts dropped; nullopt when it is absolute, holds
// "..", or is empty.
std::optional<std::vector<std::string>> components(std::string_view path) {
  // "./bin//morvik" gives bin and morvik, while "/bin", "a/../b" and "./" give nullopt. A returned
  // list therefore has at least one part, which back() and the depth arithmetic rely on.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// True when a link at `entry` (its components) pointing at `target` stays inside the folder,
// read without following anything.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // For a link at lib/a/x the depth starts at 2. The target "../../y" takes it to 1, 0 and back to
  // 1, which is accepted; a third ".." would find it at 0 and is refused.
  std::size_t depth = entry.size() - 1;  // the link's own folder
  while (!target.empty()) {
    auto slash = target.find('/');
    auto part = target.substr(0, slash);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Opens (creating where missing) the folders above the last component, never following a link.
base::Result<Fd> open_parent(int root, const std::vector<std::string>& parts, const std::string& shown) {
  // A duplicate, so that the returned Fd can be closed while the caller keeps root. A path of one
  // part skips the loop and gets this duplicate.
  Fd dir(::dup(root));
  if (dir.fd < 0) return base::fail(errno_text("cannot open the folder"));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // An existing name is accepted whatever it is; the open below then rejects it if it is a link
    // or a plain file.
    if (::mkdirat(dir.fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(errno_text("cannot create the folder of " + shown));
    }
    // O_NOFOLLOW guards only the last part of a path, which is why the folders are opened singly
    // and not as one joined path.
    Fd next(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return base::fail("the archive writes " + shown + " through something that is not a folder");
    dir = std::move(next);
  }
  return dir;
}

// libarchive may have no text for a failure.
std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable data";
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

}  // namespace

base::Status unpack(std::string_view data, const fs::path& into, UnpackLimits limits) {
  ReadArchive reader;
  if (!reader.a) return base::fail("cannot read the archive: out of memory");
  // Only these two formats are enabled, so other kinds of archive fail to open or to yield a
  // header.
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_format_tar(reader.a);
  if (archive_read_open_memory(reader.a, data.data(), data.size()) != ARCHIVE_OK) {
    return base::fail(std::string("the archive cannot be read: ") + error_of(reader.a));
  }
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return base::fail(errno_text("cannot open " + into.string()));

  std::uint64_t written = 0;
  std::size_t entries = 0;
  std::vector<std::vector<std::string>> links;
  archive_entry* entry = nullptr;
  std::vector<char> buffer(1 << 16);
  while (true) {
    int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return base::fail(std::string("the archive is damaged: ") + error_of(reader.a));
    // libarchive also accepts uncompressed input without being asked, so a plain tar would get
    // through. The filter is checked once the first header has been read.
    if (entries == 0 && archive_filter_code(reader.a, 0) != ARCHIVE_FILTER_GZIP) {
      return base::fail("the archive is not gzip-compressed");
    }
    // Counted before anything is created: with the default limit, entry 50000 passes and the next
    // one is refused.
    if (++entries > limits.max_entries) return base::fail("the archive holds too many entries");

    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    // Shortened for error messages only; the checks and the writing use the full name.
    std::string shown = name.substr(0, 200);
    if (name.size() > limits.max_path) return base::fail("the archive holds a path that is too long");
    auto parts = components(name);
    if (!parts) return base::fail("the archive holds an unsafe path: " + shown);
    if (parts->size() > limits.max_depth) return base::fail("the archive nests too deeply: " + shown);

    auto parent = open_parent(root.fd, *parts, shown);
    if (!parent) return base::fail(parent.error());
    const std::string& leaf = parts->back();

    // Handled before the file type, since such an entry names an earlier file instead of carrying
    // its own contents. The target must already be unpacked, so the order of entries in the
    // archive matters.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = components(hard);
      if (!target) return base::fail("the archive holds a hard link out of the folder: " + shown);
      auto target_parent = open_parent(root.fd, *target, shown);
      if (!target_parent) return base::fail(target_parent.error());
      struct stat st {};
      // Without AT_SYMLINK_NOFOLLOW a symbolic link would be judged by the file it points at.
      if (::fstatat(target_parent->fd, target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return base::fail("the archive holds a hard link to something that is not one of its files: " + shown);
      }
      if (::linkat(target_parent->fd, target->back().c_str(), parent->fd, leaf.c_str(), 0) != 0) {
        return base::fail(errno_text("cannot write " + shown));
      }
      continue;
    }

    const mode_t type = archive_entry_filetype(entry);
    const mode_t perm = archive_entry_perm(entry);
    if (type == AE_IFDIR) {
      // The folder may already exist because an earlier entry below it made open_parent create it.
      // The check that follows makes sure the name is a folder and not a link or file.
      if (::mkdirat(parent->fd, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(errno_text("cannot create " + shown));
      }
      struct stat st {};
      if (::fstatat(parent->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return base::fail("the archive holds " + shown + " both as a folder and as something else");
      }
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || std::strlen(target) > limits.max_path || !link_stays_inside(*parts, target)) {
        return base::fail("the archive holds a link that points out of the folder: " + shown);
      }
      if (::symlinkat(target, parent->fd, leaf.c_str()) != 0) return base::fail(errno_text("cannot write " + shown));
      // Kept for the second check, which needs the whole tree on disk.
      links.push_back(*parts);
    } else if (type == AE_IFREG) {
      // Only the owner's bits: update files are this user's alone.
      const mode_t mode = (perm & 0100) ? 0700 : 0600;
      // O_EXCL makes creation fail on an existing name, so a repeated entry cannot replace an
      // earlier file. An archived mode of 0755 becomes 0700 and 0644 becomes 0600.
      Fd out(::openat(parent->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.fd < 0) {
        return base::fail(errno == EEXIST ? "the archive holds " + shown + " twice"
                                          : errno_text("cannot write " + shown));
      }
      while (true) {
        la_ssize_t n = archive_read_data(reader.a, buffer.data(), buffer.size());
        if (n < 0) return base::fail(std::string("the archive is damaged: ") + error_of(reader.a));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // The total runs over all files and is tested before the write, so no more than max_bytes
        // of file data reaches the disk.
        if (written > limits.max_bytes) return base::fail("the archive unpacks to more than the size limit");
        // One write may take only part of the buffer: if 40000 of 65536 bytes are taken, the next
        // round writes the other 25536. An interrupted call is repeated from the same place.
        for (la_ssize_t done = 0; done < n;) {
          ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            return base::fail(errno_text("cannot write " + shown));
          }
          done += w;
        }
      }
      // The contents are flushed before success is reported, because install_release switches to
      // the new release afterwards.
      if (::fsync(out.fd) != 0) return base::fail(errno_text("cannot write " + shown));
    } else {
      return base::fail("the archive holds a device, pipe or other special file: " + shown);
    }
  }
  if (entries == 0) return base::fail("the archive is empty");

  // Each link was checked on its own; a link that runs through another link is checked again
  // against the folder as written. A link to nothing is refused: once later files or links
  // exist, its target could resolve anywhere.
  std::error_code ec;
  const fs::path base = fs::canonical(into, ec);
  if (ec) return base::fail("cannot read " + into.string() + ": " + ec.message());
  for (const auto& parts : links) {
    fs::path at = base;
    for (const auto& p : parts) at /= p;
    const std::string shown = at.lexically_relative(base).string().substr(0, 200);
    // Resolves every link on the way, including those that the textual check could not follow.
    auto real = fs::canonical(at, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      return base::fail("the archive holds a link to nothing in the folder: " + shown);
    }
    const auto rel = real.lexically_relative(base);
    // With the folder at /d/w, a link resolving to /d/w/bin gives "bin" and passes, while /d/x
    // gives "../x" and is refused. Other failures, such as links in a circle, are refused here
    // through ec.
    if (ec || rel.empty() || *rel.begin() == "..") {
      return base::fail("the archive holds a link that points out of the folder: " + shown);
    }
  }
  return {};
}

}  // namespace shell::update
