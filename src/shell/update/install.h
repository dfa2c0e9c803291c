// Where a self-updating copy of the application lives, and switching it to a new release.
//
// The layout, made by the first install and kept by every update:
//
//   <base>/current -> morvik-0.2.5      a relative symbolic link to the running release
//   <base>/morvik-0.2.5/bin/morvik      one folder per release, as unpacked from its archive
//
// An update unpacks into a new folder beside the running one and then replaces `current` by a
// rename, so a crash leaves either the old or the new release in place, never a mix. A copy
// installed elsewhere (a system package, a build folder) is not updated. Thread-safe; callers
// run one install at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell::update {

inline constexpr std::string_view kCurrentLink = "current";

struct Install {
  std::filesystem::path base;         // holds the link and the release folders
  std::filesystem::path release_dir;  // the release the link points at
  std::string executable_name;        // "morvik"
};

// The install that holds `executable` (a path as the system reports it, resolved or not).
// Fails with a sentence for the user when that copy cannot update itself, saying whether the
// folder is not writable or not such an install.
base::Result<Install> locate_install(const std::filesystem::path& executable);

// `executable` reached through the install's `current` link, when it lies in such an install;
// that path stays valid across updates.
std::optional<std::filesystem::path> stable_executable(const std::filesystem::path& executable);

// Unpacks `archive` into a new release folder beside the running one, checks that it holds
// bin/<executable name>, then switches `current` to it. Answers the executable through the
// link. On failure nothing is switched and the new folder is removed.
base::Result<std::filesystem::path> install_release(const Install& install, std::string_view archive,
                                                    std::string_view version);

}  // namespace shell::update
