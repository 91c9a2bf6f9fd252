#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/ProgressEvent.hpp"
#include "tests/support/CallOutcome.hpp"

namespace dovra::test {

inline constexpr auto kWaitLimit = std::chrono::seconds(60);

// The events a request reports, from whatever thread reports them, with a wait for the test
// thread.
class EventLog {
public:
    ProgressHandler handler() {
        return [this](const ProgressEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }

    std::vector<ProgressEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Waits (up to a generous limit) until `ready` holds for the events so far.
    bool waitUntil(const std::function<bool(const std::vector<ProgressEvent>&)>& ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return ready(events_); });
    }

    template <class T>
    std::vector<T> only() const {
        std::vector<T> found;
        for (const auto& event : events()) {
            if (auto* wanted = std::get_if<T>(&event)) found.push_back(*wanted);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ProgressEvent> events_;
};

// A loopback port that is bound but not listening, so connecting to it is refused at once.
// The port stays reserved while the object lives.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_;
    int port_ = 0;
};

}  // namespace dovra::test
