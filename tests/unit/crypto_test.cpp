/*
 * Exercises sealing, key wrapping, key derivation and base64 text against fixed layouts, exact
 * error texts and a second implementation. Envelope tests seal with a random key and associated
 * data from record_aad, then change one input at a time and expect open to fail with one
 * particular message. The key-wrap tests build on the same envelope, so its 41 bytes of overhead
 * turn up there too. Derivation is compared with published vectors and with OpenSSL, and the two
 * base64 codecs are compared with each other. Tests share no state; the helpers at the top only
 * convert between text, hex and bytes.
 */
#include "crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <set>

#include "crypto_labels.h"

namespace {

using namespace qor_shared::crypto;

// Copies the characters without a terminating NUL, so bytes_of("f") is one byte long.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Writes the high four bits first, so 0x3c becomes "3c", the form in which the expected HKDF
// outputs are written.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The counter is an int because an 8-bit
// one would wrap from 255 to 0 and never get past an upper end of 0xff.
Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// Success maps to "<ok>", so an open that should have failed shows up as a plain text mismatch,
// and error() is not read on a result that holds a value.
std::string error_of(const base::Result<Bytes>& r) { return r ? "<ok>" : r.error().message(); }

// An envelope is one format byte, a 24-byte nonce, the ciphertext at the length of the plaintext,
// and a 16-byte tag: 1 + 24 + 16 = 41 bytes more than the input. The sizes include 0, since an
// empty record must also seal and open.
TEST(Envelope, RoundTripsAndHasTheFixedLayout) {
  auto key = SecretKey::generate();
  const Bytes aad = bytes_of(record_aad("block", "x", "v", false));
  for (std::size_t n : {0u, 1u, 1024u, 70000u}) {
    Bytes plain(n);
    // An empty vector may return a null data pointer, so the random fill is skipped for length 0.
    if (n) randombytes_buf(plain.data(), n);
    auto env = seal(key, plain, aad);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->size(), n + 41);
    EXPECT_EQ((*env)[0], 0x01);
    auto back = open(key, *env, aad);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  auto a = seal(key, bytes_of("same"), aad);
  auto b = seal(key, bytes_of("same"), aad);
  // Bytes 1 to 24 are the nonce. It must differ between two seals of the same text under the same
  // key, otherwise equal records would give equal envelopes.
  EXPECT_NE(Bytes(a->begin() + 1, a->begin() + 25), Bytes(b->begin() + 1, b->begin() + 25));
  EXPECT_NE(Bytes(a->begin() + 25, a->end()), Bytes(b->begin() + 25, b->end()));
  EXPECT_EQ(*open(key, *a, aad), *open(key, *b, aad));
}

// Pins the exact messages and, through them, the order of the checks: length first, then format
// byte, then decryption. A wrong key and wrong associated data give the same text, so the message
// does not tell which of them was at fault.
TEST(Envelope, EveryErrorText) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  const Bytes aad = bytes_of(record_aad("block", "x", "v", false));
  auto env = *seal(key, bytes_of("hello"), aad);
  // One byte below the 41-byte minimum, with a valid format byte, so only the length can be the
  // reason for refusal.
  Bytes short40(40, 0x01);
  // Exactly 41 bytes, which passes the length check. The format is then reported although the zero
  // bytes behind it were never sealed, so the format check must come before decryption.
  Bytes fmt2(41, 0x00);
  fmt2[0] = 2;
  Bytes fmt0(41, 0x00);
  // A real envelope with only its format byte changed; 255 must be printed as an unsigned number,
  // not as -1.
  Bytes fmt255 = env;
  fmt255[0] = 255;
  struct Case {
    const char* name;
    base::Result<Bytes> result;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"40 bytes", open(key, short40, aad), "ciphertext too short"});
  cases.push_back({"empty", open(key, Bytes{}, aad), "ciphertext too short"});
  cases.push_back({"format 2", open(key, fmt2, aad), "unsupported envelope format 2"});
  cases.push_back({"format 0", open(key, fmt0, aad), "unsupported envelope format 0"});
  cases.push_back({"format 255", open(key, fmt255, aad), "unsupported envelope format 255"});
  cases.push_back({"wrong key", open(other, env, aad), "decryption failed (wrong key or tampered data)"});
  cases.push_back({"other version", open(key, env, bytes_of(record_aad("block", "x", "w", false))),
                   "decryption failed (wrong key or tampered data)"});
  cases.push_back({"deleted digit", open(key, env, bytes_of(record_aad("block", "x", "v", true))),
                   "decryption failed (wrong key or tampered data)"});
  cases.push_back({"other id", open(key, env, bytes_of(record_aad("block", "y", "v", false))),
                   "decryption failed (wrong key or tampered data)"});
  for (const auto& c : cases) EXPECT_EQ(error_of(c.result), c.expected) << c.name;

  auto k31 = SecretKey::from_bytes(Bytes(31));
  auto k0 = SecretKey::from_bytes(Bytes{});
  EXPECT_EQ(k31.error().message(), "key must be 32 bytes, got 31");
  EXPECT_EQ(k0.error().message(), "key must be 32 bytes, got 0");
  // This envelope opens correctly under key and aad, so the error comes from the length check on
  // the decrypted bytes, not from decryption.
  auto sixteen = *seal(key, Bytes(16, 7), aad);
  EXPECT_EQ(SecretKey::open_under(key, sixteen, aad).error().message(), "key must be 32 bytes, got 16");
}

