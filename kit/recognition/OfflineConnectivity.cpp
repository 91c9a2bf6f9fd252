/*
 * Keeps the last online or offline report of a path monitor and lets callers poll for the first
 * one. The monitor is created once, by the first start, and writes into a state object that one
 * lock guards. Its callback holds that state only weakly, so a late report cannot reach a
 * destroyed object.
 */
#include "recognition/OfflineConnectivity.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "foundation/Clock.hpp"
#include "foundation/SystemClock.hpp"
#include "platform/NetlinkPathMonitor.hpp"
#include "platform/PathMonitor.hpp"

namespace dovra {
namespace {

// Reports a fixed answer.
class FixedPathMonitor final : public PathMonitor {
public:
    explicit FixedPathMonitor(bool satisfied) : satisfied_(satisfied) {}
    // Reports from within start, on the caller's own thread, which is the case the early path in
    // OfflineConnectivity::start handles.
    void start(Update update) override { update(satisfied_); }

private:
    bool satisfied_;
};

}  // namespace

struct OfflineConnectivity::State {
    mutable std::mutex lock;
    std::optional<bool> known;
};

OfflineConnectivity::OfflineConnectivity(MonitorFactory makeMonitor,
                                         std::shared_ptr<const Clock> clock)
    : makeMonitor_(std::move(makeMonitor)),
      clock_(std::move(clock)),
      state_(std::make_shared<State>()) {
    if (!makeMonitor_) {
        makeMonitor_ = [] { return std::make_unique<NetlinkPathMonitor>(); };
    }
    if (!clock_) clock_ = std::make_shared<SystemClock>();
}

OfflineConnectivity::~OfflineConnectivity() {
    // Declared outside the locked block so that the monitor moved into it is destroyed after the
    // lock is released.
    std::unique_ptr<PathMonitor> monitor;
    {
        std::lock_guard guard(state_->lock);
        monitor = std::move(monitor_);
    }
    // Destroyed without our lock held: its thread may be reporting.
}

OfflineConnectivity& OfflineConnectivity::shared() {
    static OfflineConnectivity instance([]() -> std::unique_ptr<PathMonitor> {
        const char* forced = std::getenv("DOVRA_NETWORK_OVERRIDE");
        if (forced != nullptr && std::string_view(forced) == "online") {
            return std::make_unique<FixedPathMonitor>(true);
        }
        if (forced != nullptr && std::string_view(forced) == "offline") {
            return std::make_unique<FixedPathMonitor>(false);
        }
        return std::make_unique<NetlinkPathMonitor>();
    });
    return instance;
}

void OfflineConnectivity::start() {
    std::lock_guard guard(state_->lock);
    if (monitor_) return;
    monitor_ = makeMonitor_();
    std::weak_ptr<State> weak = state_;
    // A monitor may report from within start, under our lock: the report must not lock again.
    // Reports that arrive during start are kept aside and applied after it.
    auto early = std::make_shared<std::optional<bool>>();
    auto starting = std::make_shared<std::atomic<bool>>(true);
    const std::thread::id starter = std::this_thread::get_id();
    monitor_->start([weak, early, starting, starter](bool satisfied) {
        // Both tests are needed. A report on another thread must not touch `early`, which has no
        // lock; it waits for the state's lock until start returns. A later report on the starting
        // thread finds `starting` false and locks as usual.
        if (*starting && std::this_thread::get_id() == starter) {
            *early = satisfied;
            return;
        }
        if (auto state = weak.lock()) {
            std::lock_guard guard(state->lock);
            state->known = satisfied;
        }
    });
    *starting = false;
    // Of several early reports the last one counts: true and then false leaves false.
    if (*early && !state_->known) state_->known = *early;
}

std::optional<bool> OfflineConnectivity::isOnline(double waitSeconds) {
    start();
    const auto deadline = clock_->now() + std::chrono::duration_cast<Clock::Duration>(
                                              std::chrono::duration<double>(waitSeconds));
    for (;;) {
        // Looked up before the deadline is tested, so a wait of 0 still returns a known answer.
        // With 0.05 seconds it looks at about 0, 20, 40 and 60 ms, so the call may overrun by part
        // of a pause.
        if (auto value = known()) return value;
        if (clock_->now() >= deadline) return std::nullopt;
        clock_->trySleepFor(std::chrono::milliseconds(20), {});
    }
}

std::optional<bool> OfflineConnectivity::known() const {
    std::lock_guard guard(state_->lock);
    return state_->known;
}

}  // namespace dovra
