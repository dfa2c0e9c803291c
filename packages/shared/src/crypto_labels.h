// The domain-separation labels of the cryptography: fixed byte strings that keep each use of
// a key or a derivation apart. They enter every sealed record, wrapped key, pairing payload,
// derived key and code checksum, so every device of one sync account must use exactly these
// bytes: never change one. Each is plain ASCII of a fixed length; all differ. Constants only.
#pragma once

#include <string_view>

namespace qor_shared::crypto::labels {

// First piece of a sync record's associated data.
inline constexpr std::string_view kRecord = "morvik.record.v1";
// The whole associated data of a wrapped key.
inline constexpr std::string_view kKeyWrap = "morvik.account-key-wrap.v1";
// First piece of the pairing payload's associated data.
inline constexpr std::string_view kPairingPayload = "morvik.pairing-payload.v1";
// HKDF salt of both recovery-code derivations, and their infos.
inline constexpr std::string_view kRecoverySalt = "morvik.recovery.v1";
inline constexpr std::string_view kRecoveryKeyInfo = "morvik.recovery.kek";
inline constexpr std::string_view kRecoveryVerifierInfo = "morvik.recovery.verifier";
// HKDF salt of the three pairing-code derivations, and their infos.
inline constexpr std::string_view kPairingSalt = "morvik.pairing.v1";
inline constexpr std::string_view kPairingIdInfo = "morvik.pairing.id";
inline constexpr std::string_view kPairingKeyInfo = "morvik.pairing.kek";
inline constexpr std::string_view kPairingVerifierInfo = "morvik.pairing.verifier";
// Prefix of the hash input of the code checksum.
inline constexpr std::string_view kCodeChecksum = "morvik.code-checksum.v1";
// Prefix of the associated data of locked content on this device (never leaves it): fifteen
// ASCII bytes and a NUL, so the item id that follows is set off by a NUL byte.
inline constexpr std::string_view kVault{"morvik.vault.v1\0", 16};
// Prefix of the associated data of an inline block parked on this device until its parent
// arrives (never leaves it); a NUL sets off the record id and version that follow.
inline constexpr std::string_view kDeferred{"morvik.deferred.v1\0", 19};

static_assert(kRecord.size() == 16);
static_assert(kKeyWrap.size() == 26);
static_assert(kPairingPayload.size() == 25);
static_assert(kRecoverySalt.size() == 18);
static_assert(kRecoveryKeyInfo.size() == 19);
static_assert(kRecoveryVerifierInfo.size() == 24);
static_assert(kPairingSalt.size() == 17);
static_assert(kPairingIdInfo.size() == 17);
static_assert(kPairingKeyInfo.size() == 18);
static_assert(kPairingVerifierInfo.size() == 23);
static_assert(kCodeChecksum.size() == 23);
static_assert(kVault.size() == 16 && kVault.back() == '\0');
static_assert(kDeferred.size() == 19 && kDeferred.back() == '\0');

}  // namespace qor_shared::crypto::labels
