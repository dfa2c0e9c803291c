// The release document that the update endpoint serves, and the order of versions.
//
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"signature": "<Base64 signature file>", "url": "https://..."}}}
//
// Pure functions; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell::update {

// This build's platform key in the release document.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// A semantic version, "MAJOR.MINOR.PATCH" with an optional "-pre.release" and "+build" (the
// build part does not take part in the order). A leading "v" is accepted.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // empty: a release, which sorts after its pre-releases
  std::string text;              // as written, without the leading "v"
};
std::optional<Version> parse_version(std::string_view text);
std::strong_ordering compare(const Version& a, const Version& b);

struct Release {
  std::string version;  // normalised text of the version
  std::string notes;
  std::string date;
  std::string signature;  // Base64 signature file of the archive
  std::string url;        // where the archive is
};

// Reads the document and picks this platform's entry; every address must pass `allowed_url`.
base::Result<Release> parse_release(std::string_view document, std::string_view platform = kPlatform);

// Addresses we fetch from: https anywhere, plain http only to a loopback host (tests).
bool allowed_url(std::string_view url);

// The value of the "version:" field in a signature's trusted comment, if it has one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace shell::update
