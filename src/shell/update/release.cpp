/*
 * Reads a release document, orders version numbers and picks the version out of a signature
 * comment. From the JSON, parse_release takes the version, the optional texts and the entry for
 * one platform, passing the version through parse_version and the address through allowed_url
 * before it returns a Release. The same parsed form feeds compare, which counts on the checks
 * parse_version made. The signature is carried along without being verified here.
 */
#include "shell/update/release.h"

#include <charconv>

#include "base/json_read.h"

namespace shell::update {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "0" is accepted but "01" is not, so a number has one spelling. A value beyond 64 bits makes
// from_chars report an error and gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and empty text gives one empty piece. Callers
// rely on this to reject stray separators. The pieces are views into `s` and must not outlive its
// text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.empty() || text.size() > 128) return std::nullopt;
  Version v;
  // Stored without the leading "v" but with any pre-release and build parts.
  v.text = std::string(text);
  std::string_view core = text;
  // The build part is cut off first because it may contain "-". From "1.2.3-rc.1+b-7" this leaves
  // "1.2.3-rc.1", then the next step takes rc and 1 and leaves "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.')) {
      if (!is_ident(id)) return std::nullopt;
    }
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      // A numeric part must also pass number, since compare dereferences that result unchecked.
      // Build parts are never compared, so they may have leading zeros or any length the text
      // limit allows.
      if (!is_ident(id) || (is_digits(id) && !number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

// Expects versions made by parse_version. Build parts are ignored, so "1.0.0+a" and "1.0.0+b"
// compare equal although their texts differ.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release sorts after its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Compared by value, so rc.2 sorts before rc.10; as text the order would be reversed.
      if (auto c = *number(x) <=> *number(y); c != 0) return c;
    } else if (xn != yn) {
      // A numeric part sorts before one with letters.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared parts equal, the shorter list sorts first: rc comes before rc.1.
  return a.pre.size() <=> b.pre.size();
}

bool allowed_url(std::string_view url) {
  if (url.size() > 2048) return false;
  for (unsigned char c : url) {
    // Refuses spaces, control characters and bytes outside ASCII.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  // Returns the host without its port, or an empty view for a form that is refused; both schemes
  // below treat empty as failure.
  auto host_of = [&](std::string_view rest) {
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // What stands before "@" is user information. In "localhost:80@other" the cut at ":" would
    // give localhost, although the host is other.
    if (authority.find('@') != std::string_view::npos) return std::string_view();
    // An IPv6 address contains colons itself, so it is cut at the bracket: "[::1]:8080" gives
    // "[::1]".
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      return close == std::string_view::npos ? std::string_view() : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
  };
  if (url.starts_with("https://")) return !host_of(url.substr(8)).empty();
  // Without encryption, only an address on this same machine is accepted.
  if (url.starts_with("http://")) {
    auto host = host_of(url.substr(7));
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  }
  return false;
}

base::Result<Release> parse_release(std::string_view document, std::string_view platform) {
  const std::string what = "release document";
  auto doc = base::json::parse_strict(document);
  if (!doc) return base::fail(doc.error().context(what + " is not valid JSON"));
  auto object = base::json::require_object(*doc, what);
  if (!object) return base::fail(object.error());
  auto version = base::json::required_string(**object, "version", what);
  if (!version) return base::fail(version.error());
  auto parsed = parse_version(*version);
  if (!parsed) return base::fail(what + ": version \"" + version->substr(0, 64) + "\" is not a version number");
  auto notes = base::json::optional_string(**object, "notes", what);
  if (!notes) return base::fail(notes.error());
  auto date = base::json::optional_string(**object, "pub_date", what);
  if (!date) return base::fail(date.error());

  auto platforms_it = (*object)->find("platforms");
  if (platforms_it == (*object)->end()) return base::fail(what + ": platforms: missing");
  auto platforms = base::json::require_object(*platforms_it, what + ": platforms");
  if (!platforms) return base::fail(platforms.error());
  // The name must match exactly. Entries for other platforms are not looked at, so a faulty one
  // among them does not stop this release.
  auto entry_it = (*platforms)->find(std::string(platform));
  if (entry_it == (*platforms)->end()) {
    return base::fail("the release " + parsed->text + " has no archive for " + std::string(platform));
  }
  const std::string entry_what = what + ": " + std::string(platform);
  auto entry = base::json::require_object(*entry_it, entry_what);
  if (!entry) return base::fail(entry.error());
  auto signature = base::json::required_string(**entry, "signature", entry_what);
  if (!signature) return base::fail(signature.error());
  auto url = base::json::required_string(**entry, "url", entry_what);
  if (!url) return base::fail(url.error());
  if (!allowed_url(*url)) return base::fail(entry_what + ": url is not a secure web address");

  // The version is the parsed text, so a leading "v" in the document is gone. Missing notes or
  // date become empty strings.
  return Release{parsed->text, notes->value_or(""), date->value_or(""), std::move(*signature), std::move(*url)};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  for (auto field : split(trusted_comment, '\t')) {
    for (auto word : split(field, ' ')) {
      // The first match wins: "file:a version:1.2.3" gives "1.2.3". The text is returned as found,
      // without passing through parse_version, and a bare "version:" gives an empty string instead
      // of nullopt.
      if (word.starts_with("version:")) return std::string(word.substr(8));
    }
  }
  return std::nullopt;
}

}  // namespace shell::update
