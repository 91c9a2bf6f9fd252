// The open account's periodic sync, run by the app model on virtual time.

#include "tests/app/model/AppModelFixture.hpp"

#include "auth/DovraAccount.hpp"
#include "stores/DictionaryStore.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStore.hpp"

namespace dovra::test {
namespace {

constexpr const char* kPull = "/v1/sync/pull";

class AppModelSync : public AppModelFixture {};

TEST_F(AppModelSync, SyncsTheOpenAccountEveryFiveMinutesUntilItIsSignedOut) {
    startSignedIn();
    const std::shared_ptr<DovraAccount> opened = account;
    ASSERT_TRUE(opened);
    // Off at sign-in: the loop only looks again five minutes later.
    opened->sync()->enable({"dictionary"}, false);
    ASSERT_EQ(opened->dictionary().upsert("Kubernetes", ""), std::nullopt);
    queue->runUntilIdle();
    EXPECT_EQ(standin().requests(kPull).size(), 0u);

    clock->advance(std::chrono::seconds(300));
    ASSERT_TRUE(until([&] {
        return standin().requests(kPull).size() == 1 && opened->syncStore()->pendingCount() == 0;
    }));

    runFlow(session->signOut());
    queue->runUntilIdle();
    clock->advance(std::chrono::seconds(600));
    queue->runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(standin().requests(kPull).size(), 1u);
}

}  // namespace
}  // namespace dovra::test
