#pragma once

#include <memory>
#include <thread>

#include "platform/PathMonitor.hpp"

namespace dovra {

// The network is usable when an up link other than loopback carries a default route (IPv4 or
// IPv6, main table). Watches link and route changes over rtnetlink on a thread of its own,
// stopped and joined on destruction.
class NetlinkPathMonitor final : public PathMonitor {
public:
    NetlinkPathMonitor();
    ~NetlinkPathMonitor() override;
    NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
    NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

    void start(Update update) override;

    // Looks once, now; false when the routing tables cannot be read.
    static bool isSatisfiedNow();

private:
    int stopFd_ = -1;
    std::thread watcher_;
};

}  // namespace dovra
