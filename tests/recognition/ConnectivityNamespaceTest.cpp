// The rtnetlink path monitor inside a network namespace of our own: a test thread moves into
// a fresh namespace (only a loopback link, no route), where it can add links and routes
// without touching the machine's network.

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/NetlinkPathMonitor.hpp"
#include "recognition/OfflineConnectivity.hpp"

extern char** environ;

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Runs a program in the calling thread's namespaces; true when it exits with 0.
bool run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reports as they arrive, for waiting on.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> seen;

    void add(bool value) {
        std::lock_guard guard(lock);
        seen.push_back(value);
        changed.notify_all();
    }
    // Waits (up to a generous limit) for a report of `value` after the first `after` ones.
    bool waitFor(bool value, std::size_t after) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 30s, [&] {
            for (std::size_t i = after; i < seen.size(); ++i) {
                if (seen[i] == value) return true;
            }
            return false;
        });
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return seen.size();
    }
};

TEST(ConnectivityNamespace, OfflineWithoutADefaultRouteAndOnlineOnceOneComes) {
    std::optional<std::string> skipped;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = "cannot make a network namespace here (needs CAP_SYS_ADMIN)";
            return;
        }
        EXPECT_FALSE(NetlinkPathMonitor::isSatisfiedNow());

        // The connectivity object's monitor thread is started from here, so it watches this
        // namespace too.
        OfflineConnectivity connectivity;
        EXPECT_EQ(connectivity.isOnline(5.0), false);

        Reports reports;
        NetlinkPathMonitor monitor;
        monitor.start([&reports](bool satisfied) { reports.add(satisfied); });
        ASSERT_TRUE(reports.waitFor(false, 0));

        if (!run({"ip", "link", "add", "dovra0", "type", "veth", "peer", "name", "dovra1"})) {
            skipped = "cannot add a veth link here (no ip tool or veth support)";
            return;
        }
        ASSERT_TRUE(run({"ip", "link", "set", "lo", "up"}));
        // A default route over loopback alone does not count.
        ASSERT_TRUE(run({"ip", "route", "add", "default", "dev", "lo"}));
        EXPECT_FALSE(NetlinkPathMonitor::isSatisfiedNow());
        ASSERT_TRUE(run({"ip", "route", "del", "default", "dev", "lo"}));

        std::size_t before = reports.count();
        ASSERT_TRUE(run({"ip", "link", "set", "dovra1", "up"}));
        ASSERT_TRUE(run({"ip", "link", "set", "dovra0", "up"}));
        ASSERT_TRUE(run({"ip", "route", "add", "default", "dev", "dovra0"}));
        EXPECT_TRUE(reports.waitFor(true, before));
        EXPECT_TRUE(NetlinkPathMonitor::isSatisfiedNow());

        before = reports.count();
        ASSERT_TRUE(run({"ip", "link", "set", "dovra0", "down"}));
        EXPECT_TRUE(reports.waitFor(false, before));
    });
    inside.join();
    if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace dovra
