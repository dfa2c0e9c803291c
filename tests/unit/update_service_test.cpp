// The self-update service end to end: the test host checks a release endpoint on 127.0.0.1,
// downloads, verifies and installs into a temporary install, and asks for the restart.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/update_fetch.h"
#include "shell/services.h"
#include "tests/host/headless.h"
#include "tests/support/test_support.h"
#include "tests/support/update_support.h"

namespace {

namespace fs = std::filesystem;
using namespace update_support;
using shell::Json;

// Shared by the test's thread and the restart callback, which runs on another one, so each access
// to the list takes the mutex.
struct Restarts {
  std::mutex mutex;
  std::vector<std::string> asked;

  // The process service answers first and then restarts, on the main thread.
  std::vector<std::string> wait_for_one() {
    // The lock is taken anew for each look and released in between, so the callback can get in to
    // add its entry.
    test_support::wait_until([&] {
      std::lock_guard lock(mutex);
      return !asked.empty();
    });
    // The list is copied under the lock, so the caller can read the result without holding it.
    std::lock_guard lock(mutex);
    return asked;
  }
};

// Each test publishes to its own local server and drives the host through commands. start_host
// ties them together: it lays out the install, points the updater's settings at the server and
// replaces the two services that would otherwise act on the test program itself.
class UpdateService : public ::testing::Test {
 protected:
  // An install of `running` (this build's version unless told) whose updater trusts `trusted`.
  void start_host(const KeyPair& trusted, const std::string& running = "") {
    // The default must equal the version this build reports, since the tests expect it as
    // currentVersion and as the folder the link starts from.
    const std::string folder = "morvik-" + (running.empty() ? std::string("0.2.5") : running);
    write_file(base / folder / "bin" / "morvik", "old");
    fs::permissions(base / folder / "bin" / "morvik", fs::perms::owner_all);
    fs::create_directory_symlink(folder, base / "current");

    test_host::Options options(dir.path() / "data");
    // Copies are taken here so that the callbacks own their values and do not refer back to the
    // caller's key.
    std::string pubkey = trusted.pubkey_setting(), endpoint = server.url("/desktop/latest.json");
    options.edit_context = [pubkey, endpoint, running](shell::Context& context) {
      context.services["updater"] = {{"endpoints", {endpoint}}, {"pubkey", pubkey}};
      // Changes the version the host believes it runs, so that this build's own release can count
      // as newer. It matches the folder name chosen above.
      if (!running.empty()) context.version = running;
    };
    auto exe = base / "current" / "bin" / "morvik";
    // The callback holds its own share, so the list lives as long as the process service may still
    // write to it.
    auto restarts = restarts_;
    options.customize = [exe, restarts](shell::Builder& builder) {
      // Fetching is the real thing; only the executable's path is replaced, so the updater finds
      // the temporary install and not the folder of the test binary.
      builder.replace_service(shell::services::updater({.fetch = app_lib::update_fetch(), .executable = exe}));
      // Records the program to start and does nothing more, so a restart leaves the test process
      // running.
      builder.replace_service(shell::services::process([restarts](const std::string& executable) {
        std::lock_guard lock(restarts->mutex);
        restarts->asked.push_back(executable);
      }));
    };
    auto started = test_host::Host::start(std::move(options));
    ASSERT_TRUE(started) << started.error().full();
    host = std::move(*started);
  }

  // Publishes `archive` as release `version` with `signature` in the release document.
  void publish(const std::string& version, const std::string& archive, const std::string& signature) {
    // The same path is used to serve the archive and to build its url in the document, so the two
    // cannot drift apart. Version 0.3.0 gives /desktop/morvik-0.3.0-linux-x86_64.tar.gz.
    const std::string path = "/desktop/morvik-" + version + "-linux-x86_64.tar.gz";
    server.put(path, archive);
    // The signature goes in as given, so a test can publish a wrong one. Each call replaces
    // latest.json, so a check sees the last release published.
    Json doc = {{"version", version},
                {"notes", "What changed"},
                {"pub_date", "2026-12-20T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", server.url(path)}}}}}};
    server.put("/desktop/latest.json", doc.dump());
  }

  // Lists everything in the install's base folder, so a leftover work folder would show up as an
  // extra name.
  std::vector<std::string> folders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Returns the whole answer, with its ok or err member left for the test to judge. If no answer
  // comes, the test is marked failed and gets an empty object.
  Json call(const std::string& cmd) {
    // Installing unpacks a whole build (a sanitizer build is large): room for a loaded machine.
    auto answer = host->call(cmd, Json::object(), std::chrono::seconds(240));
    EXPECT_TRUE(answer.has_value()) << cmd;
    return answer.value_or(Json::object());
  }

  // Members are destroyed in reverse order, so the host goes first, while the server, the keys and
  // the install folder it uses are still there.
  test_support::TempDir dir;
  fs::path base = dir.path() / "opt" / "morvik";
  KeyPair release_key = KeyPair::make(dir.path() / "keys", "release");
  HttpServer server;
  std::shared_ptr<Restarts> restarts_ = std::make_shared<Restarts>();
  std::unique_ptr<test_host::Host> host;
};

