// Recovery and pairing codes: 16 random bytes written as 28 symbols of the alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (128 secret bits, a 10-bit checksum, two zero bits) in
// seven groups of four joined by "-", and the keys and verifiers derived from them.
//
// Pure functions of their arguments and the random source; callable from any thread at once.
// The 16 bytes behind a code live only in wiping types (`CodeBytes`, `PairingSecret`); the
// code text itself is an ordinary value. Error texts never quote the input.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto.h"
#include "secret_key.h"

namespace qor_shared::crypto {

inline constexpr std::size_t kCodeBytes = 16;
inline constexpr std::size_t kCodeSymbols = 28;
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

inline constexpr const char* kCodeInvalidCharacter = "The code contains an invalid character";
inline constexpr const char* kCodeWrongLength = "The code must be 28 characters";
inline constexpr const char* kCodeInvalid = "This code isn't valid. Check for typos.";

using Verifier = std::array<std::uint8_t, 32>;

// The 16 secret bytes behind a code: move-only, wiped when dropped.
class CodeBytes {
 public:
  explicit CodeBytes(std::span<const std::uint8_t, kCodeBytes> bytes);
  static CodeBytes generate();
  CodeBytes(CodeBytes&& other) noexcept;
  CodeBytes& operator=(CodeBytes&& other) noexcept;
  CodeBytes(const CodeBytes&) = delete;
  CodeBytes& operator=(const CodeBytes&) = delete;
  ~CodeBytes() { wipe(); }

  void wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }
  std::span<const std::uint8_t, kCodeBytes> bytes() const { return bytes_; }

 private:
  CodeBytes() = default;
  std::array<std::uint8_t, kCodeBytes> bytes_{};
};

// The code text (34 characters, canonical form); never fails.
std::string encode_code(std::span<const std::uint8_t, kCodeBytes> bytes);

// The 16 bytes of a code as a person may type it: Unicode white space, "-" and "_" are skipped
// anywhere, a-z read as A-Z, I and L as 1, O as 0. Fails with "The code contains an invalid
// character" (at once, also for invalid UTF-8), then "The code must be 28 characters", then
// "This code isn't valid. Check for typos." (checksum or final zero bits).
base::Result<CodeBytes> decode_code(std::string_view text);

// The first 10 bits of SHA-256(checksum label || bytes): 0 to 1023.
std::uint16_t code_checksum(std::span<const std::uint8_t, kCodeBytes> bytes);

// The canonical text of the same code, or the error of `decode_code`.
base::Result<std::string> format_recovery_code(std::string_view text);

base::Result<SecretKey> kek_from_recovery_phrase(std::string_view text);
base::Result<Verifier> recovery_verifier_from_phrase(std::string_view text);

// A new recovery code with its key-encryption key and verifier; keeps no copy of the 16 bytes.
struct RecoveryCode {
  std::string code;
  SecretKey kek;
  Verifier verifier;

  static RecoveryCode generate();
};

// The secret behind one pairing code (the 16 bytes and nothing else); wiped when dropped.
class PairingSecret {
 public:
  static PairingSecret generate();
  static base::Result<PairingSecret> from_code(std::string_view text);

  std::string code() const;
  // HKDF-derived, 36 characters shaped 8-4-4-4-12, lower-case hex, no version bits set.
  std::string pairing_id() const;
  Verifier verifier() const;
  // Pairing-payload label, NUL, pairing id: 62 bytes.
  std::string aad() const;
  // The account key sealed under the pairing key-encryption key: 73 bytes.
  base::Result<Bytes> seal_account_key(const SecretKey& account_key) const;
  base::Result<SecretKey> open_account_key(std::span<const std::uint8_t> payload) const;

  void wipe() { bytes_.wipe(); }

 private:
  explicit PairingSecret(CodeBytes bytes) : bytes_(std::move(bytes)) {}
  SecretKey key_encryption_key() const;
  CodeBytes bytes_;
};

}  // namespace qor_shared::crypto
