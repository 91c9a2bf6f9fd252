/*
 * Drives the account sync loop on a fake clock and a hand-run main queue, so waits of minutes pass
 * at once and can be checked to the millisecond. The fixture supplies the loop's hooks: whether
 * the account is active, whether sync is on, the sync itself and the random factor for waits. Each
 * sync takes its outcome from a script, and counters record how often the loop looked and how
 * often it synced. Tests start the loop, move the clock and compare the counters.
 */
#include "sync/AccountSyncLoop.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "platform/APIError.hpp"
#include "sync/SyncStopped.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>

namespace dovra {
namespace {

// The co_return makes this a coroutine, so the failure is raised inside the task the loop awaits.
// Taking the pointer by value keeps the exception alive in the coroutine after the hook's local
// variable is gone.
Task<void> scriptedPass(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    co_return;
}

Task<bool> answer(bool value) { co_return value; }

std::exception_ptr failure(std::int64_t status) {
    return std::make_exception_ptr(APIError(status, status == 0 ? "network" : "failed"));
}

class AccountSyncLoopTest : public ::testing::Test {
protected:
    ManualMainQueue queue_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    bool active_ = true;
    bool on_ = true;
    int syncs_ = 0;
    int looks_ = 0;  // passes, with sync on or off
    double jitter_ = 1.0;
    bool drawJitter_ = false;  // the loop's own random factor instead of jitter_
    bool closeDuringSync_ = false;
    std::deque<std::exception_ptr> script_;  // outcomes of the next syncs; success after
    SpawnedTask<void> loop_;

