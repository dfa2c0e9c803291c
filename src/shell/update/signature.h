// Checking update archives against the release key: minisign public keys and signature files,
// Ed25519 through libsodium.
//
// A public key setting is the standard Base64 of a two-line public-key file (an untrusted
// comment, then the key line). A signature is the standard Base64 of a four-line signature file:
// untrusted comment, signature line, "trusted comment: ...", global signature line. Both the
// plain ("Ed") and the pre-hashed ("ED", BLAKE2b-512 of the file) forms are accepted; the global
// signature always covers the signature and the trusted comment, so that comment can be relied
// on. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the `pubkey` setting.
base::Result<PublicKey> parse_public_key(std::string_view base64_file);

// Verifies `message` against the Base64 signature file `base64_signature` under `key`.
// Answers the trusted comment (without its "trusted comment: " prefix).
base::Result<std::string> verify(std::string_view message, std::string_view base64_signature, const PublicKey& key);

}  // namespace shell::update
