// Unpacking update archives and switching an install to a new release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/update/archive.h"
#include "shell/update/install.h"
#include "tests/support/test_support.h"
#include "tests/support/update_support.h"

namespace {

namespace fs = std::filesystem;
using namespace update_support;
using shell::update::unpack;

// Uses lstat, so a link reports its own mode and not its target's. The result still holds the file
// type bits, which is why callers mask it with 07777. A failed call is recorded without ending the
// test.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Modes in the archive are narrowed on unpacking: 0755 comes out as 0700 and 0644 as 0600. The
// owner's execute bit survives, and everything for group and others goes.
TEST(UpdateArchive, UnpacksFilesFoldersAndInnerLinksWithOwnerOnlyPermissions) {
  test_support::TempDir dir;
  // There are no entries for share or share/doc, so unpack has to make those parents itself. A
  // symbolic link's target counts from the folder that holds the link, so share/latest means
  // share/doc/README. A hard link's target counts from the top of the archive. The "./" pieces
  // must be accepted as harmless.
  auto archive = tar({dir_entry("bin"), file_entry("bin/morvik", "#!/bin/sh\n", 0755),
                      file_entry("./share/doc/README", "hi", 0644), link_entry("share/latest", "doc/README"),
                      link_entry("lib", "share/./doc"), hardlink_entry("share/doc/README.copy", "share/doc/README")});
  auto st = unpack(archive, dir.path());
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_EQ(read_file(dir.path() / "bin/morvik"), "#!/bin/sh\n");
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // also proves those are clear.
  EXPECT_EQ(mode_of(dir.path() / "bin/morvik") & 07777, 0700u);
  EXPECT_EQ(mode_of(dir.path() / "share/doc/README") & 07777, 0600u);
  // This folder had no entry of its own, so 0700 is the mode given to a parent made on the way to
  // a file.
  EXPECT_EQ(mode_of(dir.path() / "share/doc") & 07777, 0700u);
  EXPECT_EQ(read_file(dir.path() / "share/latest"), "hi");
  EXPECT_EQ(read_file(dir.path() / "lib/README"), "hi");
  EXPECT_EQ(read_file(dir.path() / "share/doc/README.copy"), "hi");
}

TEST(UpdateArchive, RefusesHostileArchivesAndWritesNothingOutside) {
  // The name only labels a failing case; error_part is looked for anywhere in the full error text.
  struct Case {
    const char* name;
    std::string archive;
    const char* error_part;
  };
  // The link chains need the links followed, not just their text joined. p/q/d points to "..",
  // which is p. As text, p/q/d/../../.. ends at the top of the release folder, but starting from p
  // the same three steps end two levels above it. The reversed order has the later link arrive
  // before the one it depends on, so a check made only as each link is read would not see the
  // whole chain.
  const std::vector<Case> cases = {
      {"parent path", tar({file_entry("../escaped", "x")}), "unsafe path"},
      {"parent inside path", tar({file_entry("bin/../../escaped", "x")}), "unsafe path"},
      {"absolute path", tar({file_entry("/tmp/morvik-escaped", "x")}), "unsafe path"},
      {"absolute link", tar({link_entry("etc", "/etc")}), "points out of the folder"},
      {"link upwards", tar({dir_entry("a"), link_entry("a/up", "../../outside")}), "points out of the folder"},
      {"link chain", tar({dir_entry("p/q"), link_entry("p/q/d", ".."), link_entry("p/q/w", "d/../../..")}),
       "points out of the folder"},
      // The second link's target is missing when checked, and resolves above the folder.
      {"link chain to a missing place",
       tar({dir_entry("p/q"), link_entry("p/q/d", ".."), link_entry("p/q/w", "d/../../../not-there-yet/evil")}),
       "link to nothing"},
      {"link chain, later link first",
       tar({dir_entry("p/q"), link_entry("p/q/w", "d/../../../not-there-yet/evil"), link_entry("p/q/d", "..")}),
       "link to nothing"},
      {"dangling link", tar({link_entry("a", "missing")}), "link to nothing"},
      {"write through link", tar({dir_entry("sub"), link_entry("l", "sub"), file_entry("l/x", "x")}),
       "through something"},
      {"hard link out", tar({hardlink_entry("h", "../escaped")}), "hard link out of the folder"},
      {"hard link to folder", tar({dir_entry("d"), hardlink_entry("h", "d")}), "not one of its files"},
      {"character device", tar({special_entry("null", AE_IFCHR)}), "special file"},
      {"block device", tar({special_entry("disk", AE_IFBLK)}), "special file"},
      {"pipe", tar({special_entry("fifo", AE_IFIFO)}), "special file"},
      {"same file twice", tar({file_entry("a", "1"), file_entry("a", "2")}), "twice"},
      {"file then folder", tar({file_entry("a", "1"), dir_entry("a")}), "both as a folder"},
      {"not compressed", tar({file_entry("a", "1")}, false), "not gzip"},
      {"empty", tar({}), "empty"},
      {"garbage", std::string("\x1f\x8b garbage that is no archive"), "archive"},
      {"truncated", tar({file_entry("bin/morvik", std::string(200000, 'x'))}).substr(0, 300), "damaged"},
  };
  for (const auto& c : cases) {
    test_support::TempDir root;
    // Unpacking goes one level below the temporary root, so an entry that climbs a single step
    // lands in a folder this test can list.
    auto into = root.path() / "release";
    fs::create_directories(into);
    auto st = unpack(c.archive, into);
    // Ends the test when an archive is accepted, because the next line reads the error, which only
    // a failed result has.
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().full().find(c.error_part), std::string::npos) << c.name << ": " << st.error().full();
    // The release folder must be the sole entry in the root afterwards. What a refused archive
    // left inside that folder is not checked here.
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(root.path())) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{"release"}) << c.name;
  }
  // The absolute path lies outside every temporary root, so the listing above cannot see it and it
  // is looked for by name.
  EXPECT_FALSE(fs::exists("/tmp/morvik-escaped"));
}

