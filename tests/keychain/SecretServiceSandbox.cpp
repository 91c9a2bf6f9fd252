/*
 * Runs a private D-Bus session bus and, on request, a gnome-keyring daemon on it, then speaks to
 * that daemon through libsecret. Construction starts the bus, then the daemon, and blocks until
 * the Secret Service name has an owner; stopAll drops the client connection, then the daemon, then
 * the bus. The locking and counting helpers reach the provider without going through the store
 * under test. GLib errors become std::runtime_error.
 */
#include "tests/keychain/SecretServiceSandbox.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <stdexcept>
#include <vector>

namespace dovra::test {
namespace {

// Takes ownership of error, which may be null. The text is copied into message first, since
// freeing the error frees its string too.
[[noreturn]] void failWith(GError* error, const std::string& what) {
    std::string message = what + ": " + (error != nullptr ? error->message : "no reason");
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(message);
}

// The caller owns the returned reference and must unref it.
SecretService* connectedService() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) failWith(error, "cannot reach the test keyring");
    return service;
}

}  // namespace

SecretServiceSandbox::SecretServiceSandbox(Provider provider) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // exports DBUS_SESSION_BUS_ADDRESS to this process
    if (provider == Provider::none) return;
    try {
        startKeyring();
        waitForProvider();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the bus and any
        // daemon must be stopped here.
        stopAll();
        throw;
    }
}

SecretServiceSandbox::~SecretServiceSandbox() { stopAll(); }

void SecretServiceSandbox::startKeyring() {
    for (const char* folder : {"data", "config", "runtime"}) {
        std::filesystem::create_directory(home_ / folder);
        // Sets mode 0700 whatever the umask; a runtime directory is expected to belong to its user
        // alone.
        std::filesystem::permissions(home_ / folder, std::filesystem::perms::owner_all);
    }
    // gnome-keyring reads the login password from its standard input; a redirect from a
    // file keeps the daemon itself as our child.
    ScratchFolder::write(home_ / "password", "pw");
    const std::string address = g_test_dbus_get_bus_address(bus_);
    // env and then sh each replace themselves by exec, so the process that was started becomes the
    // daemon. The argument after the script arrives as $0, which keeps the password path out of
    // the script text and lets it contain spaces.
    keyring_ = std::make_unique<ChildProcess>(
        "/usr/bin/env",
        std::vector<std::string>{
            "HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + address, "/bin/sh", "-c",
            "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
            (home_ / "password").string()});
}

void SecretServiceSandbox::stopAll() {
    // Drop every reference this process holds to the bus first: the bus helper waits for the
    // shared connection to go away, so the next test's connection is a new one.
    secret_service_disconnect();
    // Null when no provider was asked for, or when startKeyring threw before creating the child.
    if (keyring_) keyring_->stop();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
}

void SecretServiceSandbox::waitForProvider() {
    // GLib delivers the name watch's callbacks to the context that is the thread default when the
    // watch is made. A private one lets the loop below run them without a main loop elsewhere.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        failWith(error, "cannot connect to the test bus");
    }

    struct State {
        bool appeared = false;
        bool timedOut = false;
    } state;
    // The appeared callback also fires when the name already has an owner, so a daemon that was
    // quicker than this call is not missed.
    guint watch = g_bus_watch_name_on_connection(
        connection, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            static_cast<State*>(data)->appeared = true;
        },
        nullptr, &state, nullptr);
    // The loop blocks in each iteration, so this timer is what wakes it if the daemon never shows
    // up.
    GSource* limit = g_timeout_source_new_seconds(60);
    g_source_set_callback(
        limit,
        [](gpointer data) -> gboolean {
            static_cast<State*>(data)->timedOut = true;
            return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(limit, context);
    while (!state.appeared && !state.timedOut) g_main_context_iteration(context, TRUE);

    // Both callbacks point at state on this stack frame, so the timer and the watch must go before
    // the function returns.
    g_source_destroy(limit);
    g_source_unref(limit);
    g_bus_unwatch_name(watch);
    g_object_unref(connection);
    // Dispatches what the unwatch left queued, without blocking, before the context is released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!state.appeared) throw std::runtime_error("gnome-keyring-daemon did not appear on the bus");
}

void SecretServiceSandbox::lockDefaultCollection() {
    SecretService* service = connectedService();
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) failWith(error, "no default collection");
    // The list only borrows collection: g_list_free drops the cells, and the collection has its
    // own unref. The locked list owns its references, hence the full free.
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    secret_service_lock_sync(service, objects, nullptr, &locked, &error);
    // A call can end without an error and still lock nothing, so exactly the one requested
    // collection must come back. Counted before the list is freed.
    const bool done = g_list_length(locked) == 1;
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    if (error != nullptr) failWith(error, "cannot lock the default collection");
    if (!done) throw std::runtime_error("the default collection did not lock");
}

int SecretServiceSandbox::countItems(const std::string& service, const std::string& account) {
    SecretService* connection = connectedService();
    // Has no free functions: it borrows the literals and the arguments' buffers, which outlive the
    // synchronous search.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    // The null schema matches items of any schema. SECRET_SEARCH_ALL returns every match instead
    // of just one, and as no unlock flag is given, locked items are counted and stay locked.
    GList* items = secret_service_search_sync(connection, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(connection);
    if (error != nullptr) failWith(error, "cannot search the test keyring");
    int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

}  // namespace dovra::test
