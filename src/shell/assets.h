// The front-end files compiled into the executable (generated at build time from the front
// end's build output, stored brotli-compressed and decompressed once on first request), and the
// headers every served file carries. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context.h"

namespace shell {

// The embedded file at `path` ("/index.html"), or none. The bytes live as long as the process.
std::optional<Asset> find_embedded_asset(std::string_view path);

// Every embedded path, in ascending order.
std::vector<std::string_view> embedded_asset_paths();

// The headers sent with a served file (or with a 404 when `asset` is none): the page's
// content-security policy, no type sniffing, no caching of files that change with each build.
std::vector<std::pair<std::string, std::string>> response_headers(const std::optional<Asset>& asset,
                                                                  std::string_view policy);

// `policy` with `source` added to the directive `directive` (which is created when missing).
std::string add_policy_source(std::string_view policy, std::string_view directive, std::string_view source);

}  // namespace shell
