#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace dovra {

class Clock;
class PathMonitor;

// Whether the machine is online, from a path monitor started on first use and kept running.
// Safe from any thread.
class OfflineConnectivity {
public:
    using MonitorFactory = std::function<std::unique_ptr<PathMonitor>()>;

    // `makeMonitor` defaults to the rtnetlink monitor; `clock` to the system clock.
    explicit OfflineConnectivity(MonitorFactory makeMonitor = {},
                                 std::shared_ptr<const Clock> clock = nullptr);
    ~OfflineConnectivity();
    OfflineConnectivity(const OfflineConnectivity&) = delete;
    OfflineConnectivity& operator=(const OfflineConnectivity&) = delete;

    // The program's instance. DOVRA_NETWORK_OVERRIDE set to "online" or "offline" makes it
    // report that instead of watching the network (for tests of the whole program).
    static OfflineConnectivity& shared();

    // Starts monitoring once; later calls do nothing.
    void start();
    // Starts, then waits up to `waitSeconds` (looking every 20 ms) for the first report; none
    // when none came. Once a report has come, answers at once. Blocking.
    std::optional<bool> isOnline(double waitSeconds);
    // The last report; none before the first.
    std::optional<bool> known() const;

private:
    struct State;
    MonitorFactory makeMonitor_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<State> state_;
    std::unique_ptr<PathMonitor> monitor_;  // guarded by state_'s lock
};

}  // namespace dovra
