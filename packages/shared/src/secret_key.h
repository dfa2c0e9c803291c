// Key material that wipes itself: 32 bytes, move-only, copied only through `copy()`, and
// overwritten with zero (sodium_memzero) when destroyed or moved from.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace qor_shared::crypto {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // 32 bytes from the operating system's random source.
  static SecretKey generate() {
    SecretKey k;
    randombytes_buf(k.bytes_.data(), kSize);
    return k;
  }

  // A copy of exactly 32 bytes; any other length fails with "key must be 32 bytes, got N".
  static base::Result<SecretKey> from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kSize) {
      return base::fail("key must be " + std::to_string(kSize) + " bytes, got " + std::to_string(bytes.size()));
    }
    SecretKey k;
    std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
    return k;
  }

  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { sodium_memzero(other.bytes_.data(), kSize); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      sodium_memzero(other.bytes_.data(), kSize);
    }
    return *this;
  }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { sodium_memzero(bytes_.data(), kSize); }

  // An explicit copy; the caller owns (and wipes, by dropping) it.
  SecretKey copy() const {
    SecretKey k;
    k.bytes_ = bytes_;
    return k;
  }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, kSize> bytes() const { return std::span<const std::uint8_t, kSize>(bytes_); }

 private:
  SecretKey() = default;
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace qor_shared::crypto
