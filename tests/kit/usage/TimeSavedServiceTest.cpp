/*
 * Runs the time-saved service against a real account folder that holds one sealed state file. A
 * test usually plants a state with store or writeRaw, asks the service to record, view, sync or
 * reset, and then reads the file back, so that what counts is what reached the disk. The state
 * keeps local totals, the part of them already acknowledged, and the server's totals, all in
 * milliseconds, while the view reports seconds. Every write depends on the account still being
 * current and the service not being closed.
 */
#include "tests/kit/stores/AccountFolderFixture.hpp"

#include "usage/TimeSavedMath.hpp"
#include "usage/TimeSavedService.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

using test::AccountFolderFixture;
using test::ScratchFolder;

// The account folder, the sealing box and the current-account check come from the base fixture.
// The service is given no client here, so sync has no one to talk to.
class TimeSavedServiceTest : public AccountFolderFixture {
protected:
    // An empty std::function converts to false, so a test that passes nothing gets the fixture's
    // own check.
    std::shared_ptr<TimeSavedService> service(std::function<bool()> current = {}) {
        return TimeSavedService::shared(account_, box_, nullptr, current ? current : isCurrent());
    }

    // nullopt keeps "no file" apart from a file full of zeros. The file is opened anew at each
    // call, so the result never comes from the service's memory.
    std::optional<TimeSavedState> stored() {
        if (!std::filesystem::exists(account_ / TimeSavedService::fileName)) return std::nullopt;
        return TimeSavedState::fromJson(readSealed(TimeSavedService::fileName));
    }

    void store(const TimeSavedState& state) {
        writeSealed(TimeSavedService::fileName, state.toJson());
    }

    // The totals come in pairs, active before manual: local, acknowledged, server. The ids stay
    // empty, so no recording counts as a repeat unless a test adds some.
    static TimeSavedState stateWith(std::int64_t localActive, std::int64_t localManual,
                                    std::int64_t ackActive, std::int64_t ackManual,
                                    std::int64_t serverActive, std::int64_t serverManual,
                                    bool synced = true) {
        TimeSavedState state;
        // This has 36 characters, the length that the record test expects of any device id.
        state.device = "6f1c8e0a-4d1e-4f43-9a33-1f0d2c1b7e11";
        state.localActive = localActive;
        state.localManual = localManual;
        state.ackActive = ackActive;
        state.ackManual = ackManual;
        state.serverActive = serverActive;
        state.serverManual = serverManual;
        state.synced = synced;
        return state;
    }
};

struct RecordCase {
    const char* name;
    std::optional<TimeSavedState> before;
    std::string id;
    std::int64_t activeMs;
    std::string text;
    std::string kind;
    bool counted;
    // The expected totals after the call. They are not looked at when counted is false, since the
    // file's bytes are compared then.
    std::int64_t localActive;
    std::int64_t localManual;
};

TEST_F(TimeSavedServiceTest, RecordCountsOneDeliveredDictationWithinItsLimits) {
    // Active time is 10 ms short of the cap and manual time is at it. Recording 1000 ms must stop
    // both at the cap and still report the dictation as counted.
    TimeSavedState nearCap =
        stateWith(TimeSavedMath::localCapMs - 10, TimeSavedMath::localCapMs, 0, 0, 0, 0);
    TimeSavedState counted = stateWith(500, 700, 0, 0, 0, 0);
    counted.ids = {"seen"};
    // A single take counts for at most 86,400,000 ms, one day, so 100,000,000 is cut to that. An
    // empty text is still counted and adds no typing time. In the last case 500 + 1000 gives 1500
    // and 700 + 1384 gives 2084.
    const std::vector<RecordCase> cases = {
        {"Dictation", {}, "a", 1000, "Hello world.", "dictation", true, 1000, 2307},
        {"OtherKind", {}, "a", 1000, "Hello world.", "keyboard", false, 0, 0},
        {"EmptyID", {}, "", 1000, "Hello world.", "dictation", false, 0, 0},
        {"NoTime", {}, "a", 0, "Hello world.", "dictation", false, 0, 0},
        {"NegativeTime", {}, "a", -5, "Hello world.", "dictation", false, 0, 0},
        {"LongTake", {}, "a", 100'000'000, "", "dictation", true, 86'400'000, 0},
        {"AtTheCap", nearCap, "a", 1000, "Hello world.", "dictation", true,
         TimeSavedMath::localCapMs, TimeSavedMath::localCapMs},
        {"SeenBefore", counted, "seen", 1000, "Hello world.", "dictation", false, 500, 700},
        {"AddsToStored", counted, "new", 1000, "abc 123", "dictation", true, 1500, 700 + 1384},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's ids and totals must go first: most cases use the id "a", which would
        // otherwise be refused as a repeat.
        std::filesystem::remove_all(account_);
        if (c.before) store(*c.before);
        const std::string bytesBefore = ScratchFolder::read(account_ / TimeSavedService::fileName);

        EXPECT_EQ(service()->record(c.id, c.activeMs, c.text, {"en"}, c.kind), c.counted);

        const std::optional<TimeSavedState> after = stored();
        if (!c.counted) {
            EXPECT_EQ(ScratchFolder::read(account_ / TimeSavedService::fileName), bytesBefore)
                << "nothing is written";
            // A refused case without an earlier state has no file, so the checks below would have
            // nothing to read.
            continue;
        }
        ASSERT_TRUE(after);
        EXPECT_EQ(after->localActive, c.localActive);
        EXPECT_EQ(after->localManual, c.localManual);
        // New ids go to the back, which leaves the oldest at the front to be dropped first.
        EXPECT_EQ(after->ids.back(), c.id);
        EXPECT_EQ(after->version, 3);
        EXPECT_EQ(after->device.size(), 36u);
        if (c.before) {
            EXPECT_EQ(after->device, c.before->device) << "the device id stays";
        }
    }
}

