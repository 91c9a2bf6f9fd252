#pragma once

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Json.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "usage/UsageHistorySource.hpp"
#include "usagestats/UsageScreenModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovra::testing {

// An instant given as a UTC day and time.
inline Date utcDate(int y, unsigned m, unsigned d, int hour, int minute = 0) {
    namespace chrono = std::chrono;
    const chrono::sys_seconds time =
        chrono::sys_days{chrono::year{y} / chrono::month{m} / chrono::day{d}} +
        chrono::hours{hour} + chrono::minutes{minute};
    return Date::fromSecondsSince1970(static_cast<double>(time.time_since_epoch().count()));
}

// A service answer for the period of `anchor` whose bucket i has chars[i] characters (one use
// each non-empty bucket); the rest of the period's buckets are 0.
inline Json usageAnswer(UsageView view, const LocalDay& anchor, std::vector<std::int64_t> chars,
                        std::int64_t previous = 0) {
    const std::int64_t n = UsagePeriods::bucketCount(view, anchor.year, anchor.month);
    Json buckets = Json::array();
    std::int64_t total = 0;
    std::int64_t uses = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t value = i < static_cast<std::int64_t>(chars.size()) ? chars[i] : 0;
        total += value;
        uses += value > 0 ? 1 : 0;
        buckets.push_back(Json{{"chars", value}, {"uses", value > 0 ? 1 : 0}});
    }
    return Json{{"view", toString(view)},
                {"start", UsagePeriods::start(view, anchor).text()},
                {"buckets", buckets},
                {"total", Json{{"chars", total}, {"uses", uses}}},
                {"previous", Json{{"chars", previous}, {"uses", 0}}}};
}

// Holds each question until the test answers the period it asks for (its key,
// "week|2024-03-11"); a stop ends the wait.
class HeldUsageSource final : public UsageHistorySource {
public:
    Json usageHistory(UsageView view, const std::string& anchor, std::int64_t offset,
                      std::stop_token stop) override {
        const std::string key = UsagePeriods::key(view, LocalDay::parse(anchor).value());
        std::unique_lock lock(mutex_);
        asked_.push_back(key);
        offsets_.push_back(offset);
        changed_.notify_all();
        if (!changed_.wait(lock, stop, [&] { return answers_.count(key) > 0; })) {
            ++stopped_;
            changed_.notify_all();
            throw CancellationError();
        }
        std::optional<Json> answer = answers_[key];
        answers_.erase(key);
        if (!answer) throw std::runtime_error("refused");
        return *answer;
    }

    // Answers the next question about `key`; none fails it.
    void answer(const std::string& key, std::optional<Json> answer) {
        std::lock_guard lock(mutex_);
        answers_[key] = std::move(answer);
        changed_.notify_all();
    }

    // Waits until `count` questions were asked.
    bool waitAsked(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return asked_.size() >= count; });
    }
    bool waitStopped(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stopped_ >= count; });
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::int64_t> offsets() const {
        std::lock_guard lock(mutex_);
        return offsets_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, std::optional<Json>> answers_;
    std::vector<std::string> asked_;
    std::vector<std::int64_t> offsets_;
    int stopped_ = 0;
};

// A screen in New York, en_US, over held answers, at a chosen instant.
class UsageScreenFixture : public ::testing::Test {
protected:
    explicit UsageScreenFixture(Date now = utcDate(2024, 3, 14, 16, 30))
        : clock_(std::make_shared<FakeClock>(now)) {}

    std::shared_ptr<UsageScreenModel> makeScreen(UsageScreenModel::Options options = {}) {
        if (!options.source) options.source = source_;
        options.zone = [] { return TimeZone::named("America/New_York"); };
        options.locale = "en_US";
        auto screen = UsageScreenModel::create(nullptr, ScreenContext{queue_, clock_, pool_, {}},
                                               std::move(options));
        screens_.push_back(screen);
        return screen;
    }

    // Every flow ends before the queue goes, so none is left waiting on it.
    void TearDown() override {
        for (const auto& screen : screens_) screen->disappear();
        EXPECT_TRUE(settle([&] {
            for (const auto& screen : screens_) {
                if (screen->isBusy()) return false;
            }
            return true;
        }));
        queue_->runUntilIdle();
        screens_.clear();
    }

    // Runs the queue until `condition` holds (answers come from the pool).
    bool settle(const std::function<bool()>& condition) { return queue_->runUntil(condition); }

    // A screen shown with `view`'s answer for the period of today loaded.
    std::shared_ptr<UsageScreenModel> loaded(UsageView view, std::vector<std::int64_t> chars,
                                             UsageScreenModel::Options options = {}) {
        auto screen = makeScreen(std::move(options));
        screen->setPeriod(view);
        screen->appear();
        queue_->runUntilIdle();
        source_->answer(screen->periodKey(), usageAnswer(view, screen->anchor(), std::move(chars)));
        EXPECT_TRUE(settle([&] { return screen->currentData() != nullptr; }));
        return screen;
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<HeldUsageSource> source_ = std::make_shared<HeldUsageSource>();
    std::vector<std::shared_ptr<UsageScreenModel>> screens_;
};

}  // namespace dovra::testing
