/*
 * Builds a list of language tags, most preferred first, from locale variables read through a
 * lookup function, so the source of the values can be swapped. LANGUAGE entries come first, then
 * one general locale setting; entries that give no valid tag are skipped.
 */
#include "shell/languages.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace shell {
namespace {

// Enough for any real list; the environment is outside input.
constexpr std::size_t kMaxLanguages = 8;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

// "ll_CC.codeset@modifier" to "ll-CC": a language of 2 to 8 letters, then parts of 1 to 8
// letters or digits; empty when the entry names no language.
std::string to_tag(std::string_view entry) {
  // Cuts the codeset and modifier: "de_DE.UTF-8@euro" becomes "de_DE", and the loop below then
  // makes "de-DE".
  entry = entry.substr(0, entry.find_first_of(".@"));
  if (entry == "C" || entry == "POSIX") return {};
  std::string tag;
  std::size_t part_length = 0;
  bool first_part = true;
  for (char c : entry) {
    if (c == '_' || c == '-') {
      // Checks the part just ended, so "e_US" and "en__US" both give nothing.
      if (part_length < (first_part ? 2 : 1)) return {};
      tag += '-';
      part_length = 0;
      first_part = false;
      continue;
    }
    if (!(first_part ? is_alpha(c) : is_alnum(c)) || ++part_length > 8) return {};
    tag += c;
  }
  // The last part has no separator after it, so it is checked here; "en_" fails.
  if (part_length < (first_part ? 2 : 1)) return {};
  return tag;
}

void add(std::vector<std::string>& out, std::string_view entry) {
  if (out.size() >= kMaxLanguages) return;
  std::string tag = to_tag(entry);
  // Keeps the first place of a repeated tag.
  if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
}

}  // namespace

std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& lookup) {
  std::vector<std::string> out;
  if (const char* list = lookup("LANGUAGE")) {
    std::string_view rest = list;
    while (!rest.empty() && out.size() < kMaxLanguages) {
      const std::size_t colon = rest.find(':');
      add(out, rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = lookup(name);
    if (value && *value) {
      add(out, value);
      // The first non-empty variable decides, even if it adds nothing: LC_ALL=C hides LANG=fr_FR.
      break;
    }
  }
  return out;
}

std::vector<std::string> preferred_languages_from_environment() {
  return preferred_languages([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace shell
