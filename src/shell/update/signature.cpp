/*
 * Decodes Base64-wrapped minisign text and checks Ed25519 signatures over a message held in
 * memory. Both entry points take the same road: outer Base64 to bytes, bytes to lines, the inner
 * Base64 line to a binary record, and exact size checks before fixed offsets are read. The key
 * record that parsing yields is what verification compares ids with and checks both signatures
 * under. The trusted comment is handed back only after the message signature and then the
 * comment's own signature have passed.
 */
#include "shell/update/signature.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace shell::update {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> from_base64(std::string_view text) {
  // Calling this again after a successful start is harmless: libsodium then answers 1, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return std::nullopt;
  // Four characters give three bytes, and the extra 3 leave room for an incomplete last group: 56
  // characters reserve 45 bytes for a 42-byte key record.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot decode and still
  // reports success, so the end must be compared too. No characters are ignored, so even a
  // trailing newline makes the text invalid.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

// Splits a small text file into lines; "\r\n" endings are accepted, a final newline is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them.
  std::vector<std::string_view> lines;
  // The cap bounds the work on odd input and cannot turn a wrong file into a right one: callers
  // want exactly 2 or 4 lines, and 8 is neither.
  while (!text.empty() && lines.size() < 8) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The final space belongs to the prefix, because its length is what gets cut off to obtain the
// signed comment.
constexpr std::string_view kTrusted = "trusted comment: ";
// Files this small are all either format can hold; larger input is refused before decoding.
constexpr std::size_t kMaxFileText = 4096;

}  // namespace

base::Result<PublicKey> parse_public_key(std::string_view base64_file) {
  if (base64_file.empty()) return base::fail("no update key is configured");
  if (base64_file.size() > kMaxFileText) return base::fail("the update key is not a public key file");
  auto file = from_base64(base64_file);
  if (!file) return base::fail("the update key is not valid Base64");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return base::fail("the update key is not a public key file");
  }
  auto key_line = from_base64(lines[1]);
  // The record is 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in all. The size is
  // tested before the indexing and the copies below.
  if (!key_line || key_line->size() != 42 || (*key_line)[0] != 'E' || (*key_line)[1] != 'd') {
    return base::fail("the update key is not an Ed25519 public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), key_line->data() + 2, 8);
  std::memcpy(key.key.data(), key_line->data() + 10, 32);
  return key;
}

base::Result<std::string> verify(std::string_view message, std::string_view base64_signature, const PublicKey& key) {
  if (sodium_init() < 0) return base::fail("the signature library did not start");
  if (base64_signature.size() > kMaxFileText) return base::fail("the signature is not a signature file");
  auto file = from_base64(base64_signature);
  if (!file) return base::fail("the signature is not valid Base64");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return base::fail("the signature is not a signature file");
  }
  auto sig_line = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // A signature record is 2 + 8 + 64 = 74 bytes; the global signature is a bare 64 bytes.
  if (!sig_line || sig_line->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return base::fail("the signature is not a signature file");
  }
  const bool prehashed = (*sig_line)[0] == 'E' && (*sig_line)[1] == 'D';
  const bool plain = (*sig_line)[0] == 'E' && (*sig_line)[1] == 'd';
  if (!prehashed && !plain) return base::fail("the signature uses an unknown algorithm");
  // The id is only a label that gives a clearer error; the proof is the signature check below.
  if (std::memcmp(sig_line->data() + 2, key.key_id.data(), 8) != 0) {
    return base::fail("the archive was signed with a different key");
  }
  const std::uint8_t* sig = sig_line->data() + 10;

  int rc;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data());
  }
  if (rc != 0) return base::fail("the archive's signature does not match");

  // The trusted comment is signed together with the signature itself.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix or line ending, so a 20-byte comment makes 84 bytes.
  Bytes signed_part(sig, sig + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0) {
    return base::fail("the signature's trusted comment does not match");
  }
  // Copied, since the view points into the local decoded file.
  return std::string(comment);
}

}  // namespace shell::update
