#include "platform/KeychainSecretStore.hpp"

#include "platform/KeychainError.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace dovra {
namespace {

using Kind = KeychainError::Kind;

// Every item of ours carries this schema name too, so a query never matches items that other
// programs made with the same attribute names.
const SecretSchema& schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.ostrel.voice.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[2].name = "accessGroup";
        s.attributes[2].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return value;
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The items a search returned, released together.
class ItemList {
public:
    explicit ItemList(GList* items) : items_(items) {}
    ~ItemList() { g_list_free_full(items_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    bool empty() const { return items_ == nullptr; }
    template <class Visit>
    void forEach(Visit visit) const {
        for (GList* node = items_; node != nullptr; node = node->next) {
            visit(static_cast<SecretItem*>(node->data));
        }
    }
    SecretItem* first() const { return static_cast<SecretItem*>(items_->data); }

private:
    GList* items_;
};

Kind kindOfRemote(const GError& error) {
    gchar* remote = g_dbus_error_get_remote_error(&error);
    std::string name = remote != nullptr ? remote : "";
    g_free(remote);
    if (name.find("IsLocked") != std::string::npos) return Kind::locked;
    if (name.find("AccessDenied") != std::string::npos ||
        name.find("NotAuthorized") != std::string::npos) {
        return Kind::accessDenied;
    }
    return Kind::failure;
}

Kind kindOf(const GError& error) {
    if (error.domain == SECRET_ERROR) {
        return error.code == SECRET_ERROR_IS_LOCKED ? Kind::locked : Kind::failure;
    }
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return Kind::accessDenied;
            // Nobody owns the name and nothing can start it, or the bus or provider went away.
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_NETWORK:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return Kind::serviceUnavailable;
            default:
                return Kind::failure;
        }
    }
    if (error.domain == G_IO_ERROR) {
        if (error.code == G_IO_ERROR_DBUS_ERROR) return kindOfRemote(error);
        if (error.code == G_IO_ERROR_PERMISSION_DENIED) return Kind::accessDenied;
        if (error.code == G_IO_ERROR_CANCELLED) return Kind::failure;
        // No bus address, a refused or closed connection, a timeout: the bus is out of reach.
        return Kind::serviceUnavailable;
    }
    if (error.domain == G_SPAWN_ERROR) return Kind::serviceUnavailable;  // bus autolaunch failed
    return Kind::failure;
}

[[noreturn]] void throwFrom(GError* raw) {
    ErrorPtr error(raw);
    if (!error) throw KeychainError(Kind::failure, "the secret service reported no reason");
    throw KeychainError(kindOf(*error), error->message != nullptr ? error->message : "");
}

// Names that are not UTF-8 cannot travel over D-Bus; refuse them rather than let the bus
// library abort.
void requireText(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        throw KeychainError(Kind::failure, "a secret name is not valid UTF-8");
    }
}

TablePtr attributeTable(const std::map<std::string, std::string>& query) {
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto& [name, value] : query) {
        requireText(value);
        g_hash_table_insert(table.get(), g_strdup(name.c_str()), g_strdup(value.c_str()));
    }
    return table;
}

// The process-wide connection to the provider, with a session for moving secrets.
ServicePtr connect() {
    GError* error = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (error != nullptr || !service) throwFrom(error);
    return service;
}

// Every matching item, locked ones included, after asking the provider to unlock them. An
// item that stays locked is an error: the simple lookup calls of the library quietly skip
// locked items, which would read as "absent".
std::unique_ptr<ItemList> searchUnlocked(SecretService* service, GHashTable* attributes,
                                         bool loadSecrets) {
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* error = nullptr;
    auto items = std::make_unique<ItemList>(
        secret_service_search_sync(service, &schema(), attributes, flags, nullptr, &error));
    if (error != nullptr) throwFrom(error);
    items->forEach([](SecretItem* item) {
        if (secret_item_get_locked(item)) {
            throw KeychainError(Kind::locked, "a matching item stays locked");
        }
    });
    return items;
}

