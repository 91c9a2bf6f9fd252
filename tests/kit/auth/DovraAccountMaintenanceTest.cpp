/*
 * Drives performMaintenance() with a clock moved by hand and checks its time limit, its
 * cancellation and the file sweep it does. The timing tests run it on a second thread with an
 * upkeep that blocks until stopped; the test thread then moves the clock or stops the caller,
 * waits until the upkeep has seen the stop, releases it and joins. The order of the recorded
 * events tells whether maintenance waited for the upkeep. The sweep test instead ages real files
 * and looks at which ones survive.
 */
#include "DovraAccountTestFixture.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/CancellationError.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

// An evidence upkeep that runs until it is cancelled, then waits for the test's release
// before ending, so the test can see whether maintenance waited for it.
class BlockingUpkeep {
public:
    // The returned function captures this object, so the stub has to outlive the maintenance call
    // that runs it.
    DovraAccount::EvidenceUpkeep upkeep() {
        return [this](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            started_ = true;
            changed_.notify_all();
            // The predicate is constantly false, so notifications alone never end this wait; only
            // a stop request does. The mutex is given up while waiting, which lets the test thread
            // read the flags.
            changed_.wait(lock, stop, [] { return false; });
            cancelled_ = stop.stop_requested();
            changed_.notify_all();
            // Holds the upkeep back after it has been cancelled. If maintenance returned without
            // waiting, its event could get in before "upkeep ended".
            changed_.wait(lock, [this] { return released_; });
            events_.push_back("upkeep ended");
        };
    }

    // Takes a member pointer so that one function serves both flags. The 30 seconds are real time,
    // not the test clock's, and only bound a failing run: on timeout the flag's value, false, is
    // returned.
    bool waitUntil(bool BlockingUpkeep::*flag) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return this->*flag; });
    }
    bool isCancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // The flag stays set, so a release that comes before the upkeep starts waiting for it is not
    // lost.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Lets the maintenance thread add its own event to the same list, under the same mutex, so the
    // two threads' events have one definite order.
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Public so that tests can name them as member pointers. They are shared between threads and
    // are read through waitUntil() or isCancelled(), which take the mutex.
    bool started_ = false;
    bool cancelled_ = false;

private:
    std::mutex mutex_;
    // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
    // no such overload.
    std::condition_variable_any changed_;
    bool released_ = false;
    std::vector<std::string> events_;
};

class DovraAccountMaintenanceTest : public DovraAccountFixture {};

TEST_F(DovraAccountMaintenanceTest, TimerCancelsABlockingUpkeepAfterAtLeastOneSecondAndWaitsForIt) {
    struct Case {
        double timeLimit;
        Clock::Duration allowed;
    };
    // A limit of zero, below one second, negative or not a number counts as one second; 90 is
    // taken as it is.
    const Case cases[] = {
        {0, 1s}, {0.25, 1s}, {-5, 1s}, {std::numeric_limits<double>::quiet_NaN(), 1s}, {90, 90s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeLimit);
        auto account = open();
        BlockingUpkeep stub;
        account->setEvidenceUpkeep(stub.upkeep());

        // Declared after the stub, so it is destroyed, and thereby joined, before the stub it
        // refers to.
        std::jthread maintenance([&] {
            account->performMaintenance(c.timeLimit);
            stub.note("maintenance returned");
        });
        ASSERT_TRUE(stub.waitUntil(&BlockingUpkeep::started_));
        // The clock may move only once the timer is waiting on it. Moved earlier, the deadline
        // would be counted from the later time and the steps below would miss it.
        ASSERT_TRUE(clock_->waitForWaiters(1));

        // One millisecond short of the limit, for instance 89.999 s of 90 s: the timer must still
        // be pending and the upkeep not cancelled. The next millisecond reaches the limit exactly.
        clock_->advance(c.allowed - 1ms);
        EXPECT_EQ(clock_->pendingTimers(), 1u);
        EXPECT_FALSE(stub.isCancelled());

        clock_->advance(1ms);
        ASSERT_TRUE(stub.waitUntil(&BlockingUpkeep::cancelled_));
        stub.release();
        maintenance.join();
        // The upkeep's event comes first only if performMaintenance() waited for it to end after
        // cancelling it.
        EXPECT_EQ(stub.events(),
                  (std::vector<std::string>{"upkeep ended", "maintenance returned"}));
    }
}

