// Device tokens, verifier digests and Base64 checks of the sync server.
//
// A device token is 32 random bytes written as 64 lower-case hex digits; the server keeps only
// the SHA-256 of its text. Verifiers are likewise kept only as digests. Digests are compared in
// constant time. All functions are thread-safe once `init` has succeeded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sync_server::secrets {

// Initialises libsodium; call once before anything else here.
base::Status init();

// A fresh device token (64 hex digits).
std::string new_token();

// True for text that has the form of a token this server hands out.
bool looks_like_token(std::string_view text);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string digest_hex(std::string_view bytes);

// Constant-time equality of two digests (false when the lengths differ).
bool same_digest(std::string_view a, std::string_view b);

// The decoded length of canonical padded standard Base64, or nullopt when the text is not that.
std::optional<std::size_t> base64_length(std::string_view text);

// Decodes canonical padded standard Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace sync_server::secrets