std::string release_archive(const std::string& marker) {
  return tar({dir_entry("bin"), file_entry("bin/morvik", marker, 0755), file_entry("share/doc/notes", "n")});
}

TEST_F(UpdateService, ANewerSignedReleaseInstallsAndTheRestartStartsIt) {
  start_host(release_key);
  auto archive = release_archive("0.3.0");
  // The second argument to sign is a comment of tab-separated fields. The updater compares its
  // version field with the version being offered, so both must say 0.3.0.
  publish("0.3.0", archive,
          release_key.sign(archive, "timestamp:1\tfile:morvik-0.3.0-linux-x86_64.tar.gz\tversion:0.3.0"));

  auto check = call("plugin:updater|check");
  ASSERT_TRUE(check.contains("ok")) << check.dump();
  // The whole object is compared, so a missing field and an extra one both fail.
  EXPECT_EQ(check["ok"], (Json{{"version", "0.3.0"},
                               {"currentVersion", "0.2.5"},
                               {"notes", "What changed"},
                               {"date", "2026-12-20T10:00:00Z"}}));
  // The command is sent without arguments, so the page does not choose what gets installed.
  auto installed = call("plugin:updater|download_and_install");
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  EXPECT_EQ(fs::read_symlink(base / "current"), "morvik-0.3.0");
  EXPECT_EQ(read_file(base / "current" / "bin" / "morvik"), "0.3.0");
  EXPECT_EQ(folders(), (std::vector<std::string>{"current", "morvik-0.2.5", "morvik-0.3.0"}));

  ASSERT_TRUE(call("plugin:process|restart").contains("ok"));
  // After an install, the restart is asked for the path through the link, which by now leads to
  // 0.3.0.
  EXPECT_EQ(restarts_->wait_for_one(),
            std::vector<std::string>{(fs::canonical(base) / "current" / "bin" / "morvik").string()});
}

TEST_F(UpdateService, TheSameOrAnOlderVersionIsNoUpdate) {
  start_host(release_key);
  // The first two equal the running 0.2.5, as a leading v does not count. 0.2.5-rc.1 is a
  // pre-release and so comes before 0.2.5. All four are properly signed, which leaves the version
  // as the only reason to offer nothing.
  for (std::string version : {"0.2.5", "v0.2.5", "0.2.4", "0.2.5-rc.1"}) {
    auto archive = release_archive(version);
    publish(version, archive, release_key.sign(archive, "version:" + version));
    auto check = call("plugin:updater|check");
    // The id differs from call to call, so it is copied from the answer itself. What is really
    // compared is that ok is null and that there is no err.
    EXPECT_EQ(check, (Json{{"id", check["id"]}, {"ok", nullptr}})) << version;
  }
  // Nothing to install: the archive is never fetched.
  auto install = call("plugin:updater|download_and_install");
  EXPECT_EQ(install["err"], "No update is available to install");
  // The 0.2.4 archive was on the server and signed, so zero hits shows the refusal came before the
  // download.
  EXPECT_EQ(server.hits("/desktop/morvik-0.2.4-linux-x86_64.tar.gz"), 0);
  EXPECT_EQ(folders(), (std::vector<std::string>{"current", "morvik-0.2.5"}));
}

