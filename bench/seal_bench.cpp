// Sealing and opening 10,000 records of 1 KiB: our envelope (and the vault's Base64 text form)
// against calling libsodium directly on the same data. Prints each time and the ratio; the
// goal is a ratio within 1.2.
//
//   ninja -C build seal_bench && build/seal_bench
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/uuid.h"
#include "bench/bench_size.h"
#include "crypto.h"
#include "vault.h"

namespace {

using qor_shared::crypto::Bytes;
using qor_shared::crypto::SecretKey;
using Clock = std::chrono::steady_clock;

// Both sides of each comparison loop over this same count, so their total times can be divided
// directly.
const int kRecords = bench::sized(10000);
constexpr std::size_t kRecordSize = 1024;
constexpr int kRounds = 5;

// Times `run` as a whole, kRounds times, and keeps the fastest round, since interruptions from
// other work can only make a round slower. The huge starting value makes the first round always
// replace it.
template <class F>
double best_ms(F&& run) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// A ratio above 1 means our code is slower: 12 ms against 10 ms prints 1.200. It is only printed
// and does not affect the exit code.
void report(const char* what, double ours, double direct) {
  std::printf("%-34s ours %8.2f ms   libsodium %8.2f ms   ratio %.3f\n", what, ours, direct, ours / direct);
}

}  // namespace

int main() {
  // Must come before any key or random bytes are made. A repeated call returns 1, so only a
  // negative result is a failure.
  if (sodium_init() < 0) return 1;
  auto key = SecretKey::generate();
  std::vector<Bytes> records(kRecords, Bytes(kRecordSize));
  std::vector<std::string> ids(kRecords), texts(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    randombytes_buf(records[i].data(), kRecordSize);
    ids[i] = base::uuid::v7();
    texts[i].assign(kRecordSize, static_cast<char>('a' + i % 26));
  }
  // Built once, outside the timed loops, and shared by all records on both sides, so the first
  // comparison leaves out the cost of making it.
  const std::string aad = qor_shared::crypto::record_aad("block", ids[0], ids[0], false);
  auto aad_bytes = qor_shared::crypto::as_bytes(aad);

  // Envelope bytes: seal + open of every record.
  std::size_t sink = 0;
  double ours = best_ms([&] {
    for (const auto& r : records) {
      auto env = qor_shared::crypto::seal(key, r, aad_bytes);
      auto plain = qor_shared::crypto::open(key, *env, aad_bytes);
      sink += plain->size();
    }
  });
  double direct = best_ms([&] {
    for (const auto& r : records) {
      // 41 extra bytes: 1 leading byte, a 24-byte nonce and the 16-byte tag. The ciphertext starts
      // at offset 25, so a 1024-byte record gives 1065 bytes.
      Bytes env(r.size() + 41);
      env[0] = 1;
      randombytes_buf(env.data() + 1, 24);
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + 25, &n, r.data(), r.size(), aad_bytes.data(),
                                                 aad_bytes.size(), nullptr, env.data() + 1, key.data());
      Bytes plain(r.size());
      unsigned long long m = 0;
      // Returns 0 only if the tag matches the ciphertext, nonce and associated data, so `sink`
      // counts only bytes that really opened.
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &m, nullptr, env.data() + 25, env.size() - 25,
                                                     aad_bytes.data(), aad_bytes.size(), env.data() + 1,
                                                     key.data()) == 0) {
        sink += m;
      }
    }
  });
  report("envelope seal+open, 1 KiB", ours, direct);

  // The vault's stored form: sealed text in Base64 under the item's id.
  double ours_text = best_ms([&] {
    for (int i = 0; i < kRecords; ++i) {
      auto sealed = qor_shared::vault::seal_content(key, ids[i], texts[i]);
      auto text = qor_shared::vault::open_content(key, ids[i], *sealed);
      sink += text->size();
    }
  });
  double direct_text = best_ms([&] {
    for (int i = 0; i < kRecords; ++i) {
      // Depends on the item's id, so unlike `aad` above it is built per record inside the timing.
      // The zero byte is pushed separately because constructing from a literal stops at the first
      // zero.
      std::string ad = "morvik.vault.v1";
      ad.push_back('\0');
      ad += ids[i];
      Bytes env(texts[i].size() + 41);
      env[0] = 1;
      randombytes_buf(env.data() + 1, 24);
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(
          env.data() + 25, &n, reinterpret_cast<const unsigned char*>(texts[i].data()), texts[i].size(),
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, env.data() + 1, key.data());
      // The encoded length includes a terminating zero: 1065 bytes become 1420 characters, so the
      // string holds 1421. That is why decoding below passes `size() - 1`.
      std::string b64(sodium_base64_encoded_len(env.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(b64.data(), b64.size(), env.data(), env.size(), sodium_base64_VARIANT_ORIGINAL);
      Bytes back(env.size());
      std::size_t len = 0;
      sodium_base642bin(back.data(), back.size(), b64.data(), b64.size() - 1, nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL);
      // `len` is the decoded envelope size; taking off the 41 bytes of overhead leaves the text,
      // 1065 - 41 = 1024.
      std::string plain(len - 41, '\0');
      unsigned long long m = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(
              reinterpret_cast<unsigned char*>(plain.data()), &m, nullptr, back.data() + 25, len - 25,
              reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), back.data() + 1, key.data()) == 0) {
        sink += m;
      }
    }
  });
  report("vault text seal+open, 1 KiB", ours_text, direct_text);
  // Printing the total uses every result, so the compiler can't drop the work. It sums all rounds
  // of all four loops, not one pass.
  std::printf("(%zu bytes processed)\n", sink);
  return 0;
}
