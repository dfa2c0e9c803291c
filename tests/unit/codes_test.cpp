/*
 * Pins down the text form of 16-byte secrets: encoding to 28 symbols in dashed groups of four,
 * tolerant decoding, and the keys, verifiers and ids derived from such codes. Random inputs go out
 * through encode_code and back through decode_code, while a table of fixed codes holds the format
 * still, since a round trip alone would also pass if both directions changed together. Failures
 * are compared by their exact message. The tests share no state and build their own secrets before
 * comparing results.
 */
#include "codes.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace qor_shared::crypto;

// The array starts uninitialised and randombytes_buf fills all of it. Callers get new bytes on
// each run, so they can't count on a particular symbol being present.
std::array<std::uint8_t, 16> random16() {
  std::array<std::uint8_t, 16> b;
  randombytes_buf(b.data(), b.size());
  return b;
}

// Folds both outcomes into one string, so a decode that wrongly succeeds shows up as an ordinary
// text mismatch instead of reading an error that isn't there.
std::string error_of(std::string_view text) {
  auto r = decode_code(text);
  return r ? "<ok>" : r.error().message();
}

// The sizes are compared first because std::equal takes its length from a alone and would read
// past the end of a shorter b.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

TEST(Codes, EncodeGivesTheShapeAndDecodesBack) {
  // Twenty-eight symbols hold 140 bits: 128 of data, 10 of checksum and 2 zero bits at the end.
  // The last symbol's value is thus a multiple of 4, which leaves just 0, 4, 8, C, G, M, R and W.
  // Six dashes bring the length to 34.
  const std::regex shape("^([0-9A-HJKMNP-TV-Z]{4}-){6}[0-9A-HJKMNP-TV-Z]{3}[048CGMRW]$");
  for (int i = 0; i < 200; ++i) {
    auto b = random16();
    auto code = encode_code(b);
    ASSERT_EQ(code.size(), 34u);
    EXPECT_TRUE(std::regex_match(code, shape)) << code;
    auto back = decode_code(code);
    ASSERT_TRUE(back.has_value()) << code;
    EXPECT_TRUE(same(back->bytes(), b));
    EXPECT_EQ(*format_recovery_code(code), code);
  }
  std::array<std::uint8_t, 16> zeros{};
  // The first 24 symbols and the one at index 30 cover 125 zero bits. The symbol after them holds
  // the last 3 data bits and the top 2 checksum bits, so it needn't be 0 and isn't compared here.
  EXPECT_EQ(encode_code(zeros).substr(0, 30), "0000-0000-0000-0000-0000-0000-");
  EXPECT_EQ(encode_code(zeros)[30], '0');
}

TEST(Codes, AcceptsEveryWayOfTypingTheSameCode) {
  auto b = random16();
  const std::string code = encode_code(b);
  std::string bare, lower, o_for_zero, il_for_one;
  for (char c : code) {
    if (c != '-') bare += c;
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  o_for_zero = il_for_one = code;
  for (auto& c : o_for_zero) c = c == '0' ? 'O' : c;
  bool flip = false;
  for (auto& c : il_for_one) {
    if (c == '1') c = (flip = !flip) ? 'I' : 'l';
  }
  std::string spaced, lines, underscores, unicode_space;
  for (std::size_t i = 0; i < bare.size(); i += 4) {
    spaced += bare.substr(i, 4) + "  ";
    lines += bare.substr(i, 4) + "\r\n\t";
    underscores += bare.substr(i, 4) + "_";
    unicode_space += bare.substr(i, 4) + "\u3000\u00a0\u2028";
  }
  // Each spelling must also format back to the one canonical code. Separators may be repeated,
  // lead or trail, and include the ideographic space, the no-break space and the line separator.
  for (const std::string& typed : {bare, lower, o_for_zero, il_for_one, spaced, lines, underscores, unicode_space,
                                   "--" + code + "--", " " + lower + "\n"}) {
    auto back = decode_code(typed);
    ASSERT_TRUE(back.has_value()) << typed << ": " << back.error().message();
    EXPECT_TRUE(same(back->bytes(), b)) << typed;
    EXPECT_EQ(*format_recovery_code(typed), code);
  }
}

// The texts the person sees, written out: a changed constant must not pass unnoticed.
constexpr const char* kInvalidCharacter = "The code contains an invalid character";
constexpr const char* kWrongLength = "The code must be 28 characters";
constexpr const char* kInvalid = "This code isn't valid. Check for typos.";

// Expects 32 hex digits, two per byte. Shorter text makes substr or stoi throw, and digits past
// the 32nd are ignored.
std::array<std::uint8_t, 16> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return b;
}

TEST(Codes, KnownBytesGiveKnownCodes) {
  // Worked out by hand from the format (alphabet, bit order, the checksum over the label
  // "morvik.code-checksum.v1" and the bytes): a changed alphabet, bit order or checksum rule
  // makes codes that other devices would refuse.
  struct Case {
    const char* hex;
    const char* code;
    // The 10-bit value that follows the data. In the all-zero row 386 is 01 10000 010 in binary:
    // 01 after the last three data bits gives 1, 10000 gives G, and 010 with two zero bits gives
    // 8, hence the ending 01G8.
    int checksum;
  };
  const std::vector<Case> cases = {
      {"00000000000000000000000000000000", "0000-0000-0000-0000-0000-0000-01G8", 386},
      {"ffffffffffffffffffffffffffffffff", "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZXRM", 453},
      {"000102030405060708090a0b0c0d0e0f", "000G-40R4-0M30-E209-185G-R38E-1XPW", 439},
      {"deadbeef00112233445566778899aabb", "VTPV-XVR0-24H3-6H2N-CSVR-H6DA-QDBR", 350},
      {"80000000000000000000000000000000", "G000-0000-0000-0000-0000-0000-03DM", 877},
      {"00000000000000000000000000000001", "0000-0000-0000-0000-0000-0000-04DG", 108},
  };
  for (const auto& c : cases) {
    const auto bytes = from_hex(c.hex);
    EXPECT_EQ(encode_code(bytes), c.code) << c.hex;
    EXPECT_EQ(static_cast<int>(code_checksum(bytes)), c.checksum) << c.hex;
    auto back = decode_code(c.code);
    ASSERT_TRUE(back.has_value()) << c.code;
    EXPECT_TRUE(same(back->bytes(), bytes)) << c.code;
  }
  // Typed loosely, the known code still reads back.
  EXPECT_EQ(*format_recovery_code("vtpv xvro 24h3 6h2n csvr h6da qdbr"), "VTPV-XVR0-24H3-6H2N-CSVR-H6DA-QDBR");
}