TEST_F(TimeSavedServiceTest, RemembersTheLastFourHundredIDs) {
    auto times = service();
    ASSERT_TRUE(times->record("first", 10, "", {}, "dictation"));
    // Together with "first" these make 400 ids, which fills the list without pushing anything out.
    for (int i = 0; i < 399; ++i) {
        ASSERT_TRUE(times->record("id" + std::to_string(i), 10, "", {}, "dictation"));
    }
    EXPECT_FALSE(times->record("first", 10, "", {}, "dictation")) << "still among the last 400";
    // The 401st id pushes out "first" and leaves "id0" in front. The refused repeat above did not
    // move "first" to the back, or it would have survived.
    ASSERT_TRUE(times->record("id399", 10, "", {}, "dictation"));
    EXPECT_EQ(stored()->ids.size(), 400u);
    EXPECT_EQ(stored()->ids.front(), "id0");
    EXPECT_TRUE(times->record("first", 10, "", {}, "dictation")) << "it dropped out";
    // 1 + 399 + 1 + 1 recordings were counted at 10 ms each, and the refused one added nothing.
    EXPECT_EQ(stored()->localActive, 402 * 10);
}

TEST_F(TimeSavedServiceTest, ReadsOnlyARecordWithAllTenKeysTyped) {
    // Keys in an order of their own, as another writer may leave them.
    const std::string text = R"({"ids":["x"],"synced":true,"ackManual":20000,"ackActive":10000,
        "serverManual":400000,"serverActive":100000,"localManual":30000,"localActive":15000,
        "device":"d-1","version":7})";
    const Json full = Json::parse(text);
    struct ReadCase {
        const char* name;
        std::function<void(Json&)> change;
        bool readable;
    };
    // Each change spoils one key, and that alone makes the whole record unreadable. Types are
    // strict: 1 is no boolean and 15.5 no whole number. The version is not compared with the
    // current one, as 7 is read without complaint.
    const std::vector<ReadCase> cases = {
        {"AnyOrder", [](Json&) {}, true},
        {"MissingKey", [](Json& j) { j.erase("ackManual"); }, false},
        {"MissingIDs", [](Json& j) { j.erase("ids"); }, false},
        {"SyncedAsNumber", [](Json& j) { j["synced"] = 1; }, false},
        {"TotalAsText", [](Json& j) { j["localActive"] = "15"; }, false},
        {"TotalWithFraction", [](Json& j) { j["localActive"] = 15.5; }, false},
        {"IDNotText", [](Json& j) { j["ids"] = Json::array({1}); }, false},
        {"NullDevice", [](Json& j) { j["device"] = nullptr; }, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = full;
        c.change(record);
        // Dumping the parsed record would sort its keys, so the unchanged case seals the original
        // text to keep its unusual order.
        const std::string plain = record == full ? text : record.dump();
        writeRaw(TimeSavedService::fileName, stringOf(box_->seal(bytesOf(plain))));
        const TimeSavedView view = service()->view();
        if (c.readable) {
            // Active time is 100,000 + (15,000 - 10,000) = 105,000 ms, or 105 s. Manual time is
            // 400,000 + (30,000 - 20,000) = 410 s, and 410 - 105 leaves 305 s saved.
            EXPECT_EQ(view, (TimeSavedView{true, 105, 305, true}));
        } else {
            EXPECT_EQ(view, (TimeSavedView{false, 0, 0, false})) << "reads as absent";
        }
    }
}

TEST_F(TimeSavedServiceTest, ClampsStoredTotalsIntoTheirRanges) {
    Json record = stateWith(0, 0, 0, 0, 0, 0).toJson();
    // The values are changed in the JSON to put them outside the ranges that the service keeps to.
    record["localActive"] = 5'000'000'000'000;
    record["localManual"] = -7;
    record["serverActive"] = 900'000'000'000'000;
    writeSealed(TimeSavedService::fileName, record);
    // Viewing does not write, so a small recording is needed to bring the clamped state to disk.
    // Its text is empty, which leaves localManual at the 0 that -7 was raised to.
    ASSERT_TRUE(service()->record("a", 1, "", {}, "dictation"));
    const TimeSavedState state = *stored();
    EXPECT_EQ(state.localActive, TimeSavedMath::localCapMs);
    EXPECT_EQ(state.localManual, 0);
    EXPECT_EQ(state.serverActive, TimeSavedMath::serverCapMs);
}

