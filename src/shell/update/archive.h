// Unpacking an update archive (a gzip-compressed tar) into a fresh folder.
//
// The archive comes from outside, so every entry is checked before it is written: no absolute
// path, no "..", no entry written through a link, no symbolic link that points out of the
// folder, no hard link to anything but a file of the archive, no device, pipe or socket, and a
// bound on entries, depth and unpacked size. Files get their owner's permissions only (at
// most 0700). On failure the caller removes the folder. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace shell::update {

struct UnpackLimits {
  std::uint64_t max_bytes = 2ull << 30;  // unpacked size in all
  std::size_t max_entries = 50000;
  std::size_t max_depth = 48;
  std::size_t max_path = 1024;
};

// Unpacks `archive` into the existing, empty folder `into`.
base::Status unpack(std::string_view archive, const std::filesystem::path& into, UnpackLimits limits = {});

}  // namespace shell::update
