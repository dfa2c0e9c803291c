/*
 * Turns 16 secret bytes into typed codes and back, and derives keys, verifiers and ids from them.
 * Encoding lays the bytes and their checksum out as an array of single bits, then reads it in
 * groups of five; decoding reverses this and recomputes the checksum before it hands out the
 * bytes. Text entry points go through decode_code first, so derivation starts from the bytes and
 * not from the spelling typed. Recovery and pairing use separate salts, and each purpose has its
 * own info label.
 */
#include "codes.h"

#include <sodium.h>

#include "base/utf8.h"
#include "crypto_labels.h"

namespace qor_shared::crypto {
namespace {

constexpr std::size_t kBits = kCodeSymbols * 5;  // 140

// A fixed-size scratch buffer that is wiped when it goes out of scope.
template <std::size_t N>
struct Scratch {
  std::array<std::uint8_t, N> v{};
  // sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
  // go out of scope.
  ~Scratch() { sodium_memzero(v.data(), N); }
};

// The symbol value of an ASCII character, or -1.
int symbol_value(char32_t c) {
  // Folding to upper case comes first so that i, l and o also reach the look-alike rules below. U
  // is not in the alphabet and has no such rule, so it gives -1.
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  // This must come before the cast to char: U+0141 would otherwise be cut to 0x41 and pass as A.
  if (c > 0x7f) return -1;
  auto pos = kCodeAlphabet.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Bit k of the 140-bit code (bit 0 first).
void set_bit(std::array<std::uint8_t, kBits>& bits, std::size_t k, unsigned value) { bits[k] = value & 1; }

// Consumes `raw`: the caller's array is zero afterwards, so the key object holds the remaining
// copy.
SecretKey key_from(std::array<std::uint8_t, 32>& raw) {
  auto key = SecretKey::from_bytes(raw);
  sodium_memzero(raw.data(), raw.size());
  return std::move(*key);  // 32 bytes: cannot fail
}

// Reads b[0] to b[15] without a size check, so the span must hold at least 16 bytes.
std::string uuid_shaped(std::span<const std::uint8_t> b) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

CodeBytes::CodeBytes(std::span<const std::uint8_t, kCodeBytes> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

CodeBytes CodeBytes::generate() {
  CodeBytes b;
  randombytes_buf(b.bytes_.data(), b.bytes_.size());
  return b;
}

// Moving an array copies it, so the source is wiped explicitly to keep a single live copy of the
// secret.
CodeBytes::CodeBytes(CodeBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

CodeBytes& CodeBytes::operator=(CodeBytes&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

std::uint16_t code_checksum(std::span<const std::uint8_t, kCodeBytes> bytes) {
  Scratch<crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, as_bytes(labels::kCodeChecksum).data(), labels::kCodeChecksum.size());
  crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
  crypto_hash_sha256_final(&state, digest.v.data());
  sodium_memzero(&state, sizeof state);
  // Takes all 8 bits of the first byte and the top 2 of the second. Bytes 0xAB and 0xCD give 171 *
  // 4 + 3 = 687.
  return static_cast<std::uint16_t>(digest.v[0] * 4 + digest.v[1] / 64);
}

std::string encode_code(std::span<const std::uint8_t, kCodeBytes> bytes) {
  Scratch<kBits> bits;
  // The highest bit of each byte comes first. Bytes 0xFF 0x00 start with the groups 11111 and
  // 11100, values 31 and 28, so the text starts with ZW.
  for (std::size_t i = 0; i < kCodeBytes * 8; ++i) set_bit(bits.v, i, bytes[i / 8] >> (7 - i % 8));
  const unsigned checksum = code_checksum(bytes);
  for (std::size_t i = 0; i < 10; ++i) set_bit(bits.v, 128 + i, checksum >> (9 - i));
  // Bits 138 and 139 stay zero.
  std::string out;
  out.reserve(kCodeSymbols + 6);
  for (std::size_t s = 0; s < kCodeSymbols; ++s) {
    if (s > 0 && s % 4 == 0) out.push_back('-');
    unsigned v = 0;
    for (std::size_t k = 0; k < 5; ++k) v = (v << 1) | bits.v[5 * s + k];
    out.push_back(kCodeAlphabet[v]);
  }
  return out;
}

base::Result<CodeBytes> decode_code(std::string_view text) {
  Scratch<kCodeSymbols> symbols;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // next_char moves i forward itself, which is why the loop header has no increment.
    const auto next = base::utf8::next_char(text, i);
    if (!next) return base::fail(kCodeInvalidCharacter);
    const char32_t c = *next;
    if (base::utf8::is_white_space(c) || c == '-' || c == '_') continue;
    int v = symbol_value(c);
    if (v < 0) return base::fail(kCodeInvalidCharacter);
    // Keep reading past 28 so that a later invalid character still wins over the count.
    if (count < kCodeSymbols) symbols.v[count] = static_cast<std::uint8_t>(v);
    ++count;
  }
  if (count != kCodeSymbols) return base::fail(kCodeWrongLength);

  Scratch<kBits> bits;
  for (std::size_t s = 0; s < kCodeSymbols; ++s) {
    for (std::size_t k = 0; k < 5; ++k) set_bit(bits.v, 5 * s + k, symbols.v[s] >> (4 - k));
  }
  Scratch<kCodeBytes> raw;
  // The |= relies on Scratch starting out zeroed.
  for (std::size_t i = 0; i < kCodeBytes * 8; ++i) raw.v[i / 8] |= static_cast<std::uint8_t>(bits.v[i] << (7 - i % 8));
  unsigned checksum = 0;
  for (std::size_t i = 0; i < 10; ++i) checksum = (checksum << 1) | bits.v[128 + i];
  // The last two bits carry no data. Without testing them, four different final symbols would
  // decode to the same bytes.
  if (bits.v[138] || bits.v[139] || checksum != code_checksum(raw.v)) return base::fail(kCodeInvalid);
  return CodeBytes(raw.v);
}

base::Result<std::string> format_recovery_code(std::string_view text) {
  auto bytes = decode_code(text);
  if (!bytes) return base::fail(bytes.error());
  return encode_code(bytes->bytes());
}

base::Result<SecretKey> kek_from_recovery_phrase(std::string_view text) {
  auto bytes = decode_code(text);
  if (!bytes) return base::fail(bytes.error());
  // The verifier functions use the same salt and input and differ just in the info label, which
  // keeps the key and the verifier independent outputs.
  auto raw = hkdf32(as_bytes(labels::kRecoverySalt), bytes->bytes(), as_bytes(labels::kRecoveryKeyInfo));
  return key_from(raw);
}

base::Result<Verifier> recovery_verifier_from_phrase(std::string_view text) {
  auto bytes = decode_code(text);
  if (!bytes) return base::fail(bytes.error());
  return hkdf32(as_bytes(labels::kRecoverySalt), bytes->bytes(), as_bytes(labels::kRecoveryVerifierInfo));
}

// The salt and labels must match those in kek_from_recovery_phrase and
// recovery_verifier_from_phrase, or a code typed in later would yield another key or verifier.
RecoveryCode RecoveryCode::generate() {
  auto bytes = CodeBytes::generate();
  auto raw = hkdf32(as_bytes(labels::kRecoverySalt), bytes.bytes(), as_bytes(labels::kRecoveryKeyInfo));
  return RecoveryCode{encode_code(bytes.bytes()), key_from(raw),
                      hkdf32(as_bytes(labels::kRecoverySalt), bytes.bytes(), as_bytes(labels::kRecoveryVerifierInfo))};
}

PairingSecret PairingSecret::generate() { return PairingSecret(CodeBytes::generate()); }

base::Result<PairingSecret> PairingSecret::from_code(std::string_view text) {
  auto bytes = decode_code(text);
  if (!bytes) return base::fail(bytes.error());
  return PairingSecret(std::move(*bytes));
}

std::string PairingSecret::code() const { return encode_code(bytes_.bytes()); }

std::string PairingSecret::pairing_id() const {
  auto out = hkdf32(as_bytes(labels::kPairingSalt), bytes_.bytes(), as_bytes(labels::kPairingIdInfo));
  // Half of the 32 derived bytes are used, since the text form holds 16.
  return uuid_shaped(std::span(out).first(16));
}

Verifier PairingSecret::verifier() const {
  return hkdf32(as_bytes(labels::kPairingSalt), bytes_.bytes(), as_bytes(labels::kPairingVerifierInfo));
}

std::string PairingSecret::aad() const {
  std::string out(labels::kPairingPayload);
  // The NUL marks where the label ends and the id begins.
  out.push_back('\0');
  out += pairing_id();
  return out;
}

SecretKey PairingSecret::key_encryption_key() const {
  auto raw = hkdf32(as_bytes(labels::kPairingSalt), bytes_.bytes(), as_bytes(labels::kPairingKeyInfo));
  return key_from(raw);
}

// The pairing id goes in as associated data, which ties the sealed key to this pairing. The
// temporary string from aad() lives until the whole call expression ends, so a view of it stays
// valid during seal.
base::Result<Bytes> PairingSecret::seal_account_key(const SecretKey& account_key) const {
  auto kek = key_encryption_key();
  return seal(kek, account_key.bytes(), as_bytes(aad()));
}

// Rebuilds the same key and associated data as seal_account_key, so both sides need the same 16
// bytes.
base::Result<SecretKey> PairingSecret::open_account_key(std::span<const std::uint8_t> payload) const {
  auto kek = key_encryption_key();
  return SecretKey::open_under(kek, payload, as_bytes(aad()));
}

}  // namespace qor_shared::crypto
