/*
 * Connects a plain TCP socket to a numeric address, sends the given bytes unchanged and gathers
 * whatever comes back until the peer closes. Failures to connect or send throw, whereas running
 * out of time while receiving gives nullopt and drops the bytes already received.
 */
#include "tests/support/RawHttp.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dovra::test {
namespace {

// Owns the descriptor, so it is closed on each return and throw in exchangeRaw; copying is barred
// because two owners would close it twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> exchangeRaw(const std::string& address, int port,
                                       std::string_view request, std::chrono::milliseconds limit) {
    // The clock starts before connecting, so time spent connecting and sending is taken from what
    // is left for the answer.
    auto deadline = std::chrono::steady_clock::now() + limit;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton accepts only numeric addresses, so a host name such as "localhost" ends in the
    // exception and no lookup is made.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        throw std::invalid_argument("not a numeric address: " + address);
    }

    Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0 ||
        ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot connect to " + address);
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
        // into an EPIPE error instead of a SIGPIPE that would end the test process.
        ssize_t count =
            ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot send the request");
        }
        sent += static_cast<std::size_t>(count);
    }

    std::string received;
    for (;;) {
        // Worked out anew each round, so a server that sends a byte now and then cannot stretch
        // the limit. The cast cuts fractions, so 0.9 ms counts as 0 and returns here; a negative
        // timeout would make poll wait without end.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd entry{socket.fd(), POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        ssize_t count = ::recv(socket.fd(), chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A reset counts as the end of the answer, so bytes that arrived before it still reach the
        // caller.
        if (count < 0 && errno == ECONNRESET) {
            return received;
        }
        if (count <= 0) {
            return received;
        }
        received.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace dovra::test
