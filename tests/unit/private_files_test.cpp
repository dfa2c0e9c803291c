// Notes are private to their user: the data directory and every file in it are readable by the
// user alone, whatever the umask, and a folder left with wider modes is mended on start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Sets the process umask for the life of the value.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every entry below `dir` (and `dir` itself) whose mode lets the group or others in.
std::vector<std::string> open_to_others(const fs::path& dir) {
  std::vector<std::string> found;
  if (mode_of(dir) & 077) found.push_back(dir.string());
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (mode_of(entry.path()) & 077) found.push_back(entry.path().string());
  }
  return found;
}

std::unique_ptr<test_host::Host> start_host(const fs::path& data) {
  auto started = test_host::Host::start(test_host::Options{data});
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().full());
  if (!started) return nullptr;
  EXPECT_TRUE((*started)->wait_for_event("startupSyncCompleted"));
  return std::move(*started);
}

TEST(PrivateFiles, DataDirectoryAndDatabaseFilesAreTheUsersAloneWhateverTheUmask) {
  test_support::TempDir tmp;
  Umask open_mask(022);
  const fs::path data = tmp.path() / "share" / "io.morvik.desktop";
  auto host = start_host(data);
  ASSERT_TRUE(host);
  // A write makes the -wal and -shm files exist.
  auto made = host->call("create_block", {{"assignedDate", "2026-03-05"}});
  ASSERT_TRUE(made && made->contains("ok"));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "local.db"), 0600u);
  EXPECT_TRUE(fs::exists(data / "local.db-wal"));
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
}

TEST(PrivateFiles, ExistingFolderAndFilesWithWiderModesAreMendedOnStart) {
  test_support::TempDir tmp;
  Umask open_mask(022);
  const fs::path data = tmp.path() / "io.morvik.desktop";
  {
    auto host = start_host(data);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->call("create_block", {{"assignedDate", "2026-03-05"}}));
  }
  // As an earlier edition left them: a world-readable folder and files.
  fs::permissions(data, fs::perms(0755));
  for (const char* name : {"local.db", "local.db-wal", "local.db-shm"}) {
    if (fs::exists(data / name)) fs::permissions(data / name, fs::perms(0644));
  }
  std::ofstream(data / "local.db-wal", std::ios::app).flush();
  fs::permissions(data / "local.db-wal", fs::perms(0644));

  auto host = start_host(data);
  ASSERT_TRUE(host);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "local.db"), 0600u);
  EXPECT_EQ(mode_of(data / "local.db-wal"), 0600u);
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
}

TEST(PrivateFiles, HelpersRefuseLinksAndOtherKindsOfFile) {
  test_support::TempDir tmp;
  const fs::path target = tmp.path() / "target";
  std::ofstream(target) << "x";
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, tmp.path() / "link");
  fs::create_directory(tmp.path() / "folder");
  fs::create_directory_symlink(tmp.path() / "folder", tmp.path() / "folder-link");

  EXPECT_FALSE(base::paths::ensure_private_file(tmp.path() / "link"));
  EXPECT_FALSE(base::paths::mend_private_file(tmp.path() / "link"));
  EXPECT_FALSE(base::paths::ensure_private_file(tmp.path() / "folder"));
  EXPECT_FALSE(base::paths::ensure_private_dir(tmp.path() / "folder-link"));
  EXPECT_FALSE(base::paths::ensure_private_dir(target));
  EXPECT_EQ(mode_of(target), 0644u);  // nothing was followed
  EXPECT_TRUE(base::paths::mend_private_file(tmp.path() / "absent"));
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
  EXPECT_TRUE(base::paths::mend_private_file(target));
  EXPECT_EQ(mode_of(target), 0600u);

  // A whole tree (the web view's storage): folders and files mended, links left alone.
  const fs::path tree = tmp.path() / "webview";
  fs::create_directories(tree / "data" / "storage");
  std::ofstream(tree / "data" / "storage" / "item") << "x";
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, tree / "data" / "outside");
  for (const auto& p : {tree, tree / "data", tree / "data" / "storage"}) fs::permissions(p, fs::perms(0755));
  fs::permissions(tree / "data" / "storage" / "item", fs::perms(0644));
  EXPECT_TRUE(base::paths::mend_private_tree(tree));
  EXPECT_EQ(mode_of(tree / "data" / "storage"), 0700u);
  EXPECT_EQ(mode_of(tree / "data" / "storage" / "item"), 0600u);
  EXPECT_EQ(mode_of(target), 0644u);
  fs::remove(tree / "data" / "outside");
  EXPECT_EQ(open_to_others(tree), std::vector<std::string>{});
  EXPECT_TRUE(base::paths::mend_private_tree(tmp.path() / "absent"));
}

}  // namespace
