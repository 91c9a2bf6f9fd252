#pragma once

// The sync and privacy page's model over a real account at the stand-in child: the engine's
// calls go out over HTTP, the sync state and the recordings lie in a scratch folder, the
// settings in memory. The main queue is driven by hand, the pool is real.

#include "account/SyncPrivacyModel.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"
#include "storage/SecureBox.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SignedInStandinTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {

class SyncPrivacyFixture : public SignedInStandinTest {
protected:
    static constexpr const char* kConsent = "/v1/sync/consent";
    static constexpr const char* kPull = "/v1/sync/pull";
    static constexpr const char* kPush = "/v1/sync/push";

    void SetUp() override {
        SignedInStandinTest::SetUp();
        account_ = std::make_shared<DovraAccount>(SignedInUser{"user-1", "u@example.com"}, api_,
                                                  std::make_shared<SecureBox>(randomBytes(32)),
                                                  scratch_ / "app", defaults_,
                                                  std::vector<std::string>{}, clock_);
        screen_ = SyncPrivacyModel::create(account_, queue_, pool_);
    }

    void TearDown() override {
        // A read still under way ends before the queue goes.
        if (screen_) (void)queue_->runUntil([&] { return !screen_->reading(); });
        queue_->runUntilIdle();
        screen_.reset();
        account_->close();
        SignedInStandinTest::TearDown();
    }

    // Runs the main queue until the action has ended and its notices have gone out.
    void finish(const MainTaskHandle& action) {
        ASSERT_TRUE(action) << "no action started";
        ASSERT_TRUE(queue_->runUntil([&] { return action.isDone(); }));
        queue_->runUntilIdle();
    }

    // The scopes' consent as a user's earlier session left it, without anything waiting to go.
    void startWith(const std::vector<std::string>& scopes) {
        if (!scopes.empty()) account_->sync()->enable(scopes, false);
        account_->syncStore()->update([](SyncState& state) { state.outbox.clear(); });
        seen_ = standin().requests().size();
        finish(screen_->refresh());
    }

    // Runs the main queue until the page's reads (and the writes before them) have ended.
    void readEnds() {
        ASSERT_TRUE(queue_->runUntil([&] { return !screen_->reading(); }));
        queue_->runUntilIdle();
    }

    std::vector<std::string> stored() { return account_->syncStore()->scopes(); }

    // The requests to `path` since startWith, in order.
    std::vector<RecordedRequest> sent(const std::string& path) {
        const std::vector<RecordedRequest> all = standin().requests();
        std::vector<RecordedRequest> since;
        for (std::size_t i = seen_; i < all.size(); ++i) {
            if (all[i].path == path) since.push_back(all[i]);
        }
        return since;
    }

    // The bodies of the consent requests since startWith.
    std::vector<nlohmann::json> consents() {
        std::vector<nlohmann::json> bodies;
        for (const RecordedRequest& request : sent(kConsent)) {
            bodies.push_back(nlohmann::json::parse(request.body));
        }
        return bodies;
    }

    std::string key(std::string_view prefix) const { return account_->settingsKey(prefix); }

    ScratchFolder scratch_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<DovraAccount> account_;
    std::shared_ptr<SyncPrivacyModel> screen_;
    std::size_t seen_ = 0;
};

}  // namespace dovra::test
