#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/AtomicWriteSeam.hpp"
#include "foundation/MainQueue.hpp"

namespace dovra::test {

// A main queue in front of another that times every turn it runs: the longest one since the
// last reset tells whether the main thread was kept busy, and the longest time a turn spent
// asleep (off the processor without waiting for one) whether it waited for something, such as
// a disk flush: unlike the turn's length, that does not grow when a loaded machine makes the
// thread wait its turn on a processor. Work the test calls directly on the main thread counts
// through `turn()`.
class MainQueueWatchdog final : public MainQueue {
    using Clock = std::chrono::steady_clock;
    using Nanos = std::chrono::nanoseconds;
    static void raise(std::atomic<Nanos::rep>& longest, Nanos took) {
        auto seen = longest.load();
        while (took.count() > seen && !longest.compare_exchange_weak(seen, took.count())) {
        }
    }
    // The calling thread's time on a processor plus its time waiting for one, from the
    // scheduler's statistics; none where the kernel keeps none.
    static std::optional<Nanos> scheduledTime() {
        std::ifstream stats("/proc/thread-self/schedstat");
        long long running = 0;
        long long waiting = 0;
        if (!(stats >> running >> waiting)) return std::nullopt;
        return Nanos(running + waiting);
    }
    struct State {
        std::shared_ptr<MainQueue> inner;
        std::atomic<Nanos::rep> longest{0};
        std::atomic<Nanos::rep> longestAsleep{0};
    };
    class Timed {
    public:
        explicit Timed(State& state)
            : state_(state), start_(Clock::now()), scheduledAtStart_(scheduledTime()) {}
        ~Timed() {
            const Nanos took = std::chrono::duration_cast<Nanos>(Clock::now() - start_);
            raise(state_.longest, took);
            const std::optional<Nanos> scheduled = scheduledTime();
            // Without the statistics, the whole turn counts as asleep: the stricter reading.
            raise(state_.longestAsleep,
                  scheduled && scheduledAtStart_ ? took - (*scheduled - *scheduledAtStart_) : took);
        }
        Timed(const Timed&) = delete;
        Timed& operator=(const Timed&) = delete;

    private:
        State& state_;
        Clock::time_point start_;
        std::optional<Nanos> scheduledAtStart_;
    };

public:
    explicit MainQueueWatchdog(std::shared_ptr<MainQueue> inner)
        : state_(std::make_shared<State>()) {
        state_->inner = std::move(inner);
    }

    void post(std::function<void()> work) override {
        state_->inner->post([state = state_, work = std::move(work)] {
            Timed timed(*state);
            work();
        });
    }
    bool isMainThread() const override { return state_->inner->isMainThread(); }

    // Times the scope as one turn of the main queue: `auto turn = dog.turn();`.
    class Turn {
    public:
        explicit Turn(MainQueueWatchdog& dog) : timed_(*dog.state_) {}

    private:
        Timed timed_;
    };
    [[nodiscard]] std::unique_ptr<Turn> turn() { return std::make_unique<Turn>(*this); }

    Nanos longestTurn() const { return Nanos(state_->longest.load()); }
    // The longest a turn slept: a wait for a lock, a flush or a reply.
    Nanos longestSleep() const { return Nanos(state_->longestAsleep.load()); }
    void reset() {
        state_->longest.store(0);
        state_->longestAsleep.store(0);
    }

private:
    std::shared_ptr<State> state_;
};

// Plays a slow disk for the scope: every atomic write sleeps `delay` before its flush, and the
// flushes that ran on `queue`'s main thread are counted, so a test can tell that none did.
class SlowDisk {
public:
    SlowDisk(std::shared_ptr<MainQueue> queue, std::chrono::milliseconds delay)
        : counts_(std::make_shared<Counts>()) {
        setAtomicWriteFlushHookForTesting([counts = counts_, queue = std::move(queue), delay] {
            if (queue->isMainThread()) counts->onMain.fetch_add(1);
            counts->all.fetch_add(1);
            std::this_thread::sleep_for(delay);
        });
    }
    ~SlowDisk() { setAtomicWriteFlushHookForTesting({}); }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

    int flushesOnMain() const { return counts_->onMain.load(); }
    int flushes() const { return counts_->all.load(); }

private:
    struct Counts {
        std::atomic<int> onMain{0};
        std::atomic<int> all{0};
    };
    std::shared_ptr<Counts> counts_;
};

// Plays a disk that holds every atomic write just before its flush until the test lets it go,
// so a test can act while a write is on the disk and know it is still there, without timing.
// The writes go on in the order they reach the disk; the hold ends with the scope.
class HeldDisk {
public:
    HeldDisk() : gate_(std::make_shared<Gate>()) {
        setAtomicWriteFlushHookForTesting([gate = gate_] {
            std::unique_lock lock(gate->mutex);
            const int ticket = gate->arrived++;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return ticket < gate->allowed; });
            ++gate->passed;
            gate->changed.notify_all();
        });
    }
    ~HeldDisk() {
        release(INT_MAX);
        setAtomicWriteFlushHookForTesting({});
    }
    HeldDisk(const HeldDisk&) = delete;
    HeldDisk& operator=(const HeldDisk&) = delete;

    // Waits until `count` writes in all have reached the disk (held or let go since); false
    // when they have not within `limit`, a bound for a test that would otherwise hang.
    bool waitForArrived(int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(gate_->mutex);
        return gate_->changed.wait_for(lock, limit, [&] { return gate_->arrived >= count; });
    }
    // Lets the next `count` writes, held now or arriving later, flush.
    void release(int count = 1) {
        std::lock_guard lock(gate_->mutex);
        gate_->allowed = count > INT_MAX - gate_->allowed ? INT_MAX : gate_->allowed + count;
        gate_->changed.notify_all();
    }
    // How many writes have gone past the hold to their flush.
    int passed() const {
        std::lock_guard lock(gate_->mutex);
        return gate_->passed;
    }

private:
    struct Gate {
        mutable std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        int allowed = 0;
        int passed = 0;
    };
    std::shared_ptr<Gate> gate_;
};

}  // namespace dovra::test
