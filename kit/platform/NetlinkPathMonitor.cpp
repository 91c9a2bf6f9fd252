/*
 * Decides whether the machine has a network path from the kernel's link and route tables, and
 * reports changes from a watcher thread. Netlink events serve only as a wake-up: after each one
 * the tables are read afresh through a separate short-lived socket, so a lost event's content does
 * not matter. The destructor ends the thread through an eventfd that the poll loop also watches.
 */
#include "platform/NetlinkPathMonitor.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rtnl.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dovra {
namespace {

struct SocketDeleter {
    void operator()(nl_sock* socket) const { nl_socket_free(socket); }
};
struct CacheDeleter {
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
using Socket = std::unique_ptr<nl_sock, SocketDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;

// rtnl_link_get hands back a counted reference, so the flags are read before it is put back. An
// index missing from the cache counts as unusable.
bool usableLink(nl_cache* links, int ifindex) {
    rtnl_link* link = rtnl_link_get(links, ifindex);
    if (link == nullptr) return false;
    const unsigned int flags = rtnl_link_get_flags(link);
    rtnl_link_put(link);
    return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0;
}

int ignoreMessage(nl_msg*, void*) { return NL_OK; }

}  // namespace

bool NetlinkPathMonitor::isSatisfiedNow() {
    Socket socket(nl_socket_alloc());
    if (!socket || nl_connect(socket.get(), NETLINK_ROUTE) < 0) return false;
    nl_cache* rawLinks = nullptr;
    nl_cache* rawRoutes = nullptr;
    if (rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &rawLinks) < 0) return false;
    Cache links(rawLinks);
    if (rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &rawRoutes) < 0) return false;
    Cache routes(rawRoutes);
    for (nl_object* object = nl_cache_get_first(routes.get()); object != nullptr;
         object = nl_cache_get_next(object)) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        nl_addr* destination = rtnl_route_get_dst(route);
        if (destination == nullptr || nl_addr_get_prefixlen(destination) != 0) continue;
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST) {
            continue;
        }
        const int hops = rtnl_route_get_nnexthops(route);
        for (int i = 0; i < hops; ++i) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
            if (hop != nullptr && usableLink(links.get(), rtnl_route_nh_get_ifindex(hop))) {
                return true;
            }
        }
    }
    return false;
}

NetlinkPathMonitor::NetlinkPathMonitor() {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

// The written 1 leaves the eventfd readable, since nobody reads it, so the stop is seen even if
// the thread is not yet polling. Joining precedes closing, or the thread could poll a closed
// descriptor.
NetlinkPathMonitor::~NetlinkPathMonitor() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    ::close(stopFd_);
}

// Call at most once: assigning over a joinable std::thread terminates the program. The callback
// runs on the watcher thread.
void NetlinkPathMonitor::start(Update update) {
    const int stopFd = stopFd_;
    watcher_ = std::thread([stopFd, update = std::move(update)] {
        Socket events(nl_socket_alloc());
        bool watching = false;
        if (events) {
            // Notifications answer no request, so their sequence numbers would fail the usual
            // check.
            nl_socket_disable_seq_check(events.get());
            nl_socket_modify_cb(events.get(), NL_CB_VALID, NL_CB_CUSTOM, ignoreMessage, nullptr);
            watching = nl_connect(events.get(), NETLINK_ROUTE) >= 0 &&
                       nl_socket_add_memberships(events.get(), RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE,
                                                 RTNLGRP_IPV6_ROUTE, 0) >= 0 &&
                       nl_socket_set_nonblocking(events.get()) >= 0;
        }
        // Read after subscribing, so a change in between is queued and wakes the first poll.
        bool last = isSatisfiedNow();
        update(last);
        for (;;) {
            // poll skips a negative descriptor, leaving just the stop signal and the timeout.
            pollfd entries[2] = {{stopFd, POLLIN, 0},
                                 {watching ? nl_socket_get_fd(events.get()) : -1, POLLIN, 0}};
            // Without change events, look again every few seconds.
            const int ready = ::poll(entries, 2, watching ? -1 : 5000);
            if (ready < 0 && errno != EINTR) return;
            if (entries[0].revents != 0) return;
            if (watching && entries[1].revents != 0) {
                nl_recvmsgs_default(events.get());  // overflow or not: look at the tables anew
            }
            const bool now = isSatisfiedNow();
            if (now != last) {
                last = now;
                update(now);
            }
        }
    });
}

}  // namespace dovra
