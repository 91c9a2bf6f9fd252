#include "desktop/ReduceMotion.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <map>
#include <memory>
#include <vector>

#include <gio/gio.h>

namespace dovra {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kKey = "enable-animations";
// The portal answers at once when it runs; a bus that would first have to start one must not
// hold up a fade for long.
constexpr int kPortalTimeoutMs = 250;

std::optional<bool>& overrideValue() {
    static std::optional<bool> value;
    return value;
}

// The portal wraps the value in one variant ("ReadOne") or two ("Read", older portals).
std::optional<bool> unwrapBool(QVariant value) {
    for (int depth = 0; depth < 3; ++depth) {
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
            value = qvariant_cast<QDBusVariant>(value).variant();
            continue;
        }
        if (value.userType() == QMetaType::Bool) return value.toBool();
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<bool> askPortal(const char* method) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QString::fromLatin1(method));
    call << QString::fromLatin1(kSchema) << QString::fromLatin1(kKey);
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(call, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return unwrapBool(reply.arguments().first());
}

std::optional<bool> animationsEnabledInPortal() {
    if (!QDBusConnection::sessionBus().isConnected()) return std::nullopt;
    if (auto value = askPortal("ReadOne")) return value;
    return askPortal("Read");
}

}  // namespace

namespace {

// The desktop's settings daemon is reached over the session bus. Without one, GSettings would
// start a bus of its own, whose end later stops this process: only an explicit backend is used
// then.
bool gsettingsReachable() {
    if (g_getenv("GSETTINGS_BACKEND") != nullptr) return true;
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
    const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return false;
    gchar* socket = g_build_filename(runtime, "bus", nullptr);
    const bool found = g_file_test(socket, G_FILE_TEST_EXISTS) != FALSE;
    g_free(socket);
    return found;
}

}  // namespace

std::optional<bool> animationsEnabledInGSettings() {
    if (!gsettingsReachable()) return std::nullopt;
    // g_settings_new aborts on a schema that is not installed: look it up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr) return std::nullopt;
    std::optional<bool> result;
    if (g_settings_schema_has_key(schema, kKey)) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        result = g_settings_get_boolean(settings, kKey) != FALSE;
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return result;
}

bool reduceMotion() {
    if (overrideValue()) return *overrideValue();
    if (auto enabled = animationsEnabledInPortal()) return !*enabled;
    if (auto enabled = animationsEnabledInGSettings()) return !*enabled;
    return false;
}

namespace {

struct Observers {
    int next = 0;
    std::map<int, std::function<void()>> callbacks;
};

Observers& observers() {
    static Observers instance;
    return instance;
}

// Calls every observer subscribed now; one that ends its own or another's subscription from
// inside its callback is safe.
void notifyObservers() {
    std::vector<int> ids;
    for (const auto& [id, callback] : observers().callbacks) ids.push_back(id);
    for (int id : ids) {
        auto it = observers().callbacks.find(id);
        if (it == observers().callbacks.end()) continue;
        auto callback = it->second;
        callback();
    }
}

bool portalRuns() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    return bus.interface()->isServiceRegistered(QString::fromLatin1(kPortalService)).value();
}

}  // namespace

// Listens while anyone observes: the portal's signal on the session bus, and GSettings' change
// notice, which counts only while no portal runs (the portal relays the same change). Whether
// the portal runs is followed on the bus rather than asked at every notice.
class ReduceMotionWatch final : public QObject {
    Q_OBJECT

public:
    ReduceMotionWatch() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            listening_ =
                bus.connect(QString::fromLatin1(kPortalService), kPortalPath, kSettingsInterface,
                            kSignal, this, SLOT(settingChanged(QDBusMessage)));
            auto* presence =
                new QDBusServiceWatcher(QString::fromLatin1(kPortalService), bus,
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(presence, &QDBusServiceWatcher::serviceOwnerChanged, this,
                    [this](const QString&, const QString&, const QString& owner) {
                        portalRuns_ = !owner.isEmpty();
                    });
            portalRuns_ = portalRuns();
        }
        GSettingsSchemaSource* source =
            gsettingsReachable() ? g_settings_schema_source_get_default() : nullptr;
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
        if (schema != nullptr) {
            if (g_settings_schema_has_key(schema, kKey)) {
                settings_ = g_settings_new_full(schema, nullptr, nullptr);
                handler_ = g_signal_connect(settings_, "changed::enable-animations",
                                            G_CALLBACK(&ReduceMotionWatch::gsettingsChanged), this);
                // GSettings tells only of keys read since a handler was connected.
                g_settings_get_boolean(settings_, kKey);
            }
            g_settings_schema_unref(schema);
        }
    }

    ~ReduceMotionWatch() override { stopListening(); }

    // Ends every notice at once; the object itself may go later (it can be inside its own
    // notice), and a watch made meanwhile must not hear the same change twice.
    void stopListening() {
        if (listening_) {
            QDBusConnection::sessionBus().disconnect(QString::fromLatin1(kPortalService),
                                                     kPortalPath, kSettingsInterface, kSignal, this,
                                                     SLOT(settingChanged(QDBusMessage)));
            listening_ = false;
        }
        if (settings_ != nullptr) {
            g_signal_handler_disconnect(settings_, handler_);
            g_object_unref(settings_);
            settings_ = nullptr;
        }
    }

public Q_SLOTS:
    // SettingChanged (namespace, key, value).
    void settingChanged(const QDBusMessage& message) {
        const QList<QVariant> arguments = message.arguments();
        if (arguments.size() >= 2 && arguments.at(0).toString() == QLatin1String(kSchema) &&
            arguments.at(1).toString() == QLatin1String(kKey)) {
            notifyObservers();
        }
    }

private:
    static void gsettingsChanged(GSettings*, gchar*, gpointer data) {
        if (!static_cast<ReduceMotionWatch*>(data)->portalRuns_) notifyObservers();
    }

    static inline const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString kSettingsInterface =
        QStringLiteral("org.freedesktop.portal.Settings");
    static inline const QString kSignal = QStringLiteral("SettingChanged");

    bool listening_ = false;
    bool portalRuns_ = false;
    GSettings* settings_ = nullptr;
    gulong handler_ = 0;
};

namespace {

std::unique_ptr<ReduceMotionWatch>& watch() {
    static std::unique_ptr<ReduceMotionWatch> instance;
    return instance;
}

}  // namespace

void setReduceMotionOverride(std::optional<bool> reduce) {
    overrideValue() = reduce;
    notifyObservers();
}

Subscription observeReduceMotion(std::function<void()> changed) {
    const int id = ++observers().next;
    observers().callbacks.emplace(id, std::move(changed));
    if (!watch()) watch() = std::make_unique<ReduceMotionWatch>();
    return Subscription([id] {
        observers().callbacks.erase(id);
        if (!observers().callbacks.empty() || !watch()) return;
        // Possibly inside the watch's own notice: it goes once that has returned.
        ReduceMotionWatch* gone = watch().release();
        gone->stopListening();
        if (QCoreApplication::instance() != nullptr) {
            gone->deleteLater();
        } else {
            delete gone;
        }
    });
}

}  // namespace dovra

#include "ReduceMotion.moc"
