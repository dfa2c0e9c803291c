// The keyring on the Secret Service (gnome-keyring, KWallet and others) through libsecret.
//
// An item is found by the attributes "service" and "account" under our schema. A search asks
// the service to unlock what it finds (the service may prompt); anything still locked after
// that is an error, and so is a locked collection when nothing was found, since a locked
// collection may hide the item: "no such item" is answered only when every collection is open.
//
// Every call is bounded: a keyring that D-Bus starts and that never comes up would otherwise
// hold each call for the bus's 25 seconds. Only the wait for an unlock prompt, which a person
// answers, is given longer.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/keychain.h"

namespace platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "io.morvik.GenericPassword";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Owners for the GLib values used here.
struct ErrorPtr {
  GError* e = nullptr;
  ~ErrorPtr() {
    if (e) g_error_free(e);
  }
};
template <class T>
struct ObjectPtr {
  T* p = nullptr;
  ~ObjectPtr() {
    if (p) g_object_unref(p);
  }
};
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};
struct ValuePtr {
  SecretValue* v = nullptr;
  ~ValuePtr() {
    if (v) secret_value_unref(v);
  }
};

constexpr const char* kTarget = "platform::keychain";
constexpr std::chrono::seconds kCallLimit{5};
constexpr std::chrono::seconds kPromptLimit{120};

// Cancels the calls given its cancellable once its time is up.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      expired_ = true;
      g_cancellable_cancel(cancellable_);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// What the user reads after "Keychain … failed: ", where they turned on the vault or sync.
constexpr const char* kNoKeyring =
    "the desktop's keyring is not running or did not answer. Start your desktop's keyring (such as GNOME "
    "Keyring or KWallet) and try again.";
constexpr const char* kLockedKeyring =
    "the desktop's keyring is locked. Unlock your desktop's keyring (signing in to the desktop again, or in its "
    "keyring app) and try again.";

KeychainError not_available(const std::string& detail) {
  base::log::warn(kTarget, "no keyring answered: " + detail);
  return {kStatusNotAvailable, kNoKeyring};
}

KeychainError from_gerror(const GError* e, const char* what, Deadline& deadline) {
  KeychainError out;
  std::string detail = e && e->message ? e->message : "";
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    out.status = kStatusInteractionNotAllowed;
    out.message = kLockedKeyring;
  } else if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED && deadline.expired()) {
    return not_available(std::string("no answer within the time allowed to ") + what);
  } else if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) {
    out.status = kStatusUserCanceled;
    out.message = std::string("its prompt was dismissed, so ") + kLockedKeyring;
  } else if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) && std::string(what) == "connect") {
    return not_available(detail);
  } else {
    out.status = kStatusIo;
    out.message = std::string("the keyring failed to ") + what + (detail.empty() ? "" : ": " + detail);
  }
  return out;
}