// Every case is offered as 0.3.0, so the check succeeds and the refusal has to come from the
// install step.
TEST_F(UpdateService, AnUpdateThatFailsAnyCheckInstallsNothingAndSaysWhy) {
  auto other_key = KeyPair::make(dir.path() / "keys" / "other", "other");
  auto good = release_archive("0.3.0");
  const std::string comment = "version:0.3.0";
  auto tampered = good;
  // Flips one bit in the middle byte and keeps the length, so only the signature can tell the two
  // archives apart.
  tampered[tampered.size() / 2] ^= 0x20;
  // The three archives with bad entries also hold a valid bin/morvik, so a missing program cannot
  // be the reason they are refused.
  auto link_chain = tar({file_entry("bin/morvik", "x", 0755), dir_entry("p/q"), link_entry("p/q/d", ".."),
                         link_entry("p/q/w", "d/../../../not-there-yet/evil")});
  auto parent_path = tar({file_entry("bin/morvik", "x", 0755), file_entry("../morvik-evil", "x")});
  // The absolute path points into this test's own temporary folder, where the test can look for
  // the file afterwards.
  auto absolute_path = tar({file_entry("bin/morvik", "x", 0755), file_entry((dir.path() / "evil").string(), "x")});
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* error;
  };
  // The opening words tell the stages apart. "The update was refused" comes from the signature
  // checks; "The update archive was refused" comes from unpacking, which these archives reach
  // because they are signed with the release key. The absolute path case stops before the path,
  // which changes from run to run.
  const std::vector<Case> cases = {
      {"bad signature", good, release_key.sign("some other file", comment),
       "The update was refused: the archive's signature does not match"},
      {"tampered archive", tampered, release_key.sign(good, comment),
       "The update was refused: the archive's signature does not match"},
      {"parent path", parent_path, release_key.sign(parent_path, comment),
       "The update archive was refused: the archive holds an unsafe path: ../morvik-evil"},
      {"absolute path", absolute_path, release_key.sign(absolute_path, comment),
       "The update archive was refused: the archive holds an unsafe path: "},
      {"link through a link to a missing place", link_chain, release_key.sign(link_chain, comment),
       "The update archive was refused: the archive holds a link to nothing in the folder: p/q/w"},
      {"wrong key", good, other_key.sign(good, comment),
       "The update was refused: the archive was signed with a different key"},
      {"signed for another version", good, release_key.sign(good, "version:0.2.9"),
       "The update was refused: its signature is for version 0.2.9, not 0.3.0"},
      {"signature names no version", good, release_key.sign(good, "timestamp:1"),
       "The update was refused: its signature does not name a version"},
      {"signature not base64", good, "%%%", "The update was refused: the signature is not valid Base64"},
  };
  // One host goes through all the cases, so a refused update must also leave the updater able to
  // check and try again.
  start_host(release_key);
  for (const auto& c : cases) {
    publish("0.3.0", c.served, c.signature);
    auto check = call("plugin:updater|check");
    ASSERT_EQ(check["ok"]["version"], "0.3.0") << c.name << check.dump();
    auto install = call("plugin:updater|download_and_install");
    ASSERT_TRUE(install.contains("err")) << c.name;
    EXPECT_TRUE(install["err"].get<std::string>().starts_with(c.error)) << c.name << ": " << install["err"];
    EXPECT_EQ(fs::read_symlink(base / "current"), "morvik-0.2.5") << c.name;
    EXPECT_EQ(folders(), (std::vector<std::string>{"current", "morvik-0.2.5"})) << c.name;
  }
  // The listings above cover the base folder, so this looks one level higher, and the next line
  // looks where the absolute path pointed.
  EXPECT_FALSE(fs::exists(base.parent_path() / "morvik-evil"));
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  // A restart after all that starts the running release again.
  ASSERT_TRUE(call("plugin:process|restart").contains("ok"));
  auto asked = restarts_->wait_for_one();
  ASSERT_EQ(asked.size(), 1u);
  // With no update installed, the program to start is the one now running, which is the test
  // binary and not the path given to the updater.
  EXPECT_NE(asked[0].find("morvik_tests"), std::string::npos) << asked[0];
}