// Each archive goes just past one limit: 1001 bytes against 1000, four entries against three, five
// path parts against four, 65 characters against 64. A change to one of these limits needs its
// archive changed too.
TEST(UpdateArchive, BoundsEntriesDepthAndSize) {
  test_support::TempDir dir;
  shell::update::UnpackLimits small{.max_bytes = 1000, .max_entries = 3, .max_depth = 4, .max_path = 64};
  // The target is spelled with a trailing dot, and the refusal must still be about the size, not
  // the folder.
  auto st = unpack(tar({file_entry("a", std::string(1001, 'x'))}), dir.path() / ".", small);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().full().find("size limit"), std::string::npos);
  // The range-for keeps the temporary vector alive for the whole loop, and each round works on its
  // own copy of the pair.
  for (auto [archive, part] : std::vector<std::pair<std::string, std::string>>{
           {tar({file_entry("b", "1"), file_entry("c", "1"), file_entry("d", "1"), file_entry("e", "1")}),
            "too many entries"},
           {tar({file_entry("1/2/3/4/5", "1")}), "nests too deeply"},
           {tar({file_entry(std::string(65, 'p'), "1")}), "too long"}}) {
    test_support::TempDir fresh;
    st = unpack(archive, fresh.path(), small);
    ASSERT_FALSE(st) << part;
    EXPECT_NE(st.error().full().find(part), std::string::npos) << st.error().full();
  }
}

// A self-updating install of version 0.2.5 in a temporary folder.
struct FakeInstall {
  // The order of these members matters: base is built from dir and link from base, and members are
  // initialised in the order they are declared.
  test_support::TempDir dir;
  fs::path base = dir.path() / "opt" / "morvik";
  fs::path link = base / "current";
  FakeInstall() {
    // The release comes before the link, because the link is placed in base, which exists only
    // once this file has been written.
    write_file(base / "morvik-0.2.5" / "bin" / "morvik", "old");
    fs::permissions(base / "morvik-0.2.5" / "bin" / "morvik", fs::perms::owner_all);
    fs::create_directory_symlink("morvik-0.2.5", link);
  }
  // Goes through the link, so the same path reads "old" before a switch and the new program after
  // it.
  fs::path executable() const { return link / "bin" / "morvik"; }
};

// The marker becomes the program's content, which lets a test tell which release it is reading.
// The 0755 mode matters: an archive whose bin/morvik is 0644 is refused as holding no program.
std::string good_release(const std::string& marker = "new") {
  return tar({file_entry("bin/morvik", marker, 0755), file_entry("share/note", "n")});
}

TEST(UpdateInstall, SwitchesTheLinkToTheNewReleaseAndKeepsTheOldOne) {
  FakeInstall install;
  auto place = shell::update::locate_install(install.executable());
  ASSERT_TRUE(place) << place.error().full();
  // Both sides are resolved paths, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(place->release_dir, fs::canonical(install.base / "morvik-0.2.5"));
  EXPECT_EQ(place->executable_name, "morvik");
  // The AI tool setup names the program through the link, resolved or not.
  const auto through_link = fs::canonical(install.base) / "current" / "bin" / "morvik";
  EXPECT_EQ(shell::update::stable_executable(install.executable()), through_link);
  // Asked with the release's own path, it must still find the link and answer with it. A path into
  // morvik-0.2.5 would go on naming the old program after a switch.
  EXPECT_EQ(shell::update::stable_executable(install.base / "morvik-0.2.5" / "bin" / "morvik"), through_link);

  auto started = shell::update::install_release(*place, good_release(), "0.3.0");
  ASSERT_TRUE(started) << started.error().full();
  // The path to start goes through current and not into morvik-0.3.0, so it stays right after
  // later updates.
  EXPECT_EQ(*started, fs::canonical(install.base) / "current" / "bin" / "morvik");
  EXPECT_EQ(fs::read_symlink(install.link), "morvik-0.3.0");
  EXPECT_EQ(read_file(install.executable()), "new");
  EXPECT_EQ(read_file(install.base / "morvik-0.2.5" / "bin" / "morvik"), "old");
  // The link is relative, so the whole folder may be moved; no work folders are left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(install.base)) names.push_back(e.path().filename());
  // A directory iterator gives names in no set order, so they are sorted before being compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"current", "morvik-0.2.5", "morvik-0.3.0"}));

  // Installing the same version again never overwrites the folder of the first.
  auto again = shell::update::locate_install(install.executable());
  ASSERT_TRUE(again) << again.error().full();
  // The name morvik-0.3.0 is taken, so this copy goes into morvik-0.3.0-1 and the link moves
  // there, while the first folder still reads "new".
  ASSERT_TRUE(shell::update::install_release(*again, good_release("newer"), "0.3.0"));
  EXPECT_EQ(fs::read_symlink(install.link), "morvik-0.3.0-1");
  EXPECT_EQ(read_file(install.base / "morvik-0.3.0" / "bin" / "morvik"), "new");
}

