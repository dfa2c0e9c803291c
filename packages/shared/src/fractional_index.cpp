#include "fractional_index.h"

#include <algorithm>

#include "base/utf8.h"

namespace qor_shared::fractional_index {
namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kMiddle = 'V';

// The alphabet index of a byte, or -1 for a foreign byte.
int index_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

}  // namespace

std::string generate_first_key() { return "a0"; }

std::string generate_key_after(std::string_view key) {
  if (key.empty()) return generate_first_key();
  std::string out(key);
  for (std::size_t i = out.size(); i-- > 0;) {
    int idx = index_of(out[i]);
    if (idx < 0) continue;  // foreign bytes keep their place and value
    if (out[i] == 'z') {
      out[i] = '0';  // carry
      continue;
    }
    out[i] = kDigits[static_cast<std::size_t>(idx + 1)];
    return out;
  }
  // Only "z" and foreign bytes: the carries are discarded and the key grows.
  std::string grown(key);
  grown.push_back(kMiddle);
  return grown;
}

std::string generate_key_before(std::string_view key) {
  if (key.empty()) return generate_first_key();
  for (std::size_t i = key.size(); i-- > 0;) {
    int idx = index_of(key[i]);
    if (idx <= 0) continue;  // "0" and foreign bytes are passed over
    std::string out(key.substr(0, i + 1));
    out[i] = kDigits[static_cast<std::size_t>(idx - 1)];
    out.push_back(kMiddle);
    return out;
  }
  std::string out = "0";
  out.append(key);
  return out;
}

std::string generate_key_between(std::string_view lower, std::string_view upper) {
  if (lower.empty()) return generate_key_before(upper);
  if (upper.empty()) return generate_key_after(lower);
  if (!(lower < upper)) return generate_key_after(lower);

  const std::size_t n = std::max(lower.size(), upper.size());
  std::string out;
  out.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const char g = i < lower.size() ? lower[i] : '0';
    const char h = i < upper.size() ? upper[i] : 'z';
    int l = index_of(g);
    int u = index_of(h);
    if (l < 0) l = 0;
    if (u < 0) u = 61;
    if (l + 1 < u) {
      out.push_back(kDigits[static_cast<std::size_t>((l + u) / 2)]);
      break;
    }
    out.push_back(g);
    if (i + 1 == n) out.push_back(kMiddle);
  }
  // Copying part of a multi-byte character of `lower` could end the key inside it.
  if (!base::utf8::is_valid(out)) return generate_key_after(lower);
  return out;
}

}  // namespace qor_shared::fractional_index