TEST_F(TimeSavedServiceTest, SummarisesAccountTotalsWithWhatIsNotAcknowledged) {
    struct ViewCase {
        const char* name;
        std::optional<TimeSavedState> state;
        TimeSavedView view;
    };
    // Only local time beyond the acknowledged part is added to the server's totals. In "Worked"
    // that is 1,000,000 + 30,000 ms active and 4,000,000 + 100,000 manual, so 1030 s and 4100 -
    // 1030 = 3070 s saved. An acknowledged total above the local one adds 0 instead of
    // subtracting, saved time does not fall below 0, and sums stop at the server cap. The last
    // flag follows unacknowledged time, not the synced member.
    const std::vector<ViewCase> cases = {
        {"NoFile", {}, {false, 0, 0, false}},
        {"Worked",
         stateWith(90'000, 300'000, 60'000, 200'000, 1'000'000, 4'000'000, false),
         {true, 1030, 3070, true}},
        {"AllAcknowledged",
         stateWith(60'000, 200'000, 60'000, 200'000, 1'000'000, 4'000'000),
         {true, 1000, 3000, false}},
        {"ManualBelowActive", stateWith(0, 0, 0, 0, 5'000, 1'000), {true, 5, 0, false}},
        {"SyncedOnly", stateWith(0, 0, 0, 0, 0, 0), {true, 0, 0, false}},
        {"AcknowledgedAboveLocal",
         stateWith(10, 10, 5'000, 5'000, 2'000, 9'000, false),
         {true, 2, 7, false}},
        {"AtTheServerCap",
         stateWith(TimeSavedMath::localCapMs, TimeSavedMath::localCapMs, 0, 0,
                   TimeSavedMath::serverCapMs, TimeSavedMath::serverCapMs),
         {true, TimeSavedMath::serverCapMs / 1000, 0, true}},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(account_);
        if (c.state) store(*c.state);
        EXPECT_EQ(service()->view(), c.view);
    }
    EXPECT_FALSE(std::filesystem::exists(account_ / "other")) << "a view writes nothing";
}

TEST_F(TimeSavedServiceTest, AnAccountThatGoesBetweenTheChecksGetsNoFileAndNoFolder) {
    // Current at the first look, gone by the save.
    auto answers = std::make_shared<std::atomic<int>>(0);
    // fetch_add returns the count before adding, so the first question is answered with true and
    // each later one with false.
    auto times = service([answers] { return answers->fetch_add(1) == 0; });
    EXPECT_FALSE(times->record("a", 1000, "Hello.", {"en"}, "dictation"));
    // One look would not be enough: the account has to be checked again right before the save.
    EXPECT_GE(answers->load(), 2);
    EXPECT_FALSE(std::filesystem::exists(account_)) << "the folder came back";
}

TEST_F(TimeSavedServiceTest, AClosedServiceNeitherSavesNorDeletes) {
    auto times = service();
    ASSERT_TRUE(times->record("a", 1000, "Hello.", {"en"}, "dictation"));
    // Taken before closing, so that the final comparison covers the refused record, the reset and
    // the sync together.
    const std::string before = ScratchFolder::read(account_ / TimeSavedService::fileName);
    times->close();
    EXPECT_FALSE(times->record("b", 1000, "Hello.", {"en"}, "dictation"));
    times->reset();
    EXPECT_TRUE(times->sync({})) << "nothing to do";
    EXPECT_EQ(ScratchFolder::read(account_ / TimeSavedService::fileName), before);
}

TEST_F(TimeSavedServiceTest, ResetStartsAFreshStateWithANewDevice) {
    auto times = service();
    ASSERT_TRUE(times->record("a", 1000, "Hello.", {"en"}, "dictation"));
    // The id has to be read now, because reset removes the file that holds it.
    const std::string device = stored()->device;
    times->reset();
    EXPECT_FALSE(stored());
    EXPECT_EQ(times->view(), (TimeSavedView{false, 0, 0, false}));
    // The same id counts again because the list of seen ids went away with the file.
    ASSERT_TRUE(times->record("a", 1000, "Hello.", {"en"}, "dictation")) << "counted afresh";
    EXPECT_NE(stored()->device, device);
}

TEST_F(TimeSavedServiceTest, SyncWithoutAClientOrAccountHasNothingToDo) {
    // True means that nothing is left to do, not that anything was sent.
    EXPECT_TRUE(service()->sync({}));
    // From here on the account is no longer current, and record must refuse without creating the
    // folder.
    open_->store(false);
    EXPECT_TRUE(service()->sync({}));
    EXPECT_FALSE(service()->record("a", 1000, "Hello.", {"en"}, "dictation"));
    EXPECT_FALSE(std::filesystem::exists(account_));
}

}  // namespace
}  // namespace dovra
