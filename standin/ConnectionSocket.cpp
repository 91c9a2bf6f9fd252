#include "ConnectionSocket.hpp"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "StandinRequest.hpp"

namespace dovra::standin {
namespace {

struct Endpoint {
    std::string address;
    int port = -1;
};

std::optional<Endpoint> describe(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        return Endpoint{text, ntohs(address.sin_port)};
    }
    if (storage.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(storage);
        ::inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
        return Endpoint{text, ntohs(address.sin6_port)};
    }
    return std::nullopt;
}

std::optional<Endpoint> localEnd(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return std::nullopt;
    }
    return describe(local);
}

std::optional<Endpoint> peerEnd(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::nullopt;  // the listening socket has no peer
    }
    return describe(peer);
}

template <typename Visit>
void forEachSocket(Visit visit) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::string name = entry.path().filename().string();
        int fd = -1;
        auto [end, problem] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (problem != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        if (!visit(fd)) {
            return;
        }
    }
}

bool hasEnds(int fd, const StandinRequest& request) {
    auto local = localEnd(fd);
    if (!local || local->port != request.localPort) {
        return false;
    }
    auto peer = peerEnd(fd);
    return peer && peer->port == request.remotePort && peer->address == request.remoteAddress;
}

}  // namespace

std::optional<ConnectionSocket> ConnectionSocket::find(const StandinRequest& request) {
    std::optional<ConnectionSocket> found;
    forEachSocket([&](int fd) {
        if (hasEnds(fd, request)) {
            found = ConnectionSocket(fd);
            return false;
        }
        return true;
    });
    return found;
}

void ConnectionSocket::endReadingOnAll(int localPort) {
    forEachSocket([&](int fd) {
        auto local = localEnd(fd);
        if (local && local->port == localPort && peerEnd(fd)) {
            ::shutdown(fd, SHUT_RD);
        }
        return true;
    });
}

void ConnectionSocket::cut() const { ::shutdown(fd_, SHUT_RDWR); }

bool ConnectionSocket::peerHasLeft() const {
    pollfd entry{fd_, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0) {
        return false;
    }
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace dovra::standin
