#include "desktop/AccessibilityTrust.hpp"

#include "desktop/X11Display.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QTimer>
#include <QVariant>

#include <X11/Xlib.h>

#include <optional>
#include <utility>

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

// What the display alone stands in the way with; nothing when only the bus is left to ask.
std::optional<AccessibilityGap> displayGap() {
    Display* display = x11Display();
    if (display == nullptr) return AccessibilityGap::notX11;
    // The server's extensions do not change while it runs.
    static const bool extensions =
        hasExtension(display, "XTEST") && hasExtension(display, "XInputExtension");
    if (!extensions) return AccessibilityGap::missingExtensions;
    return std::nullopt;
}

QDBusMessage readSwitchCall() {
    QDBusMessage call = QDBusMessage::createMethodCall(kBusService, kBusPath, kPropertiesInterface,
                                                       QStringLiteral("Get"));
    call << kStatusInterface << QStringLiteral("IsEnabled");
    return call;
}

// The switch in an answer to readSwitchCall; nothing for an error (no such service, a time
// limit passed) or an answer of another shape.
std::optional<bool> switchIn(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
    if (value.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    return value.toBool();
}

AccessibilityGap gapFor(std::optional<bool> enabled) {
    if (!enabled) return AccessibilityGap::noBus;
    return *enabled ? AccessibilityGap::none : AccessibilityGap::busDisabled;
}

// The switch as read now; nothing when the session bus or the accessibility bus service is
// missing.
std::optional<bool> busEnabled() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    return switchIn(bus.call(readSwitchCall(), QDBus::Block, kCallTimeoutMs));
}

// Runs `done(gap)` on a later turn of the main thread's event loop.
void answerLater(std::function<void(AccessibilityGap)> done, AccessibilityGap gap) {
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [done = std::move(done), gap] { done(gap); });
}

}  // namespace

AccessibilityGap accessibilityGap() {
    if (const auto gap = displayGap()) return *gap;
    return gapFor(busEnabled());
}

void readAccessibilityGap(std::function<void(AccessibilityGap)> done) {
    if (const auto gap = displayGap()) {
        answerLater(std::move(done), *gap);
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        answerLater(std::move(done), AccessibilityGap::noBus);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(readSwitchCall(), kCallTimeoutMs),
                                                QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         done(gapFor(switchIn(finished->reply())));
                     });
}

void readAccessibilityTrust(std::function<void(bool)> done) {
    readAccessibilityGap(
        [done = std::move(done)](AccessibilityGap gap) { done(gap == AccessibilityGap::none); });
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
