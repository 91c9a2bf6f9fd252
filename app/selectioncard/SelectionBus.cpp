/*
 * Connects the session bus with the selection card, from both ends. In the running program the
 * object exports two slots that pass a mode to the services; started with a matching argument,
 * runCommand() calls one of those slots in the running program and turns the answer into an exit
 * code.
 */
#include "selectioncard/SelectionBus.hpp"

#include "DovraBuildConstants.hpp"
#include "foundation/Log.hpp"
#include "selectioncard/SelectionServices.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdio>
#include <cstring>

namespace dovra {

namespace {

// The program's name on the session bus: its app id.
QString busName() {
    return QString::fromUtf8(build::kAppId.data(), static_cast<qsizetype>(build::kAppId.size()));
}

}  // namespace

QString SelectionBus::serviceName() { return busName(); }

SelectionBus::SelectionBus(std::weak_ptr<SelectionServices> services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log::warn("selection bus: no session bus");
        return;
    }
    // Only slots marked Q_SCRIPTABLE are exported. The object goes up before the name is taken, so
    // a caller who finds the name also finds the object.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots)) {
        log::warn("selection bus: object not registered");
        return;
    }
    // Set before the name is requested: the destructor must remove the object even if the name was
    // refused.
    registered_ = true;
    if (!bus.registerService(busName())) {
        log::warn("selection bus: name owned by another process");
    }
}

SelectionBus::~SelectionBus() {
    if (!registered_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kPath);
    bus.unregisterService(busName());
}

void SelectionBus::TranslateSelection() {
    // The lock keeps the services alive during the call. If they are gone, the call does nothing
    // and the caller still gets its reply.
    if (const auto services = services_.lock()) services->handleSelection(SelectionMode::translate);
}

void SelectionBus::PolishSelection() {
    if (const auto services = services_.lock()) services->handleSelection(SelectionMode::polish);
}

int SelectionBus::runCommand(int argc, char** argv) {
    const char* method = nullptr;
    for (int i = 1; i < argc; ++i) {
        // With both arguments given, the later one wins.
        if (std::strcmp(argv[i], "--translate-selection") == 0) method = "TranslateSelection";
        if (std::strcmp(argv[i], "--polish-selection") == 0) method = "PolishSelection";
    }
    // Returns before any application object exists, so the caller can still create its own.
    if (method == nullptr) return -1;
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Blocks for up to ten seconds. A timeout or an error reply ends in the message below,
        // just like a missing bus.
        const QDBusMessage reply =
            bus.call(QDBusMessage::createMethodCall(busName(), kPath, kInterface,
                                                    QString::fromLatin1(method)),
                     QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ReplyMessage) return 0;
    }
    std::fputs("dovra-voice: Dovra Voice is not running on this session bus\n", stderr);
    return 1;
}

}  // namespace dovra
