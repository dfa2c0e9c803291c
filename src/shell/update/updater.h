// Self-update: checks the release endpoint for a newer version and installs its archive for
// this platform, but only after the archive's signature verifies against the configured key
// and names the version the release document promises.
//
// Fetching is a tiny interface so that the HTTPS client, with its compiled-in roots, is plugged
// in by the assembly and a test can serve releases from 127.0.0.1. Blocking calls: run them off
// the main thread. An `Updater` is immutable after construction and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/update/release.h"

namespace shell::update {

// Fetches `url` and answers the body of a 200 answer; fails when the answer is larger than
// `max_bytes` or takes longer than `timeout`. Must refuse addresses `allowed_url` refuses.
using Fetch = std::function<base::Result<std::string>(const std::string& url, std::size_t max_bytes,
                                                      std::chrono::seconds timeout)>;

struct Config {
  std::string endpoint;              // the release document's address
  std::string pubkey;                // Base64 of the minisign public key file
  std::string current_version;       // this build's version
  std::filesystem::path executable;  // the running program, as the system reports it
  Fetch fetch;
};

inline constexpr std::size_t kMaxDocument = 1 << 20;
inline constexpr std::size_t kMaxArchive = 256u << 20;

class Updater {
 public:
  explicit Updater(Config config) : config_(std::move(config)) {}

  // The newer release the endpoint offers, or none when it offers this version or an older one.
  base::Result<std::optional<Release>> check() const;

  // Downloads, verifies and installs `release`, which must be newer than this build. Answers the
  // path through which the new release starts. Installs nothing on any failure.
  base::Result<std::filesystem::path> install(const Release& release) const;

 private:
  Config config_;
};

}  // namespace shell::update