// Flips one bit at each position after the format byte and expects the general decryption error.
// With 28 bytes of text the envelope has 69 bytes, so the half-open ranges are 1 to 25, 25 to 53
// and 53 to 69.
TEST(Envelope, TamperingWithAnyByteClassFails) {
  auto key = SecretKey::generate();
  const Bytes aad = bytes_of(record_aad("inline", "id", "v1", false));
  const auto env = *seal(key, bytes_of("a secret note of some length"), aad);
  const std::size_t tag_start = env.size() - 16;
  struct Class {
    const char* name;
    std::size_t begin, end;
  };
  for (const Class& c :
       {Class{"nonce", 1, 25}, Class{"ciphertext", 25, tag_start}, Class{"tag", tag_start, env.size()}}) {
    for (std::size_t i = c.begin; i < c.end; ++i) {
      // Starts from a fresh copy each time, so exactly one byte differs from the valid envelope.
      auto t = env;
      t[i] ^= 0x01;
      EXPECT_EQ(error_of(open(key, t, aad)), kDecryptionFailed) << c.name << " byte " << i;
    }
  }
  auto t = env;
  // The format byte is tested apart from the loop because changing it gives the format error
  // rather than the decryption error.
  t[0] = 0x03;
  EXPECT_EQ(error_of(open(key, t, aad)), "unsupported envelope format 3");
  // Goes through the label, the NUL separators, the fields and the deleted digit, which shows that
  // the whole of the associated data is authenticated.
  for (std::size_t i = 0; i < aad.size(); ++i) {
    auto a = aad;
    a[i] ^= 0x20;
    EXPECT_EQ(error_of(open(key, env, a)), kDecryptionFailed) << "aad byte " << i;
  }
  // 68 bytes are still above the minimum, so the loss of the last byte is noticed by decryption
  // and not by the length check.
  auto truncated = env;
  truncated.pop_back();
  EXPECT_EQ(error_of(open(key, truncated, aad)), kDecryptionFailed);
}

TEST(KeyWrap, WrapsTo73BytesAndOpensOnlyUnderItsKey) {
  auto kek = SecretKey::generate();
  auto key = SecretKey::generate();
  auto wrapped = wrap_key(kek, key);
  ASSERT_TRUE(wrapped.has_value());
  // A 32-byte key plus the 41 bytes of the envelope. The record sealed further down has the same
  // size and the same kek, so only its associated data can make unwrap_key refuse it.
  EXPECT_EQ(wrapped->size(), 73u);
  auto back = unwrap_key(kek, *wrapped);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::equal(back->bytes().begin(), back->bytes().end(), key.bytes().begin()));
  EXPECT_EQ(unwrap_key(SecretKey::generate(), *wrapped).error().message(), kDecryptionFailed);
  // The label binds the use: a record sealed with other associated data is no wrapped key.
  auto plain_seal = *seal(kek, key.bytes(), bytes_of("other"));
  EXPECT_EQ(unwrap_key(kek, plain_seal).error().message(), kDecryptionFailed);
}

