// The stand-in's stop meeting the threads that serve its connections: connections idle between
// requests, in the middle of a request, and being answered when the stop comes. Built under
// ThreadSanitizer too, where a descriptor closed while another thread may use it shows.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "standin/StandinRequest.hpp"
#include "standin/StandinResponse.hpp"
#include "standin/StandinServer.hpp"
#include "standin/StandinState.hpp"

namespace dovra::standin {
namespace {

// One client connection to the stand-in, spoken to byte by byte.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // A generous limit, so a connection the server forgot fails the test instead of hanging.
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The status line of one whole answer (headers and Content-Length body); none when the
    // connection ended first.
    std::optional<std::string> readAnswer() {
        std::size_t headerEnd;
        while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!receiveMore()) return std::nullopt;
        }
        const std::string head = pending_.substr(0, headerEnd);
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos) {
            length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
        }
        while (pending_.size() < headerEnd + 4 + length) {
            if (!receiveMore()) return std::nullopt;
        }
        pending_.erase(0, headerEnd + 4 + length);
        return head.substr(0, head.find("\r\n"));
    }

    // Whether the server ends the connection, and what it sent before; none when the
    // connection stays open with nothing to read for the whole limit.
    std::optional<std::string> end() {
        for (;;) {
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return std::exchange(pending_, {});
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    bool receiveMore() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            pending_.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
    }

    int fd_;
    std::string pending_;
};

const std::string kAskHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kAskSlow = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHalfAsked = "GET /health HTTP/1.1\r\nHost: 12";

// Every connection ends and run() returns, however far its thread had got when the stop came.
TEST(StandinShutdown, StopEndsIdleHalfReadAndAnsweringConnections) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        StandinServer server(StandinState::inMemory(), false);
        server.addRoute("GET", "/health", [](const StandinRequest&, StandinResponse& response) {
            response.setJson(200, {{"ok", true}});
        });
        std::latch slowEntered(1);
        std::latch slowReleased(1);
        server.addRoute("GET", "/slow", [&](const StandinRequest&, StandinResponse& response) {
            slowEntered.count_down();
            slowReleased.wait();
            response.setJson(200, {{"slow", true}});
        });
        const int port = server.bind("127.0.0.1", 0);
        std::thread serving([&server] { server.run(); });

        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < 6; ++i) {
            idle.push_back(std::make_unique<RawConnection>(port));
            idle.back()->send(kAskHealth);
            ASSERT_EQ(idle.back()->readAnswer(), "HTTP/1.1 200 OK");
        }
        std::vector<std::unique_ptr<RawConnection>> halfRead;
        for (int i = 0; i < 3; ++i) {
            halfRead.push_back(std::make_unique<RawConnection>(port));
            halfRead.back()->send(kHalfAsked);
        }
        RawConnection slow(port);
        slow.send(kAskSlow);
        slowEntered.wait();

        server.stop();
        slowReleased.count_down();
        serving.join();

        // The answer under way may or may not have gone out before its connection ended.
        EXPECT_TRUE(slow.end().has_value());
        for (auto& connection : idle) EXPECT_EQ(connection->end(), "");
        for (auto& connection : halfRead) EXPECT_EQ(connection->end(), "");
    }
}

}  // namespace
}  // namespace dovra::standin