TEST(Codes, EachErrorInItsOrder) {
  const std::string code = encode_code(random16());
  std::string bare;
  for (char c : code) {
    if (c != '-') bare += c;
  }
  struct Case {
    std::string text;
    const char* error;
  };
  // The first row keeps the right length, so U alone is at fault. Separators don't count as
  // symbols, which is why the last row, made of nothing else, fails on length.
  const std::vector<Case> cases = {
      {bare.substr(0, 27) + "U", kInvalidCharacter},
      {"!", kInvalidCharacter},  // invalid character wins over the length
      {bare + "!", kInvalidCharacter},
      {bare.substr(0, 10) + "\xc3\xa9" + bare.substr(10), kInvalidCharacter},  // é
      {bare.substr(0, 10) + "\xff" + bare.substr(10), kInvalidCharacter},      // not UTF-8
      {bare.substr(0, 10) + "\xe3\x80", kInvalidCharacter},                    // truncated
      {bare.substr(0, 10) + "\xed\xa0\x80", kInvalidCharacter},                // surrogate
      {bare.substr(0, 10) + "\xc0\xa0", kInvalidCharacter},                    // overlong space
      {bare.substr(0, 27), kWrongLength},
      {bare + "0", kWrongLength},
      {"", kWrongLength},
      {" - _ \n", kWrongLength},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // Checksum bits only (the last two symbols): every other value fails.
  for (std::size_t pos : {26u, 27u}) {
    for (char s : kCodeAlphabet) {
      if (s == bare[pos]) continue;
      std::string t = bare;
      t[pos] = s;
      EXPECT_EQ(error_of(t), kInvalid) << pos << " " << s;
    }
  }
}

TEST(Codes, RecoveryDerivationsAreDeterministicAndDistinct) {
  auto rc = RecoveryCode::generate();
  auto kek = kek_from_recovery_phrase(rc.code);
  auto ver = recovery_verifier_from_phrase(rc.code);
  ASSERT_TRUE(kek && ver);
  EXPECT_TRUE(same(kek->bytes(), rc.kek.bytes()));
  EXPECT_EQ(*ver, rc.verifier);
  std::string lower;
  for (char c : rc.code) lower += c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(same(kek_from_recovery_phrase(lower)->bytes(), rc.kek.bytes()));
  EXPECT_FALSE(same(rc.kek.bytes(), rc.verifier));
  auto other = RecoveryCode::generate();
  EXPECT_NE(other.code, rc.code);
  EXPECT_FALSE(same(other.kek.bytes(), rc.kek.bytes()));
  // Both derivations pass on the decoding error. In the first text the o reads as 0, so its four
  // symbols are valid and the length is wrong; in the second the question mark wins over the
  // length.
  EXPECT_EQ(kek_from_recovery_phrase("nope").error().message(), kWrongLength);
  EXPECT_EQ(recovery_verifier_from_phrase("no pe?").error().message(), kInvalidCharacter);
}

TEST(Codes, PairingSecretDerivationsAreDeterministicAndDistinct) {
  auto secret = PairingSecret::generate();
  // Rebuilt from the code text alone, so the comparisons below show that the code carries all that
  // the id, the verifier and the opening of a payload depend on.
  auto again = PairingSecret::from_code(secret.code());
  ASSERT_TRUE(again.has_value());
  const std::regex id_shape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(secret.pairing_id(), id_shape)) << secret.pairing_id();
  EXPECT_EQ(again->pairing_id(), secret.pairing_id());
  EXPECT_EQ(again->verifier(), secret.verifier());
  // The 62 bytes are 25 leading bytes, a NUL at index 25 and the 36-character id. Treating the
  // value as a C string would cut the id off.
  EXPECT_EQ(secret.aad().size(), 62u);
  EXPECT_EQ(secret.aad().substr(26), secret.pairing_id());
  EXPECT_EQ(secret.aad()[25], '\0');

  // The derived values differ from one another and from the recovery ones of the same bytes.
  auto recovery_verifier = recovery_verifier_from_phrase(secret.code());
  EXPECT_NE(secret.verifier(), *recovery_verifier);
  auto other = PairingSecret::generate();
  EXPECT_NE(other.pairing_id(), secret.pairing_id());
  EXPECT_NE(other.verifier(), secret.verifier());

  auto account = SecretKey::generate();
  auto payload = secret.seal_account_key(account);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 73u);
  auto opened = again->open_account_key(*payload);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(same(opened->bytes(), account.bytes()));
  EXPECT_EQ(other.open_account_key(*payload).error().message(), kDecryptionFailed);
  EXPECT_EQ(PairingSecret::from_code("0000").error().message(), kWrongLength);
}

}  // namespace
