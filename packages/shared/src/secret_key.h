// Key material that wipes itself: 32 bytes, move-only, copied only through `copy()`, and
// overwritten with zero (sodium_memzero) when destroyed or moved from. `SecretBytes` is the same
// for a buffer of any length (secrets read from the keyring or a file). Values are not shared
// between threads; the types keep no global state.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

  // The key sealed in `envelope` under `kek` with associated data `aad` (see crypto.h); the
  // opened plaintext is wiped on every path. Fails with the texts of `crypto::open`, or "key
  // must be 32 bytes, got N" when the plaintext has another length.
  static base::Result<SecretKey> open_under(const SecretKey& kek, std::span<const std::uint8_t> envelope,
                                            std::span<const std::uint8_t> aad);

  // Overwrites the key with zero now (the key is unusable afterwards).
  void wipe() { sodium_memzero(bytes_.data(), kSize); }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, kSize> bytes() const { return std::span<const std::uint8_t, kSize>(bytes_); }

 private:
  SecretKey() = default;
  std::array<std::uint8_t, kSize> bytes_{};
};

// A byte buffer that holds a secret: move-only, wiped over its whole allocation when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  void wipe() {
    if (bytes_.capacity()) sodium_memzero(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qor_shared::crypto
