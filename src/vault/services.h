// What the vault of one application needs from the platform, held as managed state: the
// keyring that keeps the vault key, the authenticator that guards unlocking, and the key
// cell (`KEY`, set once, never cleared while the application runs). The desktop assembly
// registers the system's keyring and polkit; test hosts register their own in its place.
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "platform/authenticator.h"
#include "platform/keychain.h"
#include "secret_key.h"

namespace app_lib::vault {

// A set-once cell for the vault key. Reading a set cell takes no lock. The key lives in
// libsodium's guarded memory: locked in RAM (never swapped), left out of core dumps, with
// inaccessible pages around it; it is wiped and freed with the cell.
class KeyCell {
 public:
  KeyCell() = default;
  KeyCell(const KeyCell&) = delete;
  KeyCell& operator=(const KeyCell&) = delete;
  ~KeyCell() {
    if (auto* key = key_.load()) {
      key->~SecretKey();
      if (guarded_)
        sodium_free(key);
      else
        ::operator delete(key);
    }
  }

  const qor_shared::crypto::SecretKey* get() const { return key_.load(std::memory_order_acquire); }

  // Keeps `key` unless a key is set already (then `key` is wiped with its drop); answers the
  // key in the cell.
  const qor_shared::crypto::SecretKey& offer(qor_shared::crypto::SecretKey key) {
    std::lock_guard lock(mutex_);
    if (auto* set = key_.load(std::memory_order_relaxed)) return *set;
    // sodium_init is idempotent; guarded memory needs it (hosts other than app::main too).
    void* place = sodium_init() < 0 ? nullptr : sodium_malloc(sizeof(qor_shared::crypto::SecretKey));
    guarded_ = place != nullptr;
    // Without guarded memory (an exhausted lock limit) the key still works from the heap.
    if (!guarded_) place = ::operator new(sizeof(qor_shared::crypto::SecretKey));
    auto* stored = new (place) qor_shared::crypto::SecretKey(std::move(key));
    key_.store(stored, std::memory_order_release);
    return *stored;
  }

 private:
  std::mutex mutex_;
  bool guarded_ = false;
  std::atomic<qor_shared::crypto::SecretKey*> key_{nullptr};
};

struct VaultServices {
  std::shared_ptr<platform::Keychain> keychain;
  std::shared_ptr<platform::Authenticator> authenticator;
  KeyCell key;
  // Held around load-or-create of the vault key within this application (a file lock in the
  // data directory serialises it between processes).
  std::mutex creation;
};

// The Secret Service keyring and polkit with the vault's action of this build.
std::shared_ptr<VaultServices> system_services();

}  // namespace app_lib::vault