// Build metadata takes no part in the order of versions, so it must match the signature exactly:
// the release folder is named after it.
TEST_F(UpdateService, TheReleaseFolderIsNamedForTheVersionExactlyAsSigned) {
  start_host(release_key);
  auto archive = release_archive("0.3.0+x.y-z");
  // The document says 0.3.0+x.y-z and the signature says 0.3.0. The two rank as equal, so
  // comparing them by order would let this through; the texts have to match.
  publish("0.3.0+x.y-z", archive, release_key.sign(archive, "version:0.3.0"));
  ASSERT_EQ(call("plugin:updater|check")["ok"]["version"], "0.3.0+x.y-z");
  auto refused = call("plugin:updater|download_and_install");
  EXPECT_EQ(refused["err"], "The update was refused: its signature is for version 0.3.0, not 0.3.0+x.y-z");
  EXPECT_EQ(folders(), (std::vector<std::string>{"current", "morvik-0.2.5"}));

  // The leading v is dropped from the document's version before it is reported, compared with the
  // signature or used for the folder name.
  publish("v0.3.0+x.y-z", archive, release_key.sign(archive, "version:0.3.0+x.y-z"));
  ASSERT_EQ(call("plugin:updater|check")["ok"]["version"], "0.3.0+x.y-z");
  auto installed = call("plugin:updater|download_and_install");
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  EXPECT_EQ(fs::read_symlink(base / "current"), "morvik-0.3.0+x.y-z");
}

TEST_F(UpdateService, AnUnreachableOrBrokenEndpointFailsTheCheck) {
  start_host(release_key);
  auto check = call("plugin:updater|check");  // nothing published: 404
  EXPECT_EQ(check["err"], "the release information could not be fetched: the server answered HTTP 404");
  // The closing brace is left out, so the document arrives but cannot be parsed.
  server.put("/desktop/latest.json", "{\"version\":\"0.3.0\"");
  check = call("plugin:updater|check");
  // Only the start is compared, because the parser's own details follow it.
  EXPECT_TRUE(check["err"].get<std::string>().starts_with("release document is not valid JSON")) << check.dump();
  EXPECT_EQ(folders(), (std::vector<std::string>{"current", "morvik-0.2.5"}));
}

// What scripts/release.sh packs from this build, the updater of an earlier build installs, and
// the installed program runs.
TEST_F(UpdateService, TheReleaseScriptsArchiveIsInstalledByThePreviousBuild) {
  const fs::path build_dir = fs::path(MORVIK_EXECUTABLE).parent_path();
  const fs::path out = dir.path() / "out";
  // The script signs with the key start_host will trust, and its base address is the test's
  // server, so the url it writes into latest.json leads back here. With --no-build it packs the
  // build folder as it stands.
  const std::string command = "bash " + sh_quote(MORVIK_SOURCE_DIR "/scripts/release.sh") + " --no-build --build-dir " +
                              sh_quote(build_dir) + " --secret-key " + sh_quote(release_key.secret_file) + " --out " +
                              sh_quote(out) + " --base-url " + sh_quote(server.url("/desktop")) +
                              " --notes 'Signed in the test' --no-debs";
  ASSERT_EQ(run(command), 0) << command;
  // Must be the version of this build, as it is part of the file name the script writes and this
  // test reads.
  const std::string version = "0.2.5";
  const std::string name = "morvik-" + version + "-linux-x86_64.tar.gz";
  // The script's own document is served unchanged, so its format is under test along with the
  // archive.
  server.put("/desktop/latest.json", read_file(out / "latest.json"));
  server.put("/desktop/" + name, read_file(out / name));

  // The host poses as 0.2.4, which makes the 0.2.5 archive an update.
  start_host(release_key, "0.2.4");
  auto check = call("plugin:updater|check");
  ASSERT_TRUE(check.contains("ok")) << check.dump();
  EXPECT_EQ(check["ok"]["version"], version);
  EXPECT_EQ(check["ok"]["currentVersion"], "0.2.4");
  EXPECT_EQ(check["ok"]["notes"], "Signed in the test");
  auto installed = call("plugin:updater|download_and_install");
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  EXPECT_EQ(fs::read_symlink(base / "current"), "morvik-" + version);

  // The installed program starts: its AI tool server ends cleanly at the end of its input.
  const auto program = base / "current" / "bin" / "morvik";
  // HOME and the database path point into the temporary folder, which keeps the program away from
  // the real user's data. /dev/null ends its input at once, so exit status 0 means it started and
  // stopped in order.
  EXPECT_EQ(run("HOME=" + sh_quote(dir.path()) + " MORVIK_DB=" + sh_quote(dir.path() / "none.db") + " " +
                sh_quote(program) + " --mcp </dev/null"),
            0);
}

