/*
 * Seals and opens data with libsodium's XChaCha20-Poly1305, derives 32-byte keys with HKDF-SHA256
 * and converts bytes to and from Base64. seal() and open() are the core: wrap_key() and
 * unwrap_key() run a key through them with a fixed label as associated data, while record_aad()
 * builds that data for sync records. The two Base64 decoders work differently but share
 * describe_base64_fault() for their error texts. Buffers that may hold plaintext are wiped on the
 * failure paths of seal() and open(), and after a key has been taken out of them.
 */
#include "crypto.h"

#include <sodium.h>

#include <array>

#include "crypto_labels.h"

namespace qor_shared::crypto {
namespace {

// The header writes these sizes as plain numbers, and the offsets in seal() and open() build on
// them. A mismatch with libsodium stops the build instead of shifting the envelope's fields.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == SecretKey::kSize);

// libsodium wants a non-null pointer even for empty input.
const unsigned char* ptr(std::span<const std::uint8_t> s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : s.data();
}

// Wipes the buffer's whole allocation (it may hold a secret).
void wipe(Bytes& bytes) {
  if (bytes.capacity()) sodium_memzero(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace

base::Result<Bytes> seal(const SecretKey& key, std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> aad) {
  // Sized once for the whole envelope: 5 bytes of plaintext give 46, with the format at 0, the
  // nonce at 1 to 24, the ciphertext at 25 to 29 and the tag at 30 to 45.
  Bytes out(plaintext.size() + kEnvelopeOverhead);
  out[0] = kEnvelopeFormat;
  // The nonce must be in place before the encryption call, which reads it back from the envelope.
  // At 24 bytes it can be drawn at random without a counter to keep repeats away.
  randombytes_buf(out.data() + 1, kNonceSize);
  unsigned long long written = 0;
  // libsodium keeps its working copy of the key on its own stack and wipes it before returning.
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonceSize, &written, ptr(plaintext),
                                                      plaintext.size(), ptr(aad), aad.size(), nullptr, out.data() + 1,
                                                      key.data());
  if (rc != 0 || written != plaintext.size() + kTagSize) {
    wipe(out);
    return base::fail(kEncryptionFailed);
  }
  return out;
}

base::Result<Bytes> open(const SecretKey& key, std::span<const std::uint8_t> envelope,
                         std::span<const std::uint8_t> aad) {
  // Must come first: it makes reading byte 0 valid and keeps the size subtraction below from
  // wrapping. Exactly 41 bytes is accepted and stands for an empty plaintext.
  if (envelope.size() < kEnvelopeOverhead) return base::fail(kCiphertextTooShort);
  if (envelope[0] != kEnvelopeFormat) {
    return base::fail("unsupported envelope format " + std::to_string(static_cast<unsigned>(envelope[0])));
  }
  const std::uint8_t* nonce = envelope.data() + 1;
  auto sealed = envelope.subspan(1 + kNonceSize);
  Bytes out(sealed.size() - kTagSize);
  unsigned long long written = 0;
  // For an empty plaintext the output pointer is null and libsodium only verifies the tag.
  int rc =
      crypto_aead_xchacha20poly1305_ietf_decrypt(out.empty() ? nullptr : out.data(), &written, nullptr, sealed.data(),
                                                 sealed.size(), ptr(aad), aad.size(), nonce, key.data());
  // A wrong key, an altered envelope and different associated data all fail the tag check alike,
  // so they share one error text.
  if (rc != 0) {
    wipe(out);
    return base::fail(kDecryptionFailed);
  }
  out.resize(written);
  return out;
}

std::array<std::uint8_t, 32> hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                            std::span<const std::uint8_t> info) {
  std::array<std::uint8_t, 32> prk{};
  std::array<std::uint8_t, 32> okm{};
  crypto_auth_hmacsha256_state state;
  // Extract: PRK = HMAC-SHA256(key = salt, ikm). An empty salt is the same as 32 zero bytes.
  crypto_auth_hmacsha256_init(&state, ptr(salt), salt.size());
  crypto_auth_hmacsha256_update(&state, ptr(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  // Expand, first and only block: T(1) = HMAC-SHA256(PRK, info || 0x01).
  const std::uint8_t counter = 0x01;
  // Initialising again starts a fresh HMAC in the same state, now keyed with the PRK, so the
  // extract step must have been finalised before this.
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, ptr(info), info.size());
  crypto_auth_hmacsha256_update(&state, &counter, 1);
  crypto_auth_hmacsha256_final(&state, okm.data());
  // The output can be computed from the PRK or the HMAC state, so neither may linger on the stack.
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(&state, sizeof state);
  return okm;
}

std::array<std::uint8_t, 32> hkdf32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t, 16> ikm,
                                    std::span<const std::uint8_t> info) {
  return hkdf_sha256_32(salt, ikm, info);
}

base::Result<SecretKey> SecretKey::open_under(const SecretKey& kek, std::span<const std::uint8_t> envelope,
                                              std::span<const std::uint8_t> aad) {
  auto plain = open(kek, envelope, aad);
  if (!plain) return base::fail(plain.error());
  auto key = from_bytes(*plain);
  // Wiped whether or not from_bytes() accepted the plaintext, because its result is returned only
  // afterwards.
  crypto::wipe(*plain);
  return key;
}

base::Result<Bytes> wrap_key(const SecretKey& kek, const SecretKey& key) {
  return seal(kek, key.bytes(), as_bytes(labels::kKeyWrap));
}

// The label must match the one used in wrap_key(). An envelope sealed with other associated data,
// such as a record's, fails here even under the same key.
base::Result<SecretKey> unwrap_key(const SecretKey& kek, std::span<const std::uint8_t> wrapped) {
  return SecretKey::open_under(kek, wrapped, as_bytes(labels::kKeyWrap));
}

std::string record_aad(std::string_view record_type, std::string_view record_id, std::string_view version,
                       bool deleted) {
  std::string out;
  // The 5 covers four NULs and the deletion flag.
  out.reserve(labels::kRecord.size() + record_type.size() + record_id.size() + version.size() + 5);
  out.append(labels::kRecord);
  // Pushed as a single character, since appending "\0" as a C string would add nothing.
  out.push_back('\0');
  out.append(record_type);
  out.push_back('\0');
  out.append(record_id);
  out.push_back('\0');
  out.append(version);
  out.push_back('\0');
  // As part of the associated data the flag is authenticated: a record sealed with "0" does not
  // open when the reader supplies "1".
  out.push_back(deleted ? '1' : '0');
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const auto variant = sodium_base64_VARIANT_ORIGINAL;
  // The length from libsodium counts a terminating NUL: one input byte gives 5, and 4 characters
  // remain after the pop.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), ptr(bytes), bytes.size(), variant);
  out.pop_back();  // the terminating NUL
  return out;
}

namespace {

bool is_b64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why `text` is not canonical padded Base64; called only once decoding has failed.
std::string describe_base64_fault(std::string_view text) {
  // The order of the checks matters, as each later one relies on the earlier ones having passed.
  // "A===" has valid characters and length but three pads, so it gets "invalid padding".
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!is_b64_symbol(c) && c != '=') return "invalid character at offset " + std::to_string(i);
  }
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size());
  auto first_pad = text.find('=');
  if (first_pad != std::string_view::npos) {
    auto pad = text.size() - first_pad;
    if (pad > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) return "invalid padding";
  }
  // Reached by elimination, for example by "AB==", where B is 1 and leaves a bit set below the
  // only whole byte.
  return "non-zero trailing bits";
}

}  // namespace