KeychainError locked() { return {kStatusInteractionNotAllowed, kLockedKeyring}; }

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainResult<void> add(const std::string& service, const std::string& account,
                           std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    ObjectPtr<SecretService> svc;
    ItemList items;
    if (auto found = search(service, account, svc, items); !found) return std::unexpected(found.error());
    if (items.list) return std::unexpected(KeychainError{kStatusDuplicateItem, "the item already exists"});

    ErrorPtr err;
    ObjectPtr<SecretCollection> collection;
    Deadline open(kCallLimit);
    collection.p =
        secret_collection_for_alias_sync(svc.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, open.get(), &err.e);
    if (err.e) return std::unexpected(from_gerror(err.e, "open the default collection", open));
    if (!collection.p)
      return std::unexpected(KeychainError{kStatusNotAvailable, "the keyring has no default collection"});
    if (secret_collection_get_locked(collection.p)) {
      GList objects{collection.p, nullptr, nullptr};
      if (auto st = unlock(svc.p, &objects); !st) return st;
      if (secret_collection_get_locked(collection.p)) return std::unexpected(locked());
    }
    ValuePtr value{secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                    "application/octet-stream")};
    Attributes attrs(service, account);
    std::string label = service + " (" + account + ")";
    ObjectPtr<SecretItem> item;
    // No replace flag: an existing item is never overwritten by an add.
    Deadline store(kCallLimit);
    item.p = secret_item_create_sync(collection.p, schema(), attrs.table, label.c_str(), value.v,
                                     SECRET_ITEM_CREATE_NONE, store.get(), &err.e);
    if (err.e || !item.p) return std::unexpected(from_gerror(err.e, "store the item", store));
    return {};
  }

  KeychainResult<qor_shared::crypto::SecretBytes> copy(const std::string& service,
                                                       const std::string& account) override {
    std::lock_guard lock(mutex_);
    ObjectPtr<SecretService> svc;
    ItemList items;
    if (auto found = search(service, account, svc, items); !found) return std::unexpected(found.error());
    if (!items.list) return std::unexpected(KeychainError{kStatusItemNotFound, "the item could not be found"});
    auto* item = static_cast<SecretItem*>(items.list->data);
    ValuePtr value{secret_item_get_secret(item)};
    if (!value.v) {
      ErrorPtr err;
      Deadline read(kCallLimit);
      if (!secret_item_load_secret_sync(item, read.get(), &err.e))
        return std::unexpected(from_gerror(err.e, "read the item", read));
      value.v = secret_item_get_secret(item);
    }
    if (!value.v) return std::unexpected(KeychainError{kStatusParam, "the item holds no data"});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.v, &length);
    return qor_shared::crypto::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
  }

  KeychainResult<void> update(const std::string& service, const std::string& account,
                              std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    ObjectPtr<SecretService> svc;
    ItemList items;
    if (auto found = search(service, account, svc, items); !found) return std::unexpected(found.error());
    if (!items.list) return std::unexpected(KeychainError{kStatusItemNotFound, "the item could not be found"});
    ValuePtr value{secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                    "application/octet-stream")};
    for (GList* l = items.list; l; l = l->next) {
      ErrorPtr err;
      Deadline write(kCallLimit);
      if (!secret_item_set_secret_sync(static_cast<SecretItem*>(l->data), value.v, write.get(), &err.e)) {
        return std::unexpected(from_gerror(err.e, "update the item", write));
      }
    }
    return {};
  }

  KeychainResult<void> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    ObjectPtr<SecretService> svc;
    ItemList items;
    if (auto found = search(service, account, svc, items); !found) return std::unexpected(found.error());
    if (!items.list) return std::unexpected(KeychainError{kStatusItemNotFound, "the item could not be found"});
    for (GList* l = items.list; l; l = l->next) {
      ErrorPtr err;
      Deadline remove(kCallLimit);
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), remove.get(), &err.e)) {
        return std::unexpected(from_gerror(err.e, "delete the item", remove));
      }
    }
    return {};
  }

 private:
  // Connects and finds the items for service and account (none: an empty list, which is only
  // answered when no collection is locked). What is locked is unlocked first: the service may
  // prompt for it.
  KeychainResult<void> search(const std::string& service, const std::string& account, ObjectPtr<SecretService>& svc,
                              ItemList& items) {
    ErrorPtr err;
    {
      Deadline connect(kCallLimit);
      svc.p = secret_service_get_sync(
          static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), connect.get(),
          &err.e);
      if (err.e || !svc.p) return std::unexpected(from_gerror(err.e, "connect", connect));
    }
    auto found = find(service, account, svc.p, items);
    if (!found || !*found) return found ? KeychainResult<void>{} : std::unexpected(found.error());
    GList* collections = secret_service_get_collections(svc.p);
    auto unlocked = unlock(svc.p, collections);
    g_list_free_full(collections, g_object_unref);
    if (!unlocked) return unlocked;
    g_list_free_full(items.list, g_object_unref);
    items.list = nullptr;
    found = find(service, account, svc.p, items);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::unexpected(locked());
    return {};
  }

  // The items for service and account; true when something that may hold them is locked.
  KeychainResult<bool> find(const std::string& service, const std::string& account, SecretService* svc,
                            ItemList& items) {
    ErrorPtr err;
    Attributes attrs(service, account);
    Deadline search(kCallLimit);
    items.list = secret_service_search_sync(
        svc, schema(), attrs.table, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        search.get(), &err.e);
    if (err.e) return std::unexpected(from_gerror(err.e, "search", search));
    for (GList* l = items.list; l; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return true;
    }
    if (items.list) return false;
    if (!secret_service_load_collections_sync(svc, search.get(), &err.e)) {
      return std::unexpected(from_gerror(err.e, "list the collections", search));
    }
    GList* collections = secret_service_get_collections(svc);
    bool any_locked = false;
    for (GList* l = collections; l; l = l->next) {
      any_locked = any_locked || secret_collection_get_locked(static_cast<SecretCollection*>(l->data));
    }
    g_list_free_full(collections, g_object_unref);
    return any_locked;
  }

  // Unlocks the locked ones of `objects` (collections): the service prompts the user, who is
  // given time to answer.
  KeychainResult<void> unlock(SecretService* svc, GList* objects) {
    GList* wanted = nullptr;
    for (GList* l = objects; l; l = l->next) {
      if (secret_collection_get_locked(static_cast<SecretCollection*>(l->data)))
        wanted = g_list_prepend(wanted, l->data);
    }
    if (!wanted) return {};
    ErrorPtr err;
    Deadline prompt(kPromptLimit);
    secret_service_unlock_sync(svc, wanted, prompt.get(), nullptr, &err.e);
    g_list_free(wanted);
    // Unanswered in time, the keyring stays locked.
    if (err.e) return std::unexpected(prompt.expired() ? locked() : from_gerror(err.e, "unlock", prompt));
    return {};
  }

  // libsecret's proxies are shared per process; one call at a time keeps prompts in order.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace platform