// The release script refuses, with a sentence, what would ship a release that cannot work: a
// tree without the front end's packages (a fresh clone), or a build folder without the front end
// or trusting another update key. Nothing is built or written then.
TEST_F(UpdateService, TheReleaseScriptRefusesAReleaseWithoutItsFrontEndOrItsKey) {
  // The tree gets just the script and ui/package.json, so ui/node_modules is missing, as it is
  // after a fresh clone.
  const fs::path tree = dir.path() / "clone";
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "ui");
  fs::copy_file(MORVIK_SOURCE_DIR "/scripts/release.sh", tree / "scripts" / "release.sh");
  write_file(tree / "ui" / "package.json", read_file(MORVIK_SOURCE_DIR "/ui/package.json"));
  // Only the front end flag and the key vary between the cases; the version and the endpoint are
  // the same in each.
  auto cache_of = [](const std::string& ui_built, const std::string& pubkey) {
    return "MORVIK_VERSION:STRING=0.2.5\nMORVIK_UPDATER_ENDPOINT:STRING=https://releases.example/latest.json\n"
           "MORVIK_UI_BUILT:INTERNAL=" +
           ui_built + "\nMORVIK_UPDATER_PUBKEY:STRING=" + pubkey + "\n";
  };
  const KeyPair other = KeyPair::make(dir.path() / "keys", "other");
  struct Case {
    const char* name;
    std::string options;  // after --secret-key and --out
    std::string cache;    // of the build folder, when there is one
    const char* says;
  };
  // The first case goes without --no-build, so the script would have to build. The last has the
  // front end flag ON, so that check passes and the key is left as the reason to refuse.
  const std::vector<Case> cases = {
      {"a fresh clone", "--no-debs", "", "the front end's packages are missing (no ui/node_modules)"},
      {"a build without the front end", "--no-build --no-debs", cache_of("OFF", release_key.pubkey_setting()),
       "has no front end"},
      {"a build trusting another key", "--no-build --no-debs", cache_of("ON", other.pubkey_setting()),
       "trusts another update key than the public half of"},
  };
  for (const auto& c : cases) {
    // The distance from the start of the vector is the case's index, giving build-0, build-1 and
    // build-2. This works only because c is a reference to the element; a copy would lie somewhere
    // else.
    const fs::path build = dir.path() / ("build-" + std::to_string(&c - cases.data()));
    const fs::path out = dir.path() / ("out-" + std::to_string(&c - cases.data()));
    // A case without cache text gets no build folder, and the last check of the loop relies on
    // that.
    if (!c.cache.empty()) write_file(build / "CMakeCache.txt", c.cache);
    const fs::path log = dir.path() / "release.log";
    // The options are left unquoted so the shell splits them into separate words. Both output
    // streams go to the log, which each run starts afresh.
    const std::string command = "bash " + sh_quote(tree / "scripts" / "release.sh") + " --secret-key " +
                                sh_quote(release_key.secret_file) + " --out " + sh_quote(out) + " --build-dir " +
                                sh_quote(build) + " " + c.options + " >" + sh_quote(log) + " 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0) << c.name;
    EXPECT_NE(read_file(log).find(c.says), std::string::npos) << c.name << ": " << read_file(log);
    // The script must refuse before it creates its output folder, not clean up afterwards.
    EXPECT_FALSE(fs::exists(out)) << c.name;
    if (c.cache.empty()) EXPECT_FALSE(fs::exists(build)) << c.name << ": built all the same";
  }
}

TEST(UpdateServiceSettings, WithoutAKeyOrASecureEndpointNothingIsChecked) {
  struct Case {
    Json settings;
    const char* error;
  };
  // The second case has a key and a plain http address, so the address is what it is refused for.
  const std::vector<Case> cases = {
      {{{"endpoints", {"https://releases.example/latest.json"}}, {"pubkey", ""}},
       "Self-update is not set up: no update key is configured"},
      {{{"endpoints", {"http://releases.example/latest.json"}},
        {"pubkey", base64("untrusted comment: k\nRWSDbobQl7mWvMalYnxkFyrd0PKICQRVZZmEHymhIpZANQcLjDLORgR7\n")}},
       "Self-update is not set up: the release address is not secure"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    test_host::Options options(dir.path());
    // Only the settings are replaced here, not the services. The host must still start with them;
    // the error comes when a check is asked for.
    options.edit_context = [settings = c.settings](shell::Context& context) { context.services["updater"] = settings; };
    auto host = test_host::Host::start(std::move(options));
    ASSERT_TRUE(host) << host.error().full();
    auto answer = (*host)->call("plugin:updater|check");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["err"], c.error);
  }
}

}  // namespace