// Two archives fail on where an entry or link leads, two on what they hold. The 0644 case shows
// that a file of the right name is not enough: it must be executable.
TEST(UpdateInstall, ARefusedArchiveLeavesTheInstallAsItWas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {tar({file_entry("../bin/morvik", "evil", 0755)}), "unsafe path"},
      {tar({file_entry("bin/other", "x", 0755)}), "holds no program bin/morvik"},
      {tar({file_entry("bin/morvik", "x", 0644)}), "holds no program bin/morvik"},
      {tar({link_entry("bin", "/usr/bin")}), "points out of the folder"},
  };
  for (const auto& [archive, part] : cases) {
    // Each case starts from its own install, so leftovers of one cannot hide or cause a failure in
    // the next.
    FakeInstall install;
    auto place = shell::update::locate_install(install.executable());
    ASSERT_TRUE(place);
    auto r = shell::update::install_release(*place, archive, "0.3.0");
    ASSERT_FALSE(r) << part;
    EXPECT_NE(r.error().full().find(part), std::string::npos) << r.error().full();
    EXPECT_EQ(fs::read_symlink(install.link), "morvik-0.2.5");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install.base)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Comparing the full listing rules out a half-made release and also a leftover work folder.
    EXPECT_EQ(names, (std::vector<std::string>{"current", "morvik-0.2.5"})) << part;
  }
}

TEST(UpdateInstall, ACopyOutsideASelfUpdatingInstallSaysWhy) {
  test_support::TempDir dir;
  write_file(dir.path() / "build" / "morvik", "x");
  auto r = shell::update::locate_install(dir.path() / "build" / "morvik");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not a self-updating install"), std::string::npos) << r.error().message();

  // bin/morvik without the link, as a package would install it.
  write_file(dir.path() / "usr" / "bin" / "morvik", "x");
  r = shell::update::locate_install(dir.path() / "usr" / "bin" / "morvik");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not a self-updating install"), std::string::npos);
  // There is no fallback to the path that was passed in: without the link the answer is empty.
  EXPECT_EQ(shell::update::stable_executable(dir.path() / "usr" / "bin" / "morvik"), std::nullopt);
}

TEST(UpdateInstall, AFolderTheUserCannotWriteIsNamedInTheError) {
  FakeInstall install;
  // Root may write anywhere: the check then runs in a child that has dropped to another user.
  const bool as_root = ::geteuid() == 0;
  // Others get search permission on the enclosing folders, so the child's new user can reach the
  // install. Without it the lookup would fail on the way there and never get to the write check.
  fs::permissions(install.dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(install.base.parent_path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  // Root's child becomes another user, so 0755 already denies it writing. An ordinary user owns
  // the folder, so its own write bit has to go as well: 0555.
  fs::permissions(install.base, as_root ? fs::perms(0755) : fs::perms(0555));
  fs::permissions(install.base / "morvik-0.2.5", fs::perms(0755));
  fs::permissions(install.base / "morvik-0.2.5" / "bin", fs::perms(0755));
  fs::permissions(install.base / "morvik-0.2.5" / "bin" / "morvik", fs::perms(0755));
  // The child sends its message back through a pipe, because a gtest failure recorded in the child
  // would be lost with its copy of memory.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on both its paths, so it neither runs the destructors of the
  // install it shares with the parent nor carries on with the remaining tests.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group is changed first, since a process that has given up root may no longer change it.
    // Status 2 makes the parent's status check fail if either step is refused.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto r = shell::update::locate_install(install.executable());
    // An unexpected success is sent as "located", so it shows up as a wrong message in the
    // comparison below.
    std::string message = r ? "located" : r.error().message();
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[512];
  // The parent has closed its own write end, so read returns 0 once the child exits. The count
  // caps the loop at 100 reads of up to 512 bytes.
  for (int i = 0; i < 100; ++i) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    message.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Write access is restored before the assertion, which would leave the test early and keep the
  // folder locked for the clean-up.
  fs::permissions(install.base, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The folder named is the resolved release folder, without the current link in its path.
  EXPECT_EQ(message, "Morvik cannot update itself: its install folder " +
                         fs::canonical(install.base / "morvik-0.2.5").string() +
                         " is not writable by this user. Update it the way it was installed, for example with the "
                         "system's package manager.");
}

}  // namespace