// Checks that wiping a copy and moving from a key both leave zeros behind. Reading key after the
// move is intended here: the moved-from object must not keep the secret.
TEST(SecretKeyType, CopiesExplicitlyAndWipes) {
  auto key = SecretKey::generate();
  auto copy = key.copy();
  EXPECT_TRUE(std::equal(key.bytes().begin(), key.bytes().end(), copy.bytes().begin()));
  copy.wipe();
  EXPECT_TRUE(std::all_of(copy.bytes().begin(), copy.bytes().end(), [](auto b) { return b == 0; }));
  auto moved = std::move(key);
  EXPECT_TRUE(std::all_of(key.bytes().begin(), key.bytes().end(), [](auto b) { return b == 0; }));
}

// Fixes the byte layout of the associated data: label, then kind, id, version and deleted digit,
// each preceded by a NUL. Envelopes sealed with one layout cannot be opened with another, so a
// change here makes stored records unreadable.
TEST(RecordAad, ExactBytes) {
  std::string expected(labels::kRecord);
  // The explicit length 12 is needed because the text holds NULs: 4 separators, 5 letters of
  // "block", "x", "v" and the digit. The literal is split before the last "0" because "\00" would
  // be read as a single octal escape.
  expected += std::string(
      "\0block\0x\0v\0"
      "0",
      12);
  EXPECT_EQ(record_aad("block", "x", "v", false), expected);
  EXPECT_EQ(record_aad("block", "x", "v", true).back(), '1');
  EXPECT_EQ(record_aad("block", "x", "v", false).size(), 16u + 12u);
}

// Two equal labels would let a value made for one use pass for another. A NUL inside a label would
// blur where it ends, since record_aad puts a NUL right after it.
TEST(Labels, AreAsciiDistinctAndWithoutNul) {
  const std::vector<std::string_view> table = {labels::kRecord,          labels::kKeyWrap,
                                               labels::kPairingPayload,  labels::kRecoverySalt,
                                               labels::kRecoveryKeyInfo, labels::kRecoveryVerifierInfo,
                                               labels::kPairingSalt,     labels::kPairingIdInfo,
                                               labels::kPairingKeyInfo,  labels::kPairingVerifierInfo,
                                               labels::kCodeChecksum};
  std::set<std::string_view> seen(table.begin(), table.end());
  // kVault must differ from the labels in the table, hence the expected size plus one. The
  // character check below runs over the table only.
  seen.insert(labels::kVault);
  EXPECT_EQ(seen.size(), table.size() + 1);
  for (auto l : table) {
    for (char c : l) EXPECT_TRUE(c > 0x20 && c < 0x7f) << l;
  }
}

// OpenSSL's HKDF as the independent implementation.
Bytes openssl_hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info) {
  // The checks here are EXPECT rather than ASSERT because ASSERT macros return without a value and
  // so do not compile in a function that returns Bytes.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(32);
  // Passed to EVP_PKEY_derive as the buffer's capacity; the call writes the produced length back
  // into it.
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  // Without a salt, HKDF uses a block of zeros as long as the hash, so leaving the call out means
  // the same as an empty salt.
  if (!salt.empty()) EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), salt.size()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), ikm.size()), 1);
  if (!info.empty()) EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), info.size()), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The expected values are the first 32 bytes of longer outputs. That is valid because HKDF builds
// its output block by block, and a shorter request gives a prefix of a longer one.
TEST(Hkdf, MatchesTheRfcVectors) {
  struct Case {
    Bytes ikm, salt, info;
    std::string okm32;
  };
  const std::vector<Case> cases = {
      {Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {Bytes(22, 0x0b), Bytes{}, Bytes{}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hkdf_sha256_32(c.salt, c.ikm, c.info)), c.okm32);
    // Checking the OpenSSL helper against the same vectors shows that it is a sound reference for
    // the random comparison in the next test.
    EXPECT_EQ(hex(openssl_hkdf(c.salt, c.ikm, c.info)), c.okm32);
  }
}

// Runs 20 random 16-byte secrets through each salt and info pairing listed, comparing hkdf32 with
// OpenSSL. Uses that share a salt are separated by their info label alone.
TEST(Hkdf, AgreesWithOpenSslForSixteenByteSecrets) {
  const std::vector<std::pair<std::string_view, std::string_view>> uses = {
      {labels::kRecoverySalt, labels::kRecoveryKeyInfo},
      {labels::kRecoverySalt, labels::kRecoveryVerifierInfo},
      {labels::kPairingSalt, labels::kPairingIdInfo},
      {labels::kPairingSalt, labels::kPairingKeyInfo},
      {labels::kPairingSalt, labels::kPairingVerifierInfo}};
  for (int round = 0; round < 20; ++round) {
    std::array<std::uint8_t, 16> ikm;
    randombytes_buf(ikm.data(), ikm.size());
    for (auto [salt, info] : uses) {
      auto ours = hkdf32(as_bytes(salt), ikm, as_bytes(info));
      EXPECT_EQ(Bytes(ours.begin(), ours.end()),
                openssl_hkdf(bytes_of(salt), Bytes(ikm.begin(), ikm.end()), bytes_of(info)));
    }
  }
}