    // Returns once the first pass has run and the loop is waiting or has ended. Tests may call it
    // again after the previous loop is done; the clock then continues from where it stood.
    void start() {
        AccountSyncLoop::Hooks hooks;
        hooks.isActive = [this] { return active_; };
        hooks.shouldSync = [this] {
            ++looks_;
            return answer(on_);
        };
        hooks.sync = [this] {
            ++syncs_;
            if (closeDuringSync_) active_ = false;
            std::exception_ptr next;
            if (!script_.empty()) {
                next = script_.front();
                script_.pop_front();
            }
            return scriptedPass(next);
        };
        // Leaving the hook empty makes the loop draw its own factor.
        if (!drawJitter_) hooks.jitter = [this] { return jitter_; };
        loop_ = spawnMain(queue_, AccountSyncLoop::run(std::move(hooks), clock_));
        queue_.runUntilIdle();
    }
    // Moving the clock only makes timers due; the queue must then run for the waiting loop to
    // resume.
    void advance(double seconds) {
        clock_->advance(durationFromSeconds(seconds));
        queue_.runUntilIdle();
    }
    // The next pass comes exactly `seconds` after the last one.
    void expectWait(double seconds) {
        // Counts looks rather than syncs, so it also works with sync off. For 8 s it moves 7.999 s
        // and expects no pass, then 0.001 s more and expects exactly one.
        const int before = looks_;
        advance(seconds - 0.001);
        EXPECT_EQ(looks_, before) << "woke before " << seconds << " s";
        advance(0.001);
        EXPECT_EQ(looks_, before + 1) << "did not wake after " << seconds << " s";
    }
    // The hooks point into this fixture, so the loop must have finished before the fixture's
    // members are destroyed.
    void TearDown() override {
        loop_.cancel();
        queue_.runUntilIdle();
        EXPECT_TRUE(loop_.isDone());
    }
};

TEST_F(AccountSyncLoopTest, SyncsAtOnceAndThenEveryFiveMinutes) {
    start();
    EXPECT_EQ(syncs_, 1);
    expectWait(300);
    expectWait(300);
    EXPECT_EQ(syncs_, 3);
}

TEST_F(AccountSyncLoopTest, WithSyncOffItOnlyLooksAgainEveryFiveMinutes) {
    on_ = false;
    start();
    expectWait(300);
    EXPECT_EQ(syncs_, 0);
    on_ = true;
    expectWait(300);
    EXPECT_EQ(syncs_, 1);
}

TEST_F(AccountSyncLoopTest, FailuresLengthenTheWaitAndASuccessResetsIt) {
    jitter_ = 0.8;
    // A network failure (status 0) and a 500 count alike in the doubling. Once the script runs out
    // syncs succeed, which is why the last wait is 300 s.
    script_ = {failure(0),   failure(500), failure(0),  nullptr,
               failure(403), failure(403), failure(401)};
    start();
    expectWait(8);    // 10 s × 0.8
    expectWait(16);   // 20 s × 0.8
    expectWait(32);   // 40 s × 0.8 after the third
    expectWait(300);  // a success: the regular period, no jitter
    expectWait(600);  // a sign-in failure: 600 s, whatever the count
    expectWait(600);
    expectWait(600);
    expectWait(300);
}

TEST_F(AccountSyncLoopTest, ManyFailuresStayWithinTheLongestWait) {
    for (int i = 0; i < 25; ++i)
        script_.push_back(std::make_exception_ptr(std::runtime_error("x")));
    jitter_ = 1.3;
    start();
    // The base doubles from 10 s to 320 s, and 320 × 1.3 gives 416. The next doubling, 640, is
    // capped at 600 before the factor applies, giving 780. These 6 waits and the 18 below follow
    // the first sync, hence 25 in all.
    for (double wait : {13.0, 26.0, 52.0, 104.0, 208.0, 416.0}) expectWait(wait);
    for (int i = 0; i < 18; ++i) expectWait(780);
    EXPECT_EQ(syncs_, 25);
}

TEST_F(AccountSyncLoopTest, SyncStoppedOrCancelledEndsTheLoopAtOnce) {
    for (std::exception_ptr end :
         {std::make_exception_ptr(SyncStopped()), std::make_exception_ptr(CancellationError())}) {
        script_ = {end};
        syncs_ = 0;
        start();
        EXPECT_TRUE(loop_.isDone());
        // Both exceptions are a normal end: the task finishes without an error and leaves no timer
        // that could wake it.
        EXPECT_EQ(loop_.error(), nullptr);
        EXPECT_EQ(clock_->pendingTimers(), 0u);
        advance(3600);
        EXPECT_EQ(syncs_, 1);
    }
}

TEST_F(AccountSyncLoopTest, CancellingDuringTheWaitEndsWithoutAnotherSync) {
    start();
    advance(100);
    loop_.cancel();
    queue_.runUntilIdle();
    EXPECT_TRUE(loop_.isDone());
    EXPECT_EQ(loop_.error(), nullptr);
    advance(3600);
    EXPECT_EQ(syncs_, 1);
}

TEST_F(AccountSyncLoopTest, EndsOnceTheAccountIsNoLongerActive) {
    start();
    // The loop is asleep at this point, so it notices the change only when the 300 s are over, and
    // must then end without syncing.
    active_ = false;
    advance(300);
    EXPECT_TRUE(loop_.isDone());
    EXPECT_EQ(syncs_, 1);

    // An account that closed during the sync ends the loop before it waits.
    active_ = true;
    closeDuringSync_ = true;
    // The failure would normally lead to a 10 s wait; the absence of a timer shows that the closed
    // account is noticed first.
    script_ = {failure(500)};
    syncs_ = 0;
    start();
    EXPECT_TRUE(loop_.isDone());
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    EXPECT_EQ(syncs_, 1);
}

TEST_F(AccountSyncLoopTest, DrawnJitterKeepsTheWaitWithinItsBounds) {
    drawJitter_ = true;
    script_ = {failure(0)};
    start();
    // The first failure's base wait is 10 s, so factors from 0.7 to 1.3 allow 7 to 13 s. Nothing
    // may happen by 6.999 s, and the pass must have come by 13.001 s.
    advance(7 - 0.001);
    EXPECT_EQ(looks_, 1);
    advance(6.002);
    EXPECT_EQ(looks_, 2);
}

}  // namespace
}  // namespace dovra
