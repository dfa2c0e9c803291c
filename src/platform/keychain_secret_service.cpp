// The keyring on the Secret Service (gnome-keyring, KWallet and others) through libsecret.
//
// An item is found by the attributes "service" and "account" under our schema. A search asks
// the service to unlock what it finds (the service may prompt); anything still locked after
// that is an error, and so is a locked collection when nothing was found, since a locked
// collection may hide the item: "no such item" is answered only when every collection is open.
#include <libsecret/secret.h>

#include <mutex>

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

KeychainError from_gerror(const GError* e, const char* what) {
  KeychainError out;
  std::string detail = e && e->message ? e->message : "";
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    out.status = kStatusInteractionNotAllowed;
    out.message = "the keyring is locked";
  } else if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) {
    out.status = kStatusUserCanceled;
    out.message = "the keyring prompt was dismissed";
  } else if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) && std::string(what) == "connect") {
    out.status = kStatusNotAvailable;
    out.message = "no keyring service is available: " + detail;
  } else {
    out.status = kStatusIo;
    out.message = std::string("the keyring failed to ") + what + (detail.empty() ? "" : ": " + detail);
  }
  return out;
}

KeychainError locked() { return {kStatusInteractionNotAllowed, "the keyring is locked"}; }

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
    collection.p =
        secret_collection_for_alias_sync(svc.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.e);
    if (err.e) return std::unexpected(from_gerror(err.e, "open the default collection"));
    if (!collection.p)
      return std::unexpected(KeychainError{kStatusNotAvailable, "the keyring has no default collection"});
    if (secret_collection_get_locked(collection.p)) {
      if (auto st = unlock(svc.p, collection.p); !st) return st;
      if (secret_collection_get_locked(collection.p)) return std::unexpected(locked());
    }
    ValuePtr value{secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                    "application/octet-stream")};
    Attributes attrs(service, account);
    std::string label = service + " (" + account + ")";
    ObjectPtr<SecretItem> item;
    // No replace flag: an existing item is never overwritten by an add.
    item.p = secret_item_create_sync(collection.p, schema(), attrs.table, label.c_str(), value.v,
                                     SECRET_ITEM_CREATE_NONE, nullptr, &err.e);
    if (err.e || !item.p) return std::unexpected(from_gerror(err.e, "store the item"));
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
      if (!secret_item_load_secret_sync(item, nullptr, &err.e))
        return std::unexpected(from_gerror(err.e, "read the item"));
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
      if (!secret_item_set_secret_sync(static_cast<SecretItem*>(l->data), value.v, nullptr, &err.e)) {
        return std::unexpected(from_gerror(err.e, "update the item"));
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
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err.e)) {
        return std::unexpected(from_gerror(err.e, "delete the item"));
      }
    }
    return {};
  }

 private:
  // Connects and finds the unlocked items for service and account (none: an empty list, which
  // is only answered when no collection is locked).
  KeychainResult<void> search(const std::string& service, const std::string& account, ObjectPtr<SecretService>& svc,
                              ItemList& items) {
    ErrorPtr err;
    svc.p = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        &err.e);
    if (err.e || !svc.p) return std::unexpected(from_gerror(err.e, "connect"));
    Attributes attrs(service, account);
    items.list = secret_service_search_sync(
        svc.p, schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err.e);
    if (err.e) return std::unexpected(from_gerror(err.e, "search"));
    for (GList* l = items.list; l; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return std::unexpected(locked());
    }
    if (items.list) return {};
    if (!secret_service_load_collections_sync(svc.p, nullptr, &err.e)) {
      return std::unexpected(from_gerror(err.e, "list the collections"));
    }
    GList* collections = secret_service_get_collections(svc.p);
    bool any_locked = false;
    for (GList* l = collections; l; l = l->next) {
      any_locked = any_locked || secret_collection_get_locked(static_cast<SecretCollection*>(l->data));
    }
    g_list_free_full(collections, g_object_unref);
    if (any_locked) return std::unexpected(locked());
    return {};
  }

  KeychainResult<void> unlock(SecretService* svc, SecretCollection* collection) {
    ErrorPtr err;
    GList objects{collection, nullptr, nullptr};
    secret_service_unlock_sync(svc, &objects, nullptr, nullptr, &err.e);
    if (err.e) return std::unexpected(from_gerror(err.e, "unlock"));
    return {};
  }

  // libsecret's proxies are shared per process; one call at a time keeps prompts in order.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Keychain> make_secret_service_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace platform
