/*
 * Mints time-ordered identifiers and checks or normalises identifier text. The generator keeps the
 * last issued millisecond and counter in function-local statics under one mutex, so each result
 * sorts after the one before it in the process, even if the system clock stands still or steps
 * back. The two text functions hold no state: one accepts a single layout, the other strips a
 * prefix or braces, then rebuilds the text from its 32 digits.
 */
#include "base/uuid.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace base::uuid {

std::string v7() {
  static std::mutex mutex;
  static std::uint64_t last_ms = 0;
  static std::uint16_t last_seq = 0;  // 12-bit counter in rand_a

  // Bytes 0 and 1 seed the counter, byte 2 goes into b[8] and bytes 3 to 9 fill b[9] to b[15].
  std::uint8_t random[10];
  randombytes_buf(random, sizeof random);
  std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t ms;
  std::uint16_t seq;
  {
    std::lock_guard lock(mutex);
    // A clock that stepped back also takes the counter branches, so last_ms never decreases. A
    // fresh seed is at most 1023, which leaves at least 3072 increments before 0xfff.
    if (now > last_ms) {
      last_ms = now;
      // Start low in the counter space so a burst in one millisecond has room to count up.
      last_seq = static_cast<std::uint16_t>(((random[0] << 8) | random[1]) & 0x3ff);
    } else if (last_seq < 0xfff) {
      ++last_seq;
    } else {
      // Counter exhausted: borrow the next millisecond so order still holds.
      ++last_ms;
      last_seq = 0;
    }
    ms = last_ms;
    seq = last_seq;
  }
  std::uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The high nibble 7 is the version. A seq of 0xabc gives 0x7a here and 0xbc in b[7].
  b[6] = static_cast<std::uint8_t>(0x70 | ((seq >> 8) & 0x0f));
  b[7] = static_cast<std::uint8_t>(seq & 0xff);
  b[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3f));
  for (int i = 9; i < 16; ++i) b[i] = random[i - 6];

  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> canonical(std::string_view text) {
  const auto lower = [](std::string_view in) {
    std::string out(in);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  if (text.size() == 45 && lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison rejects both a missing hyphen and a misplaced one.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) return std::nullopt;
  digits = lower(digits);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace base::uuid
