// The time saved from several threads at once: deliveries recording, the summary being read,
// and the account closing in the middle of it all.

#include "foundation/Bytes.hpp"
#include "storage/SecureBox.hpp"
#include "usage/TimeSavedService.hpp"

#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

// Four writers, one reader and one closer share a service. Two things must hold: a record reported
// as counted is in the saved file, and a record begun after the close has finished is turned down.
TEST(TimeSavedThreadsTest, RecordsAtOnceAreAllCountedAndNoneLandsAfterTheClose) {
    test::ScratchFolder scratch;
    auto box = std::make_shared<SecureBox>(randomBytes(32));
    // The service asks this flag through the callback, so the closing thread can switch the
    // account off from outside.
    auto open = std::make_shared<std::atomic<bool>>(true);
    auto service = TimeSavedService::shared(scratch / "account", box, nullptr,
                                            [open] { return open->load(); });
    constexpr int writers = 4;
    constexpr int each = 25;
    std::atomic<int> counted{0};
    std::atomic<int> afterClose{0};
    std::atomic<bool> closed{false};
    // Six parties, the four writers plus the reader and the closer, so nobody starts before the
    // rest are ready.
    std::barrier start(writers + 2);
    {
        // Leaving this block joins the jthreads, so the totals below are final when they are read.
        std::vector<std::jthread> running;
        for (int w = 0; w < writers; ++w) {
            running.emplace_back([&, w] {
                start.arrive_and_wait();
                for (int i = 0; i < each; ++i) {
                    // Sampled before record: a call already under way when the close happens may
                    // still succeed, and only one that began after it counts as late.
                    const bool wasClosed = closed.load();
                    // Ids such as "2.7" combine writer and index, so no two records share one and
                    // the size of state.ids equals the number recorded.
                    if (service->record(std::to_string(w) + "." + std::to_string(i), 1000, "Hi.",
                                        {"en"}, "dictation")) {
                        ++counted;
                        if (wasClosed) ++afterClose;
                    }
                }
            });
        }
        running.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 20; ++i) (void)service->view();
        });
        running.emplace_back([&] {
            start.arrive_and_wait();
            while (counted.load() < writers * each / 2) std::this_thread::yield();
            // The closer waits for 50 of the 100 possible records, so the close falls among the
            // writers' calls. `closed` is set last, once close() has returned; set earlier, it
            // would flag records that were still in time.
            open->store(false);
            service->close();
            closed = true;
        });
    }
    EXPECT_EQ(afterClose.load(), 0);
    const TimeSavedState state = TimeSavedState::fromJson(
        SealedFile{scratch / "account" / TimeSavedService::fileName, box}.load());
    EXPECT_EQ(static_cast<int>(state.ids.size()), counted.load()) << "no count was lost";
    // Each accepted record carries 1000, so 60 accepted records would give 60000.
    EXPECT_EQ(state.localActive, counted.load() * 1000);
    EXPECT_GE(counted.load(), writers * each / 2);
}

}  // namespace
}  // namespace dovra
