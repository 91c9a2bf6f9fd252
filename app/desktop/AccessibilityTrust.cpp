#include "desktop/AccessibilityTrust.hpp"

#include "desktop/X11Display.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <utility>

namespace dovra {
namespace {

const QString kBusService = QStringLiteral("org.a11y.Bus");
const QString kBusPath = QStringLiteral("/org/a11y/bus");
const QString kStatusInterface = QStringLiteral("org.a11y.Status");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kServiceUnknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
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

// The watch's answer for any thread: -1 while nothing is heard (or no watch lives), else the
// gap's value. Written only on the main thread, beside the watch's own copy.
std::atomic<int> heardForAnyThread{-1};

}  // namespace

// The switch as last heard, kept current by the bus's change signal so the main thread's
// repeated checks cost no call: its value, or that no service provides it (the bus says so
// when it cannot start one). It is kept only while the signal is subscribed, and forgotten
// when the service changes hands or says the value went stale.
class AccessibilitySwitchWatch : public QObject {
    Q_OBJECT

public:
    explicit AccessibilitySwitchWatch(QDBusConnection bus)
        : QObject(QCoreApplication::instance()), bus_(bus) {
        // Subscribed before the first read is sent: a change after that read is heard.
        bus_.connect(kBusService, kBusPath, kPropertiesInterface,
                     QStringLiteral("PropertiesChanged"), this,
                     SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
        auto* owner = new QDBusServiceWatcher(kBusService, bus_,
                                              QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this] { setHeard(std::nullopt); });
    }
    ~AccessibilitySwitchWatch() override { heardForAnyThread.store(-1); }

    // The watch of the application's session bus, made on first use; none without a bus.
    // A child of the application object: a test's next application gets a watch of its own.
    static AccessibilitySwitchWatch* current() {
        static QPointer<AccessibilitySwitchWatch> watch;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return nullptr;
        if (!watch) watch = new AccessibilitySwitchWatch(bus);
        return watch;
    }

    QDBusConnection& bus() { return bus_; }
    // none, busDisabled or noBus (no service) once heard.
    const std::optional<AccessibilityGap>& heard() const { return heard_; }
    void setHeard(std::optional<AccessibilityGap> gap) {
        heard_ = gap;
        heardForAnyThread.store(gap ? static_cast<int>(*gap) : -1);
    }

public Q_SLOTS:
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated) {
        if (interface != kStatusInterface) return;
        const QVariant value = changed.value(QStringLiteral("IsEnabled"));
        if (value.metaType() == QMetaType::fromType<bool>()) {
            setHeard(gapFor(value.toBool()));
        } else if (invalidated.contains(QStringLiteral("IsEnabled"))) {
            setHeard(std::nullopt);
        }
    }

private:
    QDBusConnection bus_;
    std::optional<AccessibilityGap> heard_;
};

namespace {

// Runs `done(gap)` on a later turn of the main thread's event loop.
void answerLater(std::function<void(AccessibilityGap)> done, AccessibilityGap gap) {
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [done = std::move(done), gap] { done(gap); });
}

}  // namespace

AccessibilityGap accessibilityGap() {
    if (const auto gap = displayGap()) return *gap;
    if (const auto heard = heardAccessibilityGap()) return *heard;
    return gapFor(busEnabled());
}

std::optional<AccessibilityGap> heardAccessibilityGap() {
    if (const auto gap = displayGap()) return gap;
    const int heard = heardForAnyThread.load();
    if (heard < 0) return std::nullopt;
    return static_cast<AccessibilityGap>(heard);
}

void readAccessibilityGap(std::function<void(AccessibilityGap)> done) {
    if (const auto gap = displayGap()) {
        answerLater(std::move(done), *gap);
        return;
    }
    AccessibilitySwitchWatch* watch = AccessibilitySwitchWatch::current();
    if (watch == nullptr) {
        answerLater(std::move(done), AccessibilityGap::noBus);
        return;
    }
    if (watch->heard()) {
        answerLater(std::move(done), *watch->heard());
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(
        watch->bus().asyncCall(readSwitchCall(), kCallTimeoutMs), watch);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done), watch](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         const QDBusMessage reply = finished->reply();
                         const std::optional<bool> enabled = switchIn(reply);
                         // A change heard while the read was out is newer than its answer; an
                         // error other than a missing service (a time limit) is not kept.
                         if (!watch->heard()) {
                             if (enabled) {
                                 watch->setHeard(gapFor(enabled));
                             } else if (reply.errorName() == kServiceUnknown) {
                                 watch->setHeard(AccessibilityGap::noBus);
                             }
                         }
                         done(gapFor(enabled));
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
    const std::optional<bool> enabled = busEnabled();
    if (AccessibilitySwitchWatch* watch = AccessibilitySwitchWatch::current();
        watch != nullptr && enabled)
        watch->setHeard(gapFor(enabled));
    return enabled.value_or(false);
}

}  // namespace dovra

#include "AccessibilityTrust.moc"
