/*
 * Decides whether a release is newer than the running build and carries an accepted one from
 * download to installation. Checking fetches the release document and answers a release or
 * nothing; installing takes a release from the caller and repeats the key, version and address
 * checks itself, so it does not depend on an earlier check. The two share only the configuration,
 * which neither changes. Each step returns at its first failure, and the install step comes last.
 */
#include "shell/update/updater.h"

#include "shell/update/install.h"
#include "shell/update/signature.h"

namespace shell::update {
namespace {

// Here an equal or older version is an error, whereas `check` reports it as an empty success.
base::Result<Version> newer_than_current(const std::string& offered, const std::string& current) {
  auto ours = parse_version(current);
  if (!ours) return base::fail("this build's version \"" + current + "\" is not a version number");
  auto theirs = parse_version(offered);
  if (!theirs) return base::fail("the release version \"" + offered.substr(0, 64) + "\" is not a version number");
  if (compare(*theirs, *ours) <= 0) {
    return base::fail("the release " + theirs->text + " is not newer than the running version " + ours->text);
  }
  return *theirs;
}

}  // namespace

base::Result<std::optional<Release>> Updater::check() const {
  // The key is not used for the document; parsing it first makes a build without a usable key fail
  // before any request is sent.
  if (auto key = parse_public_key(config_.pubkey); !key)
    return base::fail(key.error().context("Self-update is not set up"));
  if (config_.endpoint.empty()) return base::fail("Self-update is not set up: no release address is configured");
  if (!allowed_url(config_.endpoint)) return base::fail("Self-update is not set up: the release address is not secure");
  // At most 1 MiB, within 30 seconds.
  auto document = config_.fetch(config_.endpoint, kMaxDocument, std::chrono::seconds(30));
  if (!document) return base::fail(document.error().context("the release information could not be fetched"));
  auto release = parse_release(*document);
  if (!release) return base::fail(release.error());
  auto ours = parse_version(config_.current_version);
  if (!ours) return base::fail("this build's version \"" + config_.current_version + "\" is not a version number");
  auto theirs = parse_version(release->version);
  // With 0.3.0 running, an offer of 0.3.0 or 0.2.9 ends here as "no update", not as an error.
  if (compare(*theirs, *ours) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

base::Result<std::filesystem::path> Updater::install(const Release& release) const {
  // Where it goes is settled before anything is downloaded: an install that cannot update
  // itself says so at once.
  auto place = locate_install(config_.executable);
  if (!place) return base::fail(place.error());
  auto key = parse_public_key(config_.pubkey);
  if (!key) return base::fail(key.error().context("Self-update is not set up"));
  auto version = newer_than_current(release.version, config_.current_version);
  if (!version) return base::fail(version.error().context("The update was refused"));
  if (!allowed_url(release.url)) return base::fail("The update was refused: its address is not a secure web address");

  // The archive is held in memory whole, at most 256 MiB, with ten minutes to arrive.
  auto archive = config_.fetch(release.url, kMaxArchive, std::chrono::seconds(600));
  if (!archive) return base::fail(archive.error().context("The update could not be downloaded"));

  // Nothing is written before the signature and the version it vouches for are checked.
  auto comment = verify(*archive, release.signature, *key);
  if (!comment) return base::fail(comment.error().context("The update was refused"));
  // The signature covers the archive and this comment, not the release document. Without this
  // comparison, an older archive with a valid signature could be installed under a newer number.
  auto signed_for = signed_version(*comment);
  if (!signed_for) return base::fail("The update was refused: its signature does not name a version");
  auto signed_parsed = parse_version(*signed_for);
  // Exactly the same text, build metadata included, which the order of versions ignores: the
  // release folder is named after it.
  if (!signed_parsed || compare(*signed_parsed, *version) != 0 || signed_parsed->text != version->text) {
    return base::fail("The update was refused: its signature is for version " + signed_for->substr(0, 64) + ", not " +
                      version->text);
  }
  return install_release(*place, *archive, signed_parsed->text);
}

}  // namespace shell::update
