#include "mcp/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdint>

namespace mcp::text {

std::string to_lower(std::string_view text) {
  // The root locale gives the language-neutral full mapping, with the final-sigma rule.
  std::string out;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace mcp::text