base::Result<Bytes> base64_decode(std::string_view text) {
  // The spare 3 bytes leave room for an incomplete last group, so such a text is refused for its
  // form and not for lack of space.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* end = nullptr;
  // No ignored characters, exact padding, zero trailing bits: libsodium refuses anything else.
  int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                             sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, libsodium can return 0 after stopping early, as with "AAAA!", so the end
  // position has to be compared too.
  if (rc != 0 || end != text.data() + text.size() || text.size() % 4 != 0) {
    return base::fail(describe_base64_fault(text));
  }
  out.resize(written);
  return out;
}

namespace {

constexpr char kB64Symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits of each symbol; 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> kB64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kB64Symbols[i])] = i;
  return values;
}();

}  // namespace

std::string base64_encode_public(std::span<const std::uint8_t> bytes) {
  // Prefilled with "=", so the tail below writes only symbols that carry data and the padding is
  // already there.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  std::size_t i = 0, o = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    // Three bytes become four 6-bit indexes: 4D 61 6E gives 19, 22, 5 and 46, which is "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o] = kB64Symbols[v >> 18];
    out[o + 1] = kB64Symbols[(v >> 12) & 63];
    out[o + 2] = kB64Symbols[(v >> 6) & 63];
    out[o + 3] = kB64Symbols[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out[o] = kB64Symbols[v >> 18];
    out[o + 1] = kB64Symbols[(v >> 12) & 63];
    if (rest == 2) out[o + 2] = kB64Symbols[(v >> 6) & 63];
  }
  return out;
}

base::Result<Bytes> base64_decode_public(std::string_view text) {
  if (text.size() % 4 != 0) return base::fail(describe_base64_fault(text));
  // Padding, one or two "=", ends the last group only.
  std::size_t pad = 0;
  // A non-empty text has at least 4 characters here, so the second to last exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.empty() ? 0 : text.size() / 4 - 1;  // groups without padding
  std::uint8_t bad = 0;
  std::size_t o = 0;
  for (std::size_t g = 0; g < full; ++g, in += 4, o += 3) {
    const std::uint8_t a = kB64Values[in[0]], b = kB64Values[in[1]], c = kB64Values[in[2]], d = kB64Values[in[3]];
    // Faults are only collected here, which keeps the loop free of branches. Wrong bytes may land
    // in the output meanwhile, but it is returned only after the final check.
    bad |= a | b | c | d;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
  }
  if (!text.empty()) {
    const std::uint8_t a = kB64Values[in[0]], b = kB64Values[in[1]];
    const std::uint8_t c = pad == 2 ? 0 : kB64Values[in[2]], d = pad >= 1 ? 0 : kB64Values[in[3]];
    bad |= a | b | c | d;
    // "TQ==" gives 0x4D0000 and decodes to 4D. "TR==" gives 0x4D1000, whose low 16 bits are not
    // zero, and is refused.
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    // The bits past the last whole byte must be zero.
    if ((pad == 2 && (v & 0xffff) != 0) || (pad == 1 && (v & 0xff) != 0)) bad = 0xff;
    out[o] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) out[o + 2] = static_cast<std::uint8_t>(v);
  }
  // Every symbol's value is below 64; a byte outside the alphabet (an "=" too early) is 0xff.
  if (bad & 0xc0) return base::fail(describe_base64_fault(text));
  return out;
}

}  // namespace qor_shared::crypto
