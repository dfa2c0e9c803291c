/*
 * Serves one constant page at "/index.html" and none for any other path; the view points at a
 * string literal, so it never dangles.
 */
#include "shell/assets.h"

namespace shell {

std::optional<Asset> find_embedded_asset(std::string_view path) {
  static constexpr std::string_view kIndex =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Quenlow Notes</title></head>"
      "<body class=\"bg-gray-100 dark:bg-gray-900\"><div id=\"root\"></div></body></html>";
  if (path == "/index.html") return Asset{"/index.html", "text/html", kIndex};
  return std::nullopt;
}

}  // namespace shell
