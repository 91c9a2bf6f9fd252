#include "desktop/AccessibilityTrust.hpp"

#include "desktop/X11Display.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <X11/Xlib.h>

#include <optional>

namespace dovra {
namespace {

const QString kBusService = QStringLiteral("org.a11y.Bus");
const QString kBusPath = QStringLiteral("/org/a11y/bus");
const QString kStatusInterface = QStringLiteral("org.a11y.Status");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int kCallTimeoutMs = 500;

bool hasExtension(Display* display, const char* name) {
    int opcode = 0;
    int event = 0;
    int error = 0;
    return XQueryExtension(display, name, &opcode, &event, &error) != 0;
}

// The switch as read now; nothing when the session bus or the accessibility bus service is
// missing.
std::optional<bool> busEnabled() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kBusService, kBusPath, kPropertiesInterface,
                                                       QStringLiteral("Get"));
    call << kStatusInterface << QStringLiteral("IsEnabled");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
    return value.toBool();
}

}  // namespace

AccessibilityGap accessibilityGap() {
    Display* display = x11Display();
    if (display == nullptr) return AccessibilityGap::notX11;
    // The server's extensions do not change while it runs.
    static const bool extensions =
        hasExtension(display, "XTEST") && hasExtension(display, "XInputExtension");
    if (!extensions) return AccessibilityGap::missingExtensions;
    const auto enabled = busEnabled();
    if (!enabled) return AccessibilityGap::noBus;
    return *enabled ? AccessibilityGap::none : AccessibilityGap::busDisabled;
}

const char* accessibilityGapKey(AccessibilityGap gap) {
    switch (gap) {
        case AccessibilityGap::none:
            return "";
        case AccessibilityGap::notX11:
            return "access.not_x11";
        case AccessibilityGap::missingExtensions:
            return "access.missing_extensions";
        case AccessibilityGap::busDisabled:
            return "access.bus_disabled";
        case AccessibilityGap::noBus:
            return "access.no_bus";
    }
    return "";
}

bool isAccessibilityTrusted() { return accessibilityGap() == AccessibilityGap::none; }

bool enableAccessibility() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kBusService, kBusPath, kPropertiesInterface,
                                                       QStringLiteral("Set"));
    call << kStatusInterface << QStringLiteral("IsEnabled")
         << QVariant::fromValue(QDBusVariant(true));
    bus.call(call, QDBus::Block, kCallTimeoutMs);
    return busEnabled().value_or(false);
}

}  // namespace dovra
