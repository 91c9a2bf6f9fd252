/*
 * Records which connection each thread serves and lets a stop end the reading on all of them. A
 * Serving enters its descriptor in the shared table and in the thread's servedHere, from which
 * current() makes its handle, and takes both back when it ends.
 */
#include "ConnectionSocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dovra::standin {
namespace {

// The descriptor of the connection this thread serves; -1 when it serves none.
thread_local int servedHere = -1;

}  // namespace

std::optional<ConnectionSocket> ConnectionSocket::current() {
    if (servedHere < 0) {
        return std::nullopt;
    }
    return ConnectionSocket(servedHere);
}

void ConnectionSocket::cut() const { ::shutdown(fd_, SHUT_RDWR); }

bool ConnectionSocket::peerHasLeft() const {
    // A timeout of 0 makes this a check that does not wait. Hang-up and error events are reported
    // without being asked for.
    pollfd entry{fd_, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0) {
        return false;
    }
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ConnectionTable::Serving ConnectionTable::serve(int fd) { return Serving(*this, fd); }

ConnectionTable::Serving::Serving(ConnectionTable& table, int fd) : table_(table), fd_(fd) {
    {
        std::lock_guard lock(table_.mutex_);
        table_.serving_.insert(fd_);
        // A connection that arrives after endReadingOnAll() was missed by its loop, so it is shut
        // here.
        if (table_.readingEnded_) {
            ::shutdown(fd_, SHUT_RD);
        }
    }
    servedHere = fd_;
}

ConnectionTable::Serving::~Serving() {
    servedHere = -1;
    std::lock_guard lock(table_.mutex_);
    table_.serving_.erase(fd_);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

void ConnectionTable::endReadingOnAll() {
    std::lock_guard lock(mutex_);
    readingEnded_ = true;
    for (int fd : serving_) {
        ::shutdown(fd, SHUT_RD);
    }
}

}  // namespace dovra::standin
