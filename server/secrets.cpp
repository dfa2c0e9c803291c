/*
 * Makes and checks the secrets the server handles, using libsodium for random bytes, hashing, hex
 * and Base64. Tokens come from new_token and pass the shape test of looks_like_token; digest_hex
 * turns text into what same_digest compares. Both Base64 functions share one strict decoder. The
 * functions keep no state here.
 */
#include "secrets.h"

#include <sodium.h>

#include <array>

namespace sync_server::secrets {

base::Status init() {
  if (sodium_init() < 0) return base::fail("libsodium failed to initialise");
  return {};
}

std::string new_token() {
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  // Room for 64 hex digits and the NUL that sodium_bin2hex appends; the NUL is left out of the
  // token.
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  sodium_memzero(raw.data(), raw.size());
  std::string token(hex.data(), 64);
  sodium_memzero(hex.data(), hex.size());
  return token;
}

bool looks_like_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string digest_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Each 4 characters give at most 3 bytes, and 3 spare bytes cover a remainder: 8 characters
  // reserve 9 bytes and decode to at most 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first unreadable character without failing, so
  // the pointer must have reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  // Only the canonical form: the same bytes must encode back to the same text.
  std::string again(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(out.data()), len,
                    sodium_base64_VARIANT_ORIGINAL);
  again.resize(again.size() - 1);  // the terminating NUL
  if (again != text) return std::nullopt;
  return out;
}

std::optional<std::size_t> base64_length(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  return decoded->size();
}

}  // namespace sync_server::secrets
