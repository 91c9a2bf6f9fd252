#include "desktop/ReduceMotion.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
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

std::optional<bool> animationsEnabledInGSettings() {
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
// notice, which counts only while no portal runs (the portal relays the same change).
class ReduceMotionWatch final : public QObject {
    Q_OBJECT

public:
    ReduceMotionWatch() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            bus.connect(QString::fromLatin1(kPortalService),
                        QStringLiteral("/org/freedesktop/portal/desktop"),
                        QStringLiteral("org.freedesktop.portal.Settings"),
                        QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage)));
        }
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
        if (schema != nullptr) {
            if (g_settings_schema_has_key(schema, kKey)) {
                settings_ = g_settings_new_full(schema, nullptr, nullptr);
                handler_ =
                    g_signal_connect(settings_, "changed::enable-animations",
                                     G_CALLBACK(&ReduceMotionWatch::gsettingsChanged), nullptr);
                // GSettings tells only of keys read since a handler was connected.
                g_settings_get_boolean(settings_, kKey);
            }
            g_settings_schema_unref(schema);
        }
    }

    ~ReduceMotionWatch() override {
        if (settings_ != nullptr) {
            g_signal_handler_disconnect(settings_, handler_);
            g_object_unref(settings_);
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
    static void gsettingsChanged(GSettings*, gchar*, gpointer) {
        if (!portalRuns()) notifyObservers();
    }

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
        if (QCoreApplication::instance() != nullptr) {
            gone->deleteLater();
        } else {
            delete gone;
        }
    });
}

}  // namespace dovra

#include "ReduceMotion.moc"