TEST_F(DovraAccountMaintenanceTest, AnUpkeepThatEndsFirstWinsAndItsErrorsAreDropped) {
    struct Case {
        const char* name;
        DovraAccount::EvidenceUpkeep upkeep;
    };
    // Atomic because the upkeep may run on another thread than the one that reads the count.
    std::atomic<int> runs{0};
    const Case cases[] = {
        {"returns", [&](std::stop_token) { ++runs; }},
        {"throws",
         [&](std::stop_token) {
             ++runs;
             throw std::runtime_error("offline");
         }},
        {"cancelled",
         [&](std::stop_token) {
             ++runs;
             throw CancellationError();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runs = 0;
        auto account = open();
        account->setEvidenceUpkeep(c.upkeep);
        // The clock is not moved in this test, so the call can return only because the upkeep
        // ended. Neither an ordinary error nor a cancellation may reach the caller.
        EXPECT_NO_THROW(account->performMaintenance(90));
        EXPECT_EQ(runs.load(), 1);
        // The 90-second timer has to be withdrawn when the upkeep wins, or it would stay waiting
        // on the clock.
        EXPECT_EQ(clock_->pendingTimers(), 0u);
    }
}

TEST_F(DovraAccountMaintenanceTest, StoppingTheCallerCancelsAndWaitsForTheUpkeep) {
    auto account = open();
    BlockingUpkeep stub;
    account->setEvidenceUpkeep(stub.upkeep());
    std::stop_source caller;

    std::jthread maintenance([&] {
        account->performMaintenance(90, caller.get_token());
        stub.note("maintenance returned");
    });
    ASSERT_TRUE(stub.waitUntil(&BlockingUpkeep::started_));
    // The clock stands still, so this request is the only thing that can cancel the upkeep.
    caller.request_stop();
    ASSERT_TRUE(stub.waitUntil(&BlockingUpkeep::cancelled_));
    stub.release();
    maintenance.join();
    EXPECT_EQ(stub.events(), (std::vector<std::string>{"upkeep ended", "maintenance returned"}));
    EXPECT_EQ(clock_->pendingTimers(), 0u);
}

// Temporaries that interrupted writes left in the account's folders go in the upkeep once
// older than the bound by the account's clock; younger ones and foreign files stay.
TEST_F(DovraAccountMaintenanceTest, UpkeepRemovesOldTemporariesOfInterruptedWrites) {
    // The stores sweep on first use by the file system's own time, so the account's clock
    // must agree with it, as it does outside tests.
    clock_->setDate(Date::fromSystem(std::chrono::system_clock::now()));
    auto account = open();
    const auto now = clock_->date().toSystem();
    const std::filesystem::path audio = account->directory() / "dictation-audio";
    const std::filesystem::path recordings = account->directory() / "recordings";
    const std::filesystem::path evidence = account->directory() / "voice-evidence";
    struct Leftover {
        std::filesystem::path path;
        Clock::Duration age;
        bool removed;
    };
    // Ages lie one second on either side of staleTemporaryAge. ".history.sealed.tmp-Old12" is old
    // enough but has five characters after "tmp-" where the removed ones have six, so it does not
    // count as a temporary and stays, as does "notes.txt".
    const Leftover leftovers[] = {
        {account->directory() / ".history.sealed.tmp-Old123", staleTemporaryAge + 1s, true},
        {account->directory() / ".dictionary.sealed.tmp-New456", staleTemporaryAge - 1s, false},
        {account->directory() / ".history.sealed.tmp-Old12", staleTemporaryAge + 1s, false},
        {account->directory() / "notes.txt", staleTemporaryAge + 1s, false},
        {audio / ".0123.sealed.tmp-Old789", std::chrono::hours(24), true},
        {audio / ".4567.sealed.tmp-New012", 0s, false},
        // Every folder a store writes, and audio no record names.
        {recordings / ".index.sealed.tmp-Old345", staleTemporaryAge + 1s, true},
        {recordings / "abcd" / ".meta.sealed.tmp-Old678", staleTemporaryAge + 1s, true},
        {recordings / "abcd" / "part-0.audio", staleTemporaryAge + 1s, true},
        {recordings / "abcd" / "part-1.audio", staleTemporaryAge - 1s, false},
        {evidence / ".abcd.audio.tmp-Old901", staleTemporaryAge + 1s, true},
        {evidence / "abcd.audio", staleTemporaryAge + 1s, true},
        {evidence / "ef01.audio", staleTemporaryAge - 1s, false},
    };
    for (const Leftover& leftover : leftovers) {
        writeFile(leftover.path, "partial");
        // Set after the write, which would otherwise stamp the file with the present time.
        ScratchFolder::setModified(
            leftover.path,
            now - std::chrono::duration_cast<std::chrono::system_clock::duration>(leftover.age));
    }

    // No evidence upkeep is set on this account, so the sweep is part of maintenance itself and
    // does not depend on one.
    account->performMaintenance(90);

    for (const Leftover& leftover : leftovers) {
        SCOPED_TRACE(leftover.path.filename().string());
        EXPECT_EQ(std::filesystem::exists(leftover.path), !leftover.removed);
    }
}

TEST_F(DovraAccountMaintenanceTest, NothingRunsOnAClosedAccountOrWithoutAnUpkeep) {
    auto account = open();
    // Without an upkeep there is nothing to limit, so no timer is left on the clock either.
    EXPECT_NO_THROW(account->performMaintenance(90));
    EXPECT_EQ(clock_->pendingTimers(), 0u);

    int runs = 0;
    account->setEvidenceUpkeep([&](std::stop_token) { ++runs; });
    account->close();
    account->performMaintenance(90);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(clock_->pendingTimers(), 0u);
}

}  // namespace
}  // namespace dovra::test