// Both codecs, the constant-time one for secrets and the fast one for envelopes.
struct Codec {
  // Printed through SCOPED_TRACE, so a failure in a shared loop shows which codec it belongs to.
  const char* name;
  std::string (*encode)(std::span<const std::uint8_t>);
  base::Result<Bytes> (*decode)(std::string_view);
};
const Codec kCodecs[] = {{"constant-time", base64_encode, base64_decode},
                         {"public", base64_encode_public, base64_decode_public}};

// Each byte string has exactly one accepted text. "Zg==" is "f"; "Zh==" would carry the same byte,
// but its second symbol has value 33, binary 100001, and the low four bits are not data, so they
// must be zero.
TEST(Base64, RoundTripsAndAcceptsOnlyCanonicalPaddedText) {
  for (const Codec& codec : kCodecs) {
    SCOPED_TRACE(codec.name);
    for (std::size_t n = 0; n < 10; ++n) {
      Bytes b(n);
      if (n) randombytes_buf(b.data(), n);
      auto text = codec.encode(b);
      EXPECT_EQ(text.size() % 4, 0u);
      EXPECT_EQ(*codec.decode(text), b);
    }
    EXPECT_EQ(codec.encode(bytes_of("f")), "Zg==");
    struct Case {
      const char* text;
      const char* error;
    };
    // The rows also fix which error wins. "Z g==" has a bad length as well, yet the foreign
    // character is reported, so characters are checked before length. "=" is no foreign character:
    // "Zg=" fails by length, and a misplaced one by padding.
    for (const Case& c :
         {Case{"Zg", "invalid length 2"}, Case{"Zh==", "non-zero trailing bits"}, Case{"Zg=", "invalid length 3"},
          Case{"Z g==", "invalid character at offset 1"}, Case{"Zg==Zg==", "invalid padding"},
          Case{"Zm9v\n", "invalid character at offset 4"}, Case{"Zm-v", "invalid character at offset 2"},
          Case{"Zg=A", "invalid padding"}, Case{"Z===", "invalid padding"}, Case{"====", "invalid padding"},
          Case{"Zm9=", "non-zero trailing bits"}, Case{"Zm9vYmFy=Zg=", "invalid padding"}}) {
      auto r = codec.decode(c.text);
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// The fast codec writes the same text as the constant-time one and takes exactly what it takes:
// every length of random bytes up to a few groups, and every last group of two or three symbols.
TEST(Base64, PublicCodecAgreesWithTheConstantTimeOne) {
  for (std::size_t n = 0; n < 64; ++n) {
    Bytes b(n);
    if (n) randombytes_buf(b.data(), n);
    ASSERT_EQ(base64_encode_public(b), base64_encode(b)) << n;
  }
  // The 64 base64 symbols plus "=" and "-", so misplaced padding and a foreign character occur at
  // each varied position too.
  const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-";
  for (char a : symbols) {
    for (char b : symbols) {
      for (char c : symbols) {
        // Three texts per triple: a last group with one "=", one with two, and the first form
        // again after the full group "Zm9v", where offsets and padding are no longer at the start.
        for (const std::string& text : {std::string{'Q', 'Q', a, b, c, '='}.substr(2), std::string{a, b, '=', '='},
                                        std::string{'Z', 'm', '9', 'v', a, b, c, '='}}) {
          auto fast = base64_decode_public(text);
          auto slow = base64_decode(text);
          // ASSERT stops at the first disagreement; with 66 symbols in three places there are over
          // 860,000 comparisons, and a broken codec would flood the output.
          ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
          if (fast) {
            ASSERT_EQ(*fast, *slow) << text;
          } else {
            ASSERT_EQ(fast.error().message(), slow.error().message()) << text;
          }
        }
      }
    }
  }
}

}  // namespace
