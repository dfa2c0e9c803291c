/*
 * Looks up front-end files in a sorted table built into the program and builds the headers and
 * policy text they are served with. A lookup finds the file by binary search, then unpacks it into
 * the slot with the same index in a parallel table. Later lookups return views of that slot, so
 * its bytes must not change once unpacked.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/log.h"

namespace shell {
namespace {

struct EmbeddedFile {
  std::string_view path;
  std::string_view mime_type;
  std::string_view compressed;  // brotli
  std::size_t size;             // decompressed
};

// Generated from the front end's build output: `constexpr EmbeddedFile kEmbeddedFiles[]`,
// sorted by path.
#include "embedded_assets.inc"

constexpr std::size_t kCount = std::size(kEmbeddedFiles);

struct Decoded {
  std::once_flag once;
  std::string bytes;
  bool ok = false;
};

// Built on the first call and never resized, so views into a slot stay valid and no slot's
// once_flag has to move.
std::array<Decoded, kCount>& decoded() {
  static std::array<Decoded, kCount> table;
  return table;
}

bool decode(const EmbeddedFile& file, std::string& out) {
  out.resize(file.size);
  // In: the room in the output buffer. Out: the bytes written, which must equal the recorded size,
  // so a shorter result counts as damage too.
  std::size_t size = file.size;
  auto rc = BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data()));
  return rc == BROTLI_DECODER_RESULT_SUCCESS && size == file.size;
}

}  // namespace

std::optional<Asset> find_embedded_asset(std::string_view path) {
  const EmbeddedFile* begin = std::begin(kEmbeddedFiles);
  const EmbeddedFile* end = std::end(kEmbeddedFiles);
  // Relies on the table being sorted by path in byte order; an unsorted entry could be missed.
  const EmbeddedFile* it = std::lower_bound(begin, end, path, [](const EmbeddedFile& f, std::string_view p) {
    return f.path < p;
  });
  if (it == end || it->path != path) return std::nullopt;
  Decoded& slot = decoded()[static_cast<std::size_t>(it - begin)];
  // Threads asking for the same file wait here until it is unpacked, while other files are not
  // held up. A failure is remembered as well: it is logged once and each later lookup gives none.
  std::call_once(slot.once, [&] {
    slot.ok = decode(*it, slot.bytes);
    if (!slot.ok) base::log::error("shell::assets", "embedded file " + std::string(path) + " is damaged");
  });
  if (!slot.ok) return std::nullopt;
  return Asset{it->path, it->mime_type, slot.bytes};
}

std::vector<std::string_view> embedded_asset_paths() {
  std::vector<std::string_view> paths;
  for (const auto& f : kEmbeddedFiles) paths.push_back(f.path);
  return paths;
}

std::vector<std::pair<std::string, std::string>> response_headers(const std::optional<Asset>& asset,
                                                                  std::string_view policy) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (asset) {
    std::string type(asset->mime_type);
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
    headers.emplace_back("Content-Type", type);
  } else {
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  if (!policy.empty()) headers.emplace_back("Content-Security-Policy", std::string(policy));
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("Cache-Control", "no-cache");
  return headers;
}

// Rebuilds the policy directive by directive, trimming spaces and dropping empty parts. Adding
// "app:" to img-src turns "default-src 'self';img-src data:;" into "default-src 'self'; img-src
// data: app:".
std::string add_policy_source(std::string_view policy, std::string_view directive, std::string_view source) {
  std::string out;
  bool found = false;
  std::size_t pos = 0;
  // pos may equal the size after a final ';'; substr then gives an empty part, which is skipped.
  while (pos <= policy.size()) {
    std::size_t semi = policy.find(';', pos);
    std::string_view part = policy.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    std::size_t first = part.find_first_not_of(' ');
    part = first == std::string_view::npos ? std::string_view() : part.substr(first);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      std::string item(part);
      std::string_view name = part.substr(0, part.find(' '));
      // The whole name must match, so script-src leaves script-src-elem alone.
      if (name == directive) {
        item += " ";
        item += source;
        found = true;
      }
      if (!out.empty()) out += "; ";
      out += item;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (!found) {
    if (!out.empty()) out += "; ";
    out += std::string(directive) + " " + std::string(source);
  }
  return out;
}

}  // namespace shell
