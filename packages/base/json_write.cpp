#include "base/json_write.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace base::json {

namespace {

// Bytes that end a run of bytes copied as they are: control characters, the quote, the
// backslash, and every byte of a multi-byte sequence (checked before it is copied).
constexpr std::array<bool, 256> kStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// Whether any of the eight bytes of `w` is a stop (a control character, '"', '\\' or >= 0x80).
constexpr bool has_stop(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  if (w & kHighs) return true;
  // With no high bit set, adding 0x60 to each byte sets its high bit unless it is below 0x20.
  return ((w + kOnes * 0x60) & kHighs) != kHighs || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight plain bytes at a time: most text has no byte to escape.
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (!has_stop(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kStops[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto step = base::utf8::decode(text, i);
      if (!step.value) {
        // Rare (stored text from elsewhere): the library's own replacement, for the same bytes.
        out.resize(start);
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      i += step.length;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    plain = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void append_sync_record(std::string& out, std::string_view record_id, std::string_view record_type,
                        std::string_view version, bool deleted, const std::optional<std::string>& ciphertext) {
  out += '{';
  if (ciphertext) {
    out += "\"ciphertext\":";
    append_string(out, *ciphertext);
    out += ',';
  }
  out += deleted ? "\"deleted\":true,\"recordId\":" : "\"deleted\":false,\"recordId\":";
  append_string(out, record_id);
  out += ",\"recordType\":";
  append_string(out, record_type);
  out += ",\"version\":";
  append_string(out, version);
  out += '}';
}

bool listable(std::string_view text) {
  return utf8::is_valid(text) &&
         std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

void append_list_row(std::string& list, std::initializer_list<std::string_view> texts) {
  list += list.size() > 1 ? ",[" : "[";
  bool first = true;
  for (auto text : texts) {
    if (!first) list += ',';
    first = false;
    append_string(list, text);
  }
  list += ']';
}

}  // namespace base::json
