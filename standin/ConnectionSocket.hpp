#pragma once

#include <mutex>
#include <optional>
#include <set>

namespace dovra::standin {

// The connection the calling thread is serving. The stand-in serves each connection on one
// thread from its first request to its close, so the handlers of its requests run there and
// can cut it or watch for its client leaving.
class ConnectionSocket {
public:
    // None outside the serving of a connection.
    static std::optional<ConnectionSocket> current();

    // Ends the connection both ways; the client sees it closed with no (further) answer.
    void cut() const;
    // True once the client closed or reset its end.
    bool peerHasLeft() const;

private:
    friend class ConnectionTable;
    explicit ConnectionSocket(int fd) : fd_(fd) {}
    int fd_;
};

// The connections being served. A connection's descriptor is closed only by the thread that
// serves it, and only through its entry here, under the same lock as every shutdown made from
// another thread: a stop never reaches a descriptor that has been closed, and perhaps reused
// for something else meanwhile.
class ConnectionTable {
public:
    ConnectionTable() = default;
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Held by the serving thread while it serves `fd`; while held, ConnectionSocket::current()
    // answers `fd` on that thread. Its end shuts the connection down and closes `fd`.
    class Serving {
    public:
        ~Serving();
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        friend class ConnectionTable;
        Serving(ConnectionTable& table, int fd);
        ConnectionTable& table_;
        int fd_;
    };

    // Takes over `fd`, a connection just accepted, to be served on the calling thread.
    Serving serve(int fd);

    // Ends the reading side of every connection served now or later. The library takes that
    // for a client that has left: a connection idle between requests ends at once, one being
    // read or answered at its next read or write.
    void endReadingOnAll();

private:
    std::mutex mutex_;
    std::set<int> serving_;
    bool readingEnded_ = false;
};

}  // namespace dovra::standin
