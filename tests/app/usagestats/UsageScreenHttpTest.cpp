/*
 * Runs the usage screen over an opened account and a test HTTP service, so a week's numbers travel
 * from seeded events through a request to the chart. The same account supplies the history and
 * recordings kept on the device, which the tapped slot then lists. Results come back through a
 * manually run queue, so the test runs that queue until each one shows before reading it.
 */
#include "tests/app/usagestats/UsageScreenFixture.hpp"
#include "tests/usage/UsageHttpSupport.hpp"

#include "meetings/RecordingStore.hpp"
#include "stores/HistoryStore.hpp"

namespace dovra::test {
namespace {

using dovra::testing::utcDate;

class UsageScreenHttpTest : public UsageHttpTest {};

TEST_F(UsageScreenHttpTest, AWeekAndItsLocalListComeFromTheAccount) {
    json events = json::array();
    const auto event = [&](Date at, std::int64_t chars, const char* feature) {
        events.push_back({{"account", kAccount},
                          {"timeMs", at.millisecondsSince1970()},
                          {"feature", feature},
                          {"platform", "mac"},
                          {"chars", chars}});
    };
    // The week of the 14th starts on Monday the 11th, so these two events land in slots 0 and 3
    // and sum to 150. The third may count in previousChars alone.
    event(utcDate(2024, 3, 11, 14), 30, "polish");
    event(utcDate(2024, 3, 14, 15), 120, "dictation");
    event(utcDate(2024, 3, 5, 15), 50, "dictation");  // the week before
    standin().setStateDocument("usageEvents", events);

    clock_->setDate(utcDate(2024, 3, 14, 16, 30));
    std::shared_ptr<DovraAccount> account = openAccount();
    const HistoryEntry kept =
        account->history().add("kept on this device", "dictation", utcDate(2024, 3, 14, 15));
    // The 13th is slot 2, so this entry has to be missing when slot 3 is listed.
    account->history().add("the day before", "dictation", utcDate(2024, 3, 13, 15));
    account->recordings()->addCloudRecording("0f8e3a4c-1111-4222-8333-444455556666", "Memo",
                                             utcDate(2024, 3, 14, 16), "a memo", {{0, 1000}});

    auto queue = std::make_shared<ManualMainQueue>();
    auto pool = std::make_shared<ThreadPool>();
    std::vector<HistoryJump> jumps;
    UsageScreenModel::Options options;
    options.zone = [] { return TimeZone::named("America/New_York"); };
    options.locale = "en_US";
    options.openHistory = [&](const HistoryJump& jump) { jumps.push_back(jump); };
    auto screen =
        UsageScreenModel::create(account, ScreenContext{queue, clock_, pool, {}}, options);
    screen->setPeriod(UsageView::week);
    screen->appear();
    ASSERT_TRUE(queue->runUntil([&] { return screen->currentData() || screen->failed(); }));
    ASSERT_NE(screen->currentData(), nullptr);
    const UsageHistoryData& data = *screen->currentData();
    EXPECT_EQ(data.totalChars, 150);
    EXPECT_EQ(data.previousChars, 50);
    const UsageScreenModel::Chart chart = screen->chart();
    EXPECT_EQ(chart.slots[0].value, 30);
    EXPECT_EQ(chart.slots[3].value, 120);
    EXPECT_EQ(chart.current, 3);
    // The tallest bar is 120, and the scale rounds it up to 200.
    EXPECT_EQ(chart.top, 200);
    // The request carries the anchor day itself, not the week's Monday, and 240 minutes west for
    // EDT.
    EXPECT_EQ(standin().requests(kHistory).back().target,
              std::string(kHistory) + "?view=week&offset=240&anchor=2024-03-14");

    screen->tapSlot(3);
    ASSERT_TRUE(queue->runUntil([&] { return screen->local().has_value(); }));
    const auto& entries = screen->local()->entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].origin, UsageLocalEntry::Origin::recording) << "newest first";
    EXPECT_EQ(entries[1].id, kept.id);
    screen->openEntry(entries[1]);
    screen->openMore(screen->slotRange(3));
    ASSERT_EQ(jumps.size(), 2u);
    EXPECT_EQ(jumps[0], (HistoryJump{utcDate(2024, 3, 14, 15), kept.id, std::nullopt}));
    // Slot 3 ends at midnight in New York, which is 04:00 UTC on the 15th.
    EXPECT_EQ(jumps[1], HistoryJump::toMoment(utcDate(2024, 3, 15, 4)));

    screen->disappear();
    // The flows have to end while the local queue and pool still exist.
    queue->runUntil([&] { return !screen->isBusy(); });
    queue->runUntilIdle();
}

}  // namespace
}  // namespace dovra::test
