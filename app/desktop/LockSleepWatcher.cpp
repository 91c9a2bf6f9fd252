/*
 * Turns D-Bus signals from the screen saver and logind into lock and sleep callbacks. A receiver
 * object subscribes to the signals, then asks the buses who owns the three services and follows
 * later changes of owner; once logind's owner is known it also looks up this process's session
 * object. A signal must pass the owner check, and logind's Lock and Unlock the session check too,
 * before it may change the locked or asleep flag, and a callback runs only on such a change. The
 * public class forwards to the receiver and, when destroyed, closes it at once but leaves its
 * deletion to the event loop.
 */
#include "desktop/LockSleepWatcher.hpp"

#include "foundation/Log.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdlib>
#include <utility>

#include <unistd.h>

namespace dovra {
namespace {

// The freedesktop name is the one most desktops own; GNOME's shell announces its lock only
// under its own name (its logind "Lock" comes only from `loginctl lock-session`).
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kGnomeScreenSaver = QStringLiteral("org.gnome.ScreenSaver");
const QString kLoginService = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLoginSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");

// A connection of this watcher's own to the bus at `address`, or the standard bus.
QDBusConnection connectionTo(const std::string& address, QDBusConnection::BusType standard,
                             const QString& name) {
    if (address.empty()) {
        // Qt shares these two connections across the whole process, so the address branch alone
        // yields a connection that close() may end.
        return standard == QDBusConnection::SessionBus ? QDBusConnection::sessionBus()
                                                       : QDBusConnection::systemBus();
    }
    return QDBusConnection::connectToBus(QString::fromStdString(address), name);
}

}  // namespace

// The watcher's state and the receiver of the buses' signals. It outlives the watcher until
// the event loop deletes it, so a callback may destroy the watcher from inside a signal.
class LockSleepReceiver : public QObject {
    Q_OBJECT

public:
    // A child of the application object, so one still waiting for its deferred deletion when
    // the application ends goes with it.
    LockSleepReceiver(LockSleepWatcher::Events events, const LockSleepWatcher::Buses& buses)
        : QObject(QCoreApplication::instance()), events_(std::move(events)) {
        // connectToBus returns the existing connection when a name is already in use, so each
        // receiver needs names of its own: the first gets the suffix 1, the second 2.
        static std::atomic<int> instances{0};
        const QString tag = QString::number(++instances);
        if (!buses.sessionAddress.empty())
            ownSession_ = QStringLiteral("dovra-lock-session-") + tag;
        if (!buses.systemAddress.empty()) ownSystem_ = QStringLiteral("dovra-lock-system-") + tag;
        session_ = connectionTo(buses.sessionAddress, QDBusConnection::SessionBus, ownSession_);
        system_ = connectionTo(buses.systemAddress, QDBusConnection::SystemBus, ownSystem_);
        if (!session_.isConnected()) log::warn("screen lock: no session bus");
        if (!system_.isConnected()) log::warn("screen lock and sleep: no system bus");

        // Any sender and any object: the sender is checked against the name's owner here.
        for (const QString& saver : {kScreenSaver, kGnomeScreenSaver}) {
            session_.connect(QString(), QString(), saver, QStringLiteral("ActiveChanged"), this,
                             SLOT(screenSaverActiveChanged(bool, QDBusMessage)));
        }
        // The trailing QDBusMessage parameter makes Qt pass the whole message to the slot, which
        // needs its sender and path for the checks.
        system_.connect(QString(), kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"),
                        this, SLOT(prepareForSleep(bool, QDBusMessage)));
        system_.connect(QString(), QString(), kLoginSession, QStringLiteral("Lock"), this,
                        SLOT(sessionLock(QDBusMessage)));
        system_.connect(QString(), QString(), kLoginSession, QStringLiteral("Unlock"), this,
                        SLOT(sessionUnlock(QDBusMessage)));
        // Until the owner's name arrives the owner field is empty and fromOwner refuses the
        // signals, so subscribing before asking lets nothing unchecked through.
        follow(session_, kScreenSaver, screenSaverOwner_);
        follow(session_, kGnomeScreenSaver, gnomeScreenSaverOwner_);
        follow(system_, kLoginService, loginOwner_);
    }

