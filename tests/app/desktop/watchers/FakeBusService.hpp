#pragma once

// Google Test and Qt before any X11 header (its macros clash with both).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovra::test {

// One peer on a test's bus playing a desktop service: its own connection, the well-known name
// it owns (none for a peer that only pretends), method calls answered by a function, and
// signals sent in its own name. Main thread; its calls are served by the event loop.
class FakeBusService {
public:
    // The answer to a method call: a reply (made from the call), or none to leave it held
    // until answerHeld().
    using Answer = std::function<std::optional<QDBusMessage>(const QDBusMessage& call)>;

    FakeBusService(const std::string& busAddress, const QString& peerName)
        : name_(peerName),
          connection_(QDBusConnection::connectToBus(QString::fromStdString(busAddress), peerName)) {
    }
    ~FakeBusService() {
        object_.reset();
        QDBusConnection::disconnectFromBus(name_);
    }
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    bool connected() const { return connection_.isConnected(); }
    QString uniqueName() const { return connection_.baseService(); }
    bool own(const QString& service) { return connection_.registerService(service); }
    bool release(const QString& service) { return connection_.unregisterService(service); }

    // Serves every call to `path` (and the objects below it) with `answer`.
    bool serve(const QString& path, Answer answer) {
        object_ = std::make_unique<Object>(std::move(answer), held_);
        return connection_.registerVirtualObject(path, object_.get(), QDBusConnection::SubPath);
    }
    // Sends the held calls' replies, made by `reply`.
    void answerHeld(const std::function<QDBusMessage(const QDBusMessage& call)>& reply) {
        for (const QDBusMessage& call : std::exchange(held_, {})) connection_.send(reply(call));
    }
    std::size_t heldCalls() const { return held_.size(); }

    // Returns once the bus has taken all this peer sent before: it answers in order.
    void flush() {
        connection_.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus.Peer"),
                                                        QStringLiteral("Ping")),
                         QDBus::Block, 5000);
    }

    bool emitSignal(const QString& path, const QString& interface, const QString& member,
                    const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createSignal(path, interface, member);
        message.setArguments(arguments);
        return connection_.send(message);
    }

private:
    class Object : public QDBusVirtualObject {
    public:
        Object(Answer answer, std::vector<QDBusMessage>& held)
            : answer_(std::move(answer)), held_(held) {}
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message,
                           const QDBusConnection& connection) override {
            if (message.type() != QDBusMessage::MethodCallMessage) return false;
            message.setDelayedReply(true);
            if (auto reply = answer_(message)) {
                connection.send(*reply);
            } else {
                held_.push_back(message);
            }
            return true;
        }

    private:
        Answer answer_;
        std::vector<QDBusMessage>& held_;
    };

    QString name_;
    QDBusConnection connection_;
    std::vector<QDBusMessage> held_;
    std::unique_ptr<Object> object_;
};

}  // namespace dovra::test
