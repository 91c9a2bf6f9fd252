/*
 * Follows an account's time-saved service through the account's life: first record, sign-out,
 * erasure and destruction during a sync. Most checks go through record() and then look at the file
 * in the account's folder or at the service's view. The tests keep hold of an old account or its
 * service after the end, to show that late calls no longer change anything on disk. The sync test
 * swaps in a transport that blocks, so the account is destroyed while a request is certainly in
 * flight.
 */
#include "DovraAccountTestFixture.hpp"

#include "foundation/CancellationError.hpp"
#include "usage/TimeSavedService.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace dovra::test {
namespace {

// Holds every request until it is stopped.
class StallingTransport final : public HTTPTransport {
public:
    HTTPResponse send(const HTTPRequest&, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        // The predicate is never true, so notifications alone cannot end this wait; only a stop
        // request does. The lock is held again on return, which guards the increment of stopped_.
        changed_.wait(lock, stop, [] { return false; });
        ++stopped_;
        changed_.notify_all();
        throw CancellationError();
    }

    bool waitEntered(int count) {
        std::unique_lock lock(mutex_);
        // The time limit turns a request that never comes into a failed assertion instead of a
        // hang.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= count; });
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    int stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int entered_ = 0;
    int stopped_ = 0;
};

class DovraAccountTimeSavedTest : public DovraAccountFixture {
protected:
    // Each accepted call adds 60'000, which the view reports as 60 seconds; a refused call returns
    // false.
    static bool record(DovraAccount& account, const std::string& id) {
        return account.timeSaved()->record(id, 60'000, "Hello world.", {"en"}, "dictation");
    }
};

TEST_F(DovraAccountTimeSavedTest, TheAccountCountsIntoItsOwnFolder) {
    auto account = open("user-a");
    ASSERT_TRUE(account->timeSavedService());
    EXPECT_EQ(account->timeSaved(), account->timeSavedService());
    EXPECT_EQ(account->timeSavedService()->file().url,
              account->directory() / TimeSavedService::fileName);
    EXPECT_FALSE(std::filesystem::exists(account->directory())) << "opening writes nothing";

    ASSERT_TRUE(record(*account, "v1.1"));
    EXPECT_TRUE(std::filesystem::exists(account->directory() / TimeSavedService::fileName));
    EXPECT_EQ(account->timeSavedService()->view(), (TimeSavedView{true, 60, 0, true}));
}

TEST_F(DovraAccountTimeSavedTest, ASignOutKeepsTheFileForTheNextSignIn) {
    auto first = open("user-a");
    ASSERT_TRUE(record(*first, "v1.1"));
    first->close();
    EXPECT_FALSE(record(*first, "v1.2")) << "closed with the account";

    auto again = open("user-a");
    // Still 60, not 120: the refused v1.2 left no trace in the file.
    EXPECT_EQ(again->timeSavedService()->view().voiceSeconds, 60);
    ASSERT_TRUE(record(*again, "v1.3"));
    // The old account's service can no longer reach the file, not even to reset it.
    first->timeSavedService()->reset();
    // 60 carried over plus 60 from v1.3 makes 120, so the old service's reset changed nothing.
    EXPECT_EQ(again->timeSavedService()->view().voiceSeconds, 120);
}

TEST_F(DovraAccountTimeSavedTest, ErasureTakesTheFileWithTheFolderForGood) {
    ScratchFolder temporary;
    auto account = open("user-a");
    ASSERT_TRUE(record(*account, "v1.1"));
    // A reference of its own lets the test call the service after the erasure.
    const std::shared_ptr<TimeSavedService> service = account->timeSavedService();
    account->erase(temporary.path());
    EXPECT_FALSE(std::filesystem::exists(account->directory()));
    EXPECT_FALSE(service->record("v1.2", 1000, "Hello.", {"en"}, "dictation"));
    EXPECT_TRUE(service->sync({}));
    EXPECT_FALSE(std::filesystem::exists(account->directory())) << "the folder came back";
}

TEST_F(DovraAccountTimeSavedTest, TheAccountsEndStopsAndWaitsForASyncInFlight) {
    // Built by hand because open() installs a transport that throws, and the test must keep this
    // one to read its counters.
    auto transport = std::make_shared<StallingTransport>();
    auto api = std::make_shared<DovraAPI>("https://api.example.invalid", transport,
                                          [](bool, std::stop_token) { return std::string("t"); });
    auto account =
        std::make_unique<DovraAccount>(SignedInUser{"user-a", "a@example.com"}, api, box_, root_,
                                       defaults_, std::vector<std::string>{}, clock_);
    const std::shared_ptr<TimeSavedService> service = account->timeSavedService();
    account->timeSaved()->startSync();
    // Without this wait the account could end before the sync reached the transport, and stopped()
    // would be 0.
    ASSERT_TRUE(transport->waitEntered(1));

    account.reset();
    // Read straight after the reset with no waiting, so the destructor itself must have waited for
    // the request to unwind.
    EXPECT_EQ(transport->stopped(), 1) << "the sync ended before the account did";
    EXPECT_EQ(service.use_count(), 1) << "the sync let go of the service";
    EXPECT_FALSE(service->view().isStale) << "a stopped sync is no failed one";

    service->startSync();
    EXPECT_EQ(transport->entered(), 1) << "no threads are left to sync on";
}

}  // namespace
}  // namespace dovra::test