    // Stops listening; pending answers and signals find nothing to do.
    void close() {
        // Answers still on their way check this flag in await() and skip their continuation,
        // though they still lower the pending count.
        closed_ = true;
        events_ = {};
        for (const QString& saver : {kScreenSaver, kGnomeScreenSaver}) {
            session_.disconnect(QString(), QString(), saver, QStringLiteral("ActiveChanged"), this,
                                SLOT(screenSaverActiveChanged(bool, QDBusMessage)));
        }
        system_.disconnect(QString(), kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"),
                           this, SLOT(prepareForSleep(bool, QDBusMessage)));
        system_.disconnect(QString(), QString(), kLoginSession, QStringLiteral("Lock"), this,
                           SLOT(sessionLock(QDBusMessage)));
        system_.disconnect(QString(), QString(), kLoginSession, QStringLiteral("Unlock"), this,
                           SLOT(sessionUnlock(QDBusMessage)));
        // Only a connection opened under its own name is closed here; the shared standard ones
        // stay up for the rest of the process.
        if (!ownSession_.isEmpty()) QDBusConnection::disconnectFromBus(ownSession_);
        if (!ownSystem_.isEmpty()) QDBusConnection::disconnectFromBus(ownSystem_);
    }

    bool isReady() const { return pendingAnswers_ == 0; }
    bool locked = false;
    bool asleep = false;
    QString sessionPath;

