/*
 * Checks that overlapping callers of one SingleFlight share a single run, and how a cancelled
 * wait, a failure or a detach affects them. Callers puts each call on its own thread and turns its
 * end into a string, while Refresh holds a run open until the test releases it. Before a step that
 * depends on timing, the tests wait until callers are counted or the run has started, because
 * thread scheduling gives no order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/SingleFlight.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {
namespace {

// A refresh the test lets finish: it counts its runs and, once released with true, answers
// "token<run>" (false: fails).
struct Refresh {
    std::atomic<int> runs{0};
    OneShot<bool> started;
    OneShot<bool> release;

    auto fn() {
        return [this](std::stop_token stop) {
            // Counts per Refresh object, so the first run of any Refresh answers "token1"; the
            // tests compare runs to tell which one served a caller.
            const int run = ++runs;
            started.set(true);
            if (!release.get(stop)) {
                throw std::runtime_error("refused");
            }
            return "token" + std::to_string(run);
        };
    }
};

// Callers on threads of their own; each outcome is the token, "cancelled" or "error".
class Callers {
public:
    explicit Callers(SingleFlight<std::string>& flight) : flight_(flight) {}
    ~Callers() {
        for (auto& t : threads_) {
            t.join();
        }
    }

    std::size_t start(Refresh& refresh, std::stop_token stop = {}) {
        OneShot<std::string> outcome;
        outcomes_.push_back(outcome);
        // The thread holds its own copy of the outcome, which shares its state with the one in
        // outcomes_, so growth of that vector cannot disturb it.
        threads_.emplace_back([this, &refresh, stop, outcome] {
            // An exception leaving a thread function would terminate the process, so failures
            // become outcome strings.
            try {
                outcome.set(flight_.run(refresh.fn(), stop));
            } catch (const CancellationError&) {
                outcome.set("cancelled");
            } catch (const std::exception&) {
                outcome.set("error");
            }
        });
        return outcomes_.size() - 1;
    }
    std::string outcome(std::size_t index) const { return outcomes_[index].get(); }

private:
    SingleFlight<std::string>& flight_;
    std::vector<OneShot<std::string>> outcomes_;
    std::vector<std::thread> threads_;
};

class SingleFlightTest : public ::testing::Test {
protected:
    bool waitingCallers(std::size_t n) {
        return test::eventually([&] { return flight.waitingCallers() == n; });
    }

    // Declared before the flight that is built on it, so it is destroyed after the flight.
    ThreadPool pool;
    SingleFlight<std::string> flight{pool};
};

TEST_F(SingleFlightTest, TenCallersShareOneRefresh) {
    Refresh refresh;
    Callers callers(flight);
    for (int i = 0; i < 10; ++i) {
        callers.start(refresh);
    }
    // A caller arriving after the release could find the run over and start another, which would
    // answer "token2".
    ASSERT_TRUE(waitingCallers(10));
    refresh.release.set(true);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(callers.outcome(i), "token1");
    }
    EXPECT_EQ(refresh.runs, 1);
    // Checked without polling: the slot has to be free by the time the callers have their answers.
    EXPECT_FALSE(flight.isRunning());
}

// The starter gives up while its refresh runs: the refresh goes on for a caller that joins it,
// and once it has ended the next caller gets a fresh one rather than a dead slot.
TEST_F(SingleFlightTest, CancelledStarterLeavesLaterCallersAFreshRefresh) {
    Refresh first;
    Callers callers(flight);
    std::stop_source starterStop;
    const auto starter = callers.start(first, starterStop.get_token());
    first.started.get();
    starterStop.request_stop();
    EXPECT_EQ(callers.outcome(starter), "cancelled");
    EXPECT_TRUE(flight.isRunning());

    Refresh unused;
    const auto joiner = callers.start(unused);
    // The starter no longer counts, so the one waiting is the joiner. Released earlier, the first
    // run could end before the join, and the joiner would then block in unused, which is never
    // released.
    ASSERT_TRUE(waitingCallers(1));
    first.release.set(true);
    EXPECT_EQ(callers.outcome(joiner), "token1");
    EXPECT_EQ(unused.runs, 0);

    Refresh second;
    // Released ahead of the call, so this run does not block.
    second.release.set(true);
    EXPECT_EQ(callers.outcome(callers.start(second)), "token1");
    EXPECT_EQ(second.runs, 1);
    EXPECT_EQ(first.runs, 1);
}

TEST_F(SingleFlightTest, FailedRefreshReachesItsCallersOnlyAndTheNextOneStartsAgain) {
    Refresh failing;
    Callers callers(flight);
    const auto a = callers.start(failing);
    const auto b = callers.start(failing);
    ASSERT_TRUE(waitingCallers(2));
    failing.release.set(false);
    EXPECT_EQ(callers.outcome(a), "error");
    EXPECT_EQ(callers.outcome(b), "error");

    Refresh next;
    next.release.set(true);
    EXPECT_EQ(callers.outcome(callers.start(next)), "token1");
}

TEST_F(SingleFlightTest, CallersCancellationEndsOnlyItsOwnWait) {
    Refresh refresh;
    Callers callers(flight);
    std::stop_source leaving;
    const auto stays = callers.start(refresh);
    // Either thread may reach the flight first, so the outcome must hold whether the leaving
    // caller started the run or joined it.
    const auto leaves = callers.start(refresh, leaving.get_token());
    ASSERT_TRUE(waitingCallers(2));
    leaving.request_stop();
    EXPECT_EQ(callers.outcome(leaves), "cancelled");
    refresh.release.set(true);
    EXPECT_EQ(callers.outcome(stays), "token1");
    EXPECT_EQ(refresh.runs, 1);
}

TEST_F(SingleFlightTest, DetachedRefreshStillServesItsCallersWhileANewOneStarts) {
    Refresh old;
    Callers callers(flight);
    const auto oldCaller = callers.start(old);
    // Makes sure the old run is under way, and still blocked on its release, when it is detached.
    old.started.get();
    flight.detach();
    Refresh fresh;
    fresh.release.set(true);
    EXPECT_EQ(callers.outcome(callers.start(fresh)), "token1");
    old.release.set(true);
    EXPECT_EQ(callers.outcome(oldCaller), "token1");
    EXPECT_EQ(old.runs, 1);
    EXPECT_EQ(fresh.runs, 1);
}

}  // namespace
}  // namespace dovra
