#include "vault/key_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "build_config.h"
#include "vault/services.h"
#include "vault/vault.h"

namespace app_lib::vault {
namespace {

namespace fs = std::filesystem;
using qor_shared::crypto::SecretBytes;
using qor_shared::crypto::SecretKey;

constexpr const char* kTarget = "app_lib::vault";

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string service_name(const shell::AppHandle& app) { return app->identifier() + ".vault"; }

base::Result<std::shared_ptr<VaultServices>> services_of(const shell::AppHandle& app) {
  auto services = app ? app->state<VaultServices>() : nullptr;
  if (!services || !services->keychain) return base::fail("the vault is not set up in this application");
  return services;
}

bool has_metadata(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Holds an exclusive lock on a file of the data directory (released when dropped), so two
// processes of this application never create the vault key at the same time.
class FileLock {
 public:
  static base::Result<FileLock> acquire(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail("cannot open the vault key lock: " + os_error(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(fd);
        return base::fail("cannot lock the vault key: " + os_error(err));
      }
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Reads the whole key file; none when it does not exist. Only a regular file of this user that
// no one else may read or write is taken: a link is not followed (another user could point it
// at a key of their choosing), and a FIFO does not block the open.
base::Result<std::optional<SecretBytes>> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>();
    if (errno == ELOOP) return base::fail("the development key file is a symbolic link");
    return base::fail(os_error(errno));
  }
  struct stat info {};
  std::optional<std::string> refused;
  if (::fstat(fd, &info) != 0) {
    refused = os_error(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refused = "the development key file is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    refused = "the development key file belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    refused = "the development key file may be read or written by other users";
  }
  if (refused) {
    ::close(fd);
    return base::fail(*refused);
  }
  SecretBytes buffer(64);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      // Grow by copying into a larger wiped buffer; the old one wipes itself.
      SecretBytes bigger(buffer.size() * 2);
      std::copy(buffer.data(), buffer.data() + used, bigger.data());
      buffer = std::move(bigger);
    }
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(os_error(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  SecretBytes exact(std::span<const std::uint8_t>(buffer.data(), used));
  return std::optional<SecretBytes>(std::move(exact));
}

}  // namespace

namespace store {

base::Result<std::optional<SecretKey>> load(const shell::AppHandle& app) {
  auto services = services_of(app);
  if (!services) return base::fail(services.error());
  auto& keychain = *(*services)->keychain;
  auto stored = keychain.copy(service_name(app), kKeyAccount);
  if (stored) {
    auto key = SecretKey::from_bytes(stored->span());
    stored->wipe();
    if (!key) return base::fail(key.error());
    return std::optional<SecretKey>(std::move(*key));
  }
  if (stored.error().status != platform::kStatusItemNotFound) {
    return base::fail("Keychain read failed: " + stored.error().text());
  }

  // No item: move a development key file in, if there is one.
  auto from_file = dev_file::load(app);
  if (!from_file) return base::fail(from_file.error());
  if (!from_file->has_value()) return std::optional<SecretKey>();
  auto saved = save(app, **from_file);
  if (!saved) return base::fail(saved.error());
  if (!*saved) {
    // Another process stored a key first; that key is the vault key, the file stays.
    auto item = keychain.copy(service_name(app), kKeyAccount);
    if (!item) return base::fail("Keychain read failed: " + item.error().text());
    auto key = SecretKey::from_bytes(item->span());
    if (!key) return base::fail(key.error());
    return std::optional<SecretKey>(std::move(*key));
  }
  if (auto removed = dev_file::remove(app); !removed) return base::fail(removed.error());
  base::log::warn(kTarget, "[VAULT] Moved the development vault key into the Keychain");
  return from_file;
}

base::Result<bool> save(const shell::AppHandle& app, const SecretKey& key) {
  auto services = services_of(app);
  if (!services) return base::fail(services.error());
  auto added = (*services)->keychain->add(service_name(app), kKeyAccount, key.bytes());
  if (added) return true;
  if (added.error().status == platform::kStatusDuplicateItem) return false;
  return base::fail("Keychain write failed: " + added.error().text());
}

}  // namespace store

namespace dev_file {

base::Result<fs::path> path(const shell::AppHandle& app) {
  if (!app) return base::fail("no application");
  const fs::path dir = app->sql().data_dir();
  if (dir.empty()) return base::fail("the application data directory is unknown");
  fs::path current = dir / kDevKeyFile;
  fs::path old = dir / kOldDevKeyFile;
  if (has_metadata(current)) return current;
  if (has_metadata(old)) {
    std::error_code ec;
    fs::rename(old, current, ec);
    if (ec) return base::fail(ec.message());
  }
  return current;
}

base::Result<std::optional<SecretKey>> load(const shell::AppHandle& app) {
  auto p = path(app);
  if (!p) return base::fail(p.error());
  auto bytes = read_file(*p);
  if (!bytes) return base::fail(bytes.error().context("the development vault key was refused"));
  if (!bytes->has_value()) return std::optional<SecretKey>();
  auto key = SecretKey::from_bytes((*bytes)->span());
  if (!key) return base::fail(key.error());
  return std::optional<SecretKey>(std::move(*key));
}

base::Status remove(const shell::AppHandle& app) {
  auto p = path(app);
  if (!p) return base::fail(p.error());
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) return base::fail(os_error(errno));
  return {};
}

}  // namespace dev_file

base::Result<SecretKey> key(const shell::AppHandle& app) {
  auto services = services_of(app);
  if (!services) return base::fail(services.error());
  auto& cell = (*services)->key;
  if (const SecretKey* set = cell.get()) return set->copy();

  // One creator at a time, in this process and between processes; whoever comes second finds
  // the key in the cell or in the keyring.
  std::lock_guard creating((*services)->creation);
  if (const SecretKey* set = cell.get()) return set->copy();
  auto file_lock = FileLock::acquire(app->sql().data_dir() / kKeyLockFile);
  if (!file_lock) return base::fail(file_lock.error());

  auto loaded = store::load(app);
  if (!loaded) return base::fail(loaded.error());
  if (loaded->has_value()) return cell.offer(std::move(**loaded)).copy();

  SecretKey fresh = SecretKey::generate();
  auto saved = store::save(app, fresh);
  if (!saved) return base::fail(saved.error());  // `fresh` is wiped on return
  if (!*saved) {
    // Lost a race with a writer outside this lock: the stored key is the vault key.
    auto stored = store::load(app);
    if (!stored) return base::fail(stored.error());
    if (!stored->has_value()) return base::fail("Keychain read failed: the vault key vanished after it was stored");
    return cell.offer(std::move(**stored)).copy();
  }
  base::log::info(kTarget, "[VAULT] Created vault key");
  return cell.offer(std::move(fresh)).copy();
}

std::shared_ptr<VaultServices> system_services() {
  auto services = std::make_shared<VaultServices>();
  services->keychain = platform::make_secret_service_keychain();
  services->authenticator =
      platform::make_polkit_authenticator(std::string(build_config::kIdentifier) + ".unlock-vault");
  return services;
}

}  // namespace app_lib::vault
