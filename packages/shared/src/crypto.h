// The cryptographic building blocks shared by the vault and sync.
//
// Sealed envelope (the byte format of every sealed value): 0x01, a 24-byte nonce drawn anew
// from the system's random source, then the XChaCha20-Poly1305 (IETF) ciphertext with its
// 16-byte tag; n + 41 bytes for n bytes of plaintext. The associated data is never stored:
// sealing and opening side each supply it. Where an envelope is stored as text or sent in JSON
// it is padded standard Base64 (`base64_encode` / `base64_decode`, canonical form only).
//
// Every function is a pure function of its arguments and the random source: no state, no
// locks, callable from any thread at once. Failures carry only the fixed texts below, never a
// key or plaintext.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "secret_key.h"

namespace qor_shared::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kEnvelopeFormat = 0x01;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kEnvelopeOverhead = 1 + kNonceSize + kTagSize;           // 41
inline constexpr std::size_t kWrappedKeySize = kEnvelopeOverhead + SecretKey::kSize;  // 73

inline constexpr const char* kEncryptionFailed = "encryption failed";
inline constexpr const char* kCiphertextTooShort = "ciphertext too short";
inline constexpr const char* kDecryptionFailed = "decryption failed (wrong key or tampered data)";

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A new envelope of `plaintext` under `key`, authenticating `aad`. Fails with "encryption failed".
base::Result<Bytes> seal(const SecretKey& key, std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> aad);

// The plaintext of `envelope`. Checks in order: fewer than 41 bytes ("ciphertext too short"),
// byte 0 other than 1 ("unsupported envelope format N", N in decimal), authentication
// ("decryption failed (wrong key or tampered data)").
base::Result<Bytes> open(const SecretKey& key, std::span<const std::uint8_t> envelope,
                         std::span<const std::uint8_t> aad);

// HKDF-SHA256 (RFC 5869) with one output block: HMAC(HMAC(salt, ikm), info || 0x01). The input
// key material is the 16-byte secret behind a code. Never fails; the caller wipes the output
// when it is secret.
std::array<std::uint8_t, 32> hkdf32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t, 16> ikm,
                                    std::span<const std::uint8_t> info);

// The same computation for input key material of any length (the RFC's test vectors use 22
// bytes); the first 32 bytes of the output.
std::array<std::uint8_t, 32> hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                            std::span<const std::uint8_t> info);

// `key` sealed under `kek` with the key-wrap label as associated data: 73 bytes.
base::Result<Bytes> wrap_key(const SecretKey& kek, const SecretKey& key);
base::Result<SecretKey> unwrap_key(const SecretKey& kek, std::span<const std::uint8_t> wrapped);

// The associated data of a sync record: record label, NUL, type, NUL, id, NUL, version, NUL,
// "1" or "0". Unambiguous as long as type, id and version hold no NUL byte (the sync layer
// checks the ids it reads from outside).
std::string record_aad(std::string_view record_type, std::string_view record_id, std::string_view version,
                       bool deleted);

// Padded standard Base64 (RFC 4648 alphabet with "+" and "/").
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Accepts only canonical padded standard Base64 (no white space, exact padding, zero trailing
// bits); the error describes the fault without quoting the input.
base::Result<Bytes> base64_decode(std::string_view text);

// The same two for bytes anyone may see (sealed envelopes, which travel through the server):
// the same text and the same refusals, several times faster, but by table look-ups whose timing
// depends on the data. Never for keys, tokens or anything else secret.
std::string base64_encode_public(std::span<const std::uint8_t> bytes);
base::Result<Bytes> base64_decode_public(std::string_view text);

}  // namespace qor_shared::crypto