// Some providers hide the items of a locked collection from searches, so finding nothing while
// the default collection is locked proves nothing. Asks to unlock it; true when it was locked
// and now is not (search again), false when it was not locked; throws when it stays locked.
bool unlockedDefaultCollection(SecretService* service) {
    GError* error = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) throwFrom(error);
    if (!collection || !secret_collection_get_locked(collection.get())) return false;

    GList* objects = g_list_append(nullptr, collection.get());
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
    g_list_free(objects);
    const bool nowUnlocked = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error != nullptr) throwFrom(error);
    if (!nowUnlocked) throw KeychainError(Kind::locked, "the default collection stays locked");
    return true;
}

// The matching items; nothing found counts only when the default collection is open.
std::unique_ptr<ItemList> findItems(SecretService* service, GHashTable* attributes,
                                    bool loadSecrets) {
    std::unique_ptr<ItemList> items = searchUnlocked(service, attributes, loadSecrets);
    if (items->empty() && unlockedDefaultCollection(service)) {
        items = searchUnlocked(service, attributes, loadSecrets);
    }
    return items;
}

bool isGone(const GError& error) {
    return (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_NO_SUCH_OBJECT) ||
           (error.domain == G_DBUS_ERROR && (error.code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
                                             error.code == G_DBUS_ERROR_UNKNOWN_METHOD));
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service,
                                         std::optional<std::string> accessGroup)
    : service_(std::move(service)), accessGroup_(std::move(accessGroup)) {}

std::map<std::string, std::string> KeychainSecretStore::baseQuery(const std::string& key) const {
    // The group is always matched, empty when there is none: an attribute left out of a query
    // matches any value, which would let an ungrouped store see every group's items.
    return {{"service", service_}, {"account", key}, {"accessGroup", accessGroup_.value_or("")}};
}

std::optional<Bytes> KeychainSecretStore::read(const std::string& key) {
    TablePtr attributes = attributeTable(baseQuery(key));
    ServicePtr service = connect();
    std::unique_ptr<ItemList> items = findItems(service.get(), attributes.get(), true);
    if (items->empty()) return std::nullopt;

    SecretItem* item = items->first();
    ValuePtr secret(secret_item_get_secret(item));
    if (!secret) {
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error) || error != nullptr) {
            throwFrom(error);
        }
        secret.reset(secret_item_get_secret(item));
    }
    // An unlocked item whose secret cannot be had is a failure, never an absent value.
    if (!secret) throw KeychainError(Kind::failure, "the item's secret could not be loaded");
    gsize length = 0;
    const gchar* data = secret_value_get(secret.get(), &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return Bytes(bytes, bytes + length);
}

void KeychainSecretStore::write(const Bytes& value, const std::string& key) {
    TablePtr attributes = attributeTable(baseQuery(key));
    static const char empty[] = "";
    ValuePtr secret(
        secret_value_new(value.empty() ? empty : reinterpret_cast<const gchar*>(value.data()),
                         static_cast<gssize>(value.size()), "application/octet-stream"));
    ServicePtr service = connect();

    std::unique_ptr<ItemList> items = searchUnlocked(service.get(), attributes.get(), false);
    if (!items->empty()) {
        items->forEach([&](SecretItem* item) {
            GError* error = nullptr;
            if (!secret_item_set_secret_sync(item, secret.get(), nullptr, &error) ||
                error != nullptr) {
                throwFrom(error);
            }
        });
        return;
    }
    std::string label = service_ + ": " + key;
    GError* error = nullptr;
    // Creating with "replace" keeps one item even if another writer got there in between.
    if (!secret_service_store_sync(service.get(), &schema(), attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                   &error) ||
        error != nullptr) {
        throwFrom(error);
    }
}

void KeychainSecretStore::remove(const std::string& key) {
    TablePtr attributes = attributeTable(baseQuery(key));
    ServicePtr service = connect();
    std::unique_ptr<ItemList> items = findItems(service.get(), attributes.get(), false);
    items->forEach([](SecretItem* item) {
        GError* error = nullptr;
        if (secret_item_delete_sync(item, nullptr, &error) && error == nullptr) return;
        ErrorPtr owned(error);
        if (owned && isGone(*owned)) return;  // another caller removed it meanwhile
        throwFrom(owned.release());
    });
}

}  // namespace dovra
