#include "desktop/ReduceMotion.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <gio/gio.h>

namespace dovra {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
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

void setReduceMotionOverride(std::optional<bool> reduce) { overrideValue() = reduce; }

}  // namespace dovra