    // Counted before any check, so a refused signal raises it as well.
    std::uint64_t signalsSeen = 0;

public Q_SLOTS:
    void screenSaverActiveChanged(bool active, const QDBusMessage& message) {
        ++signalsSeen;
        // One slot serves both screen savers, so the interface in the message decides whose owner
        // the sender is compared with.
        const QString& owner =
            message.interface() == kGnomeScreenSaver ? gnomeScreenSaverOwner_ : screenSaverOwner_;
        if (!fromOwner(message, owner)) return;
        setLocked(active);
    }
    void sessionLock(const QDBusMessage& message) {
        ++signalsSeen;
        if (fromOwner(message, loginOwner_) && isOurSession(message)) setLocked(true);
    }
    void sessionUnlock(const QDBusMessage& message) {
        ++signalsSeen;
        if (fromOwner(message, loginOwner_) && isOurSession(message)) setLocked(false);
    }
    void prepareForSleep(bool sleeping, const QDBusMessage& message) {
        ++signalsSeen;
        // asleep starts false, so a waking signal without a sleeping one before it reports
        // nothing, and neither does a repeated signal.
        if (!fromOwner(message, loginOwner_) || sleeping == asleep) return;
        // The flag is set before the callback runs, so isAsleep() already gives the new answer
        // inside it.
        asleep = sleeping;
        report(sleeping ? events_.willSleep : events_.didWake);
    }

private:
    // Keeps `owner` equal to the unique name that owns `service` on `bus`.
    void follow(QDBusConnection& bus, const QString& service, QString& owner) {
        // Without a bus the owner stays empty and no answer is awaited, so a missing bus does not
        // keep isReady() false.
        if (!bus.isConnected()) return;
        auto* watcher =
            new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        // The lambda holds a reference to the owner field, which is sound because that field
        // belongs to the same object that is the connection's context: Qt drops the connection
        // when the object goes.
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this, &owner](const QString& name, const QString&, const QString& newOwner) {
                    ownerFound(name, owner, newOwner);
                });
        QDBusMessage call = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService,
                                                           QStringLiteral("GetNameOwner"));
        call << service;
        await(bus.asyncCall(call), [this, service, &owner](const QDBusMessage& reply) {
            // An error answer means nobody owns the name now.
            const bool owned =
                reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
            ownerFound(service, owner, owned ? reply.arguments().front().toString() : QString());
        });
    }

    void ownerFound(const QString& service, QString& owner, const QString& newOwner) {
        // The owner watcher and the GetNameOwner answer may both bring the same name; the second
        // is ignored, so the session is not looked up twice for one owner.
        if (owner == newOwner) return;
        owner = newOwner;
        if (service == kLoginService) {
            // Session objects belong to the logind that made them.
            sessionPath.clear();
            if (!owner.isEmpty()) findSession();
        }
    }

    // Asks logind for this process's session, then for the one the environment names.
    void findSession() {
        QDBusMessage byProcess = QDBusMessage::createMethodCall(
            kLoginService, kLoginPath, kLoginManager, QStringLiteral("GetSessionByPID"));
        byProcess << static_cast<uint>(::getpid());
        await(system_.asyncCall(byProcess), [this](const QDBusMessage& reply) {
            if (const QString path = pathIn(reply); !path.isEmpty()) {
                sessionPath = path;
                return;
            }
            // Reached when logind ties this process to no session; the environment's session id is
            // then the second and last attempt.
            const char* id = std::getenv("XDG_SESSION_ID");
            if (id == nullptr || *id == '\0') {
                log::info("screen lock: this process is in no logind session");
                return;
            }
            QDBusMessage byID = QDBusMessage::createMethodCall(
                kLoginService, kLoginPath, kLoginManager, QStringLiteral("GetSession"));
            byID << QString::fromLocal8Bit(id);
            await(system_.asyncCall(byID), [this](const QDBusMessage& answer) {
                sessionPath = pathIn(answer);
                if (sessionPath.isEmpty()) log::info("screen lock: logind knows no such session");
            });
        });
    }

    // An error, an answer without arguments or one holding no object path all give an empty path,
    // which callers take as no session.
    static QString pathIn(const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().front().value<QDBusObjectPath>().path();
    }

    // Runs `then` with the answer on the main thread, unless the watcher has closed.
    template <typename Then>
    void await(const QDBusPendingCall& call, Then then) {
        ++pendingAnswers_;
        auto* watcher = new QDBusPendingCallWatcher(call, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, then = std::move(then)](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    // The count drops before the continuation, which may call await() again: a
                    // chained lookup goes from 1 to 0 and back to 1 within this one handler, so
                    // the event loop never runs in between with the count at 0.
                    --pendingAnswers_;
                    if (!closed_) then(finished->reply());
                });
    }

    // For a received message service() is the sender's unique bus name, which the bus itself fills
    // in. The empty check makes an unknown owner match nobody.
    static bool fromOwner(const QDBusMessage& message, const QString& owner) {
        return !owner.isEmpty() && message.service() == owner;
    }

    // logind sends Lock and Unlock from the object of the session concerned, so the path tells our
    // session from those of other users or seats.
    bool isOurSession(const QDBusMessage& message) const {
        return !sessionPath.isEmpty() && message.path() == sessionPath;
    }

    // Merges the sources: if ActiveChanged(true) sets locked and logind's Lock follows, the second
    // finds no change and locked is reported once. The first unlock from either source then ends
    // it.
    void setLocked(bool now) {
        if (now == locked) return;
        locked = now;
        report(now ? events_.locked : events_.unlocked);
    }

    // The callback may close and release the watcher: nothing is touched after it.
    static void report(const std::function<void()>& event) {
        if (!event) return;
        // The callback may destroy the watcher, and close() then empties events_; the copy keeps
        // the running function and its captures alive until it returns.
        auto copy = event;
        copy();
    }

    LockSleepWatcher::Events events_;
    QString ownSession_;
    QString ownSystem_;
    // QDBusConnection has no default constructor, so both start unconnected and are assigned in
    // the constructor body, once the connection names are settled.
    QDBusConnection session_{QString()};
    QDBusConnection system_{QString()};
    // Unique names of the current owners, kept by ownerFound(); empty while unknown or while
    // nobody owns the service.
    QString screenSaverOwner_;
    QString gnomeScreenSaverOwner_;
    QString loginOwner_;
    int pendingAnswers_ = 0;
    bool closed_ = false;
};

namespace {

// The deleter of receiver_. Closing first means no callback runs after the watcher is gone, while
// the deferred deletion lets a slot of the receiver that is still on the stack return normally.
void closeLater(LockSleepReceiver* receiver) {
    receiver->close();
    receiver->deleteLater();
}

}  // namespace

LockSleepWatcher::LockSleepWatcher(Events events, Buses buses)
    : receiver_(new LockSleepReceiver(std::move(events), buses), &closeLater) {}

LockSleepWatcher::~LockSleepWatcher() = default;

bool LockSleepWatcher::isReady() const { return receiver_->isReady(); }
bool LockSleepWatcher::isLocked() const { return receiver_->locked; }
bool LockSleepWatcher::isAsleep() const { return receiver_->asleep; }
std::string LockSleepWatcher::sessionPath() const { return receiver_->sessionPath.toStdString(); }
std::uint64_t LockSleepWatcher::signalsSeen() const { return receiver_->signalsSeen; }

}  // namespace dovra

#include "LockSleepWatcher.moc"
