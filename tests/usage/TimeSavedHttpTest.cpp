#include "UsageHttpSupport.hpp"

#include "tests/support/RecordedRequest.hpp"
#include "usage/TimeSavedMath.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace dovra::test {
namespace {

class TimeSavedHttpTest : public UsageHttpTest {
protected:
    // A sync on a thread of its own that the stand-in holds, once served, until released.
    class HeldSync {
    public:
        // The script is set before the thread starts, so the sync cannot slip past it, and the
        // constructor returns once the request is held. Whatever the test does next therefore
        // falls between the post and its answer.
        HeldSync(StandinProcess& standin, std::shared_ptr<TimeSavedService> service)
            : standin_(standin) {
            standin_.script({{"path", kActivity}, {"then", "serve"}, {"hold", true}});
            thread_ = std::thread([this, service] { result_ = service->sync({}); });
            standin_.waitForHeld(kActivity, 1);
        }
        // The release has to come first, or the join would wait for an answer that is still held.
        // The join also orders the thread's write to result_ before the read here, so a plain bool
        // is enough. A second call would throw, as the thread is no longer joinable.
        bool finish() {
            standin_.release(kActivity);
            thread_.join();
            return result_;
        }
        // A failed ASSERT leaves the test before finish(). Destroying a thread that is still
        // joinable would end the whole program, so the answer is let go and the thread joined
        // here.
        ~HeldSync() {
            if (thread_.joinable()) finish();
        }

    private:
        StandinProcess& standin_;
        std::thread thread_;
        bool result_ = false;
    };

    json lastBody() { return json::parse(standin().requests(kActivity).back().body); }
};

// Each installation posts its running total, not the difference since last time, so laptop's
// second post replaces its first: the account comes to 60'000 + 30'000 = 90'000, not 150'000. That
// second post is needed for laptop to learn of desktop's share.
TEST_F(TimeSavedHttpTest, TwoInstallationsOfOneAccountAddUp) {
    auto laptop = installation(scratch_ / "laptop");
    auto desktop = installation(scratch_ / "desktop");
    ASSERT_TRUE(laptop->record("v1.1", 60'000, "Hello world.", {"en"}, "dictation"));
    ASSERT_TRUE(desktop->record("v1.2", 30'000, "abc 123", {"en"}, "dictation"));

    ASSERT_TRUE(laptop->sync({}));
    EXPECT_EQ(
        lastBody(),
        (json{{"deviceId", stored(*laptop).device}, {"activeMs", 60'000}, {"manualMs", 2307}}));
    ASSERT_TRUE(desktop->sync({}));
    ASSERT_TRUE(laptop->sync({}));

    for (const auto& service : {laptop, desktop}) {
        const TimeSavedState state = stored(*service);
        EXPECT_EQ(state.serverActive, 90'000);
        EXPECT_EQ(state.serverManual, 2307 + 1384);
        EXPECT_EQ(state.ackActive, state.localActive) << "everything acknowledged";
        EXPECT_TRUE(state.synced);
        // The view is in whole seconds, so 90'000 ms gives 90. The time saved is manual less
        // active and stops at zero, here because 3691 is far below 90'000.
        EXPECT_EQ(service->view(), (TimeSavedView{true, 90, 0, false}));
    }
    EXPECT_NE(stored(*laptop).device, stored(*desktop).device);
    EXPECT_EQ(standin().stateDocument("activityTime")->at(kAccount).size(), 2u);
}

// The answer acknowledges the 60'000 that was posted, not the 75'000 the file holds by the time it
// arrives. Marking the later figure as acknowledged would lose track of the 15'000 recorded in
// between.
TEST_F(TimeSavedHttpTest, ADictationRecordedDuringASyncSurvivesAndGoesWithTheNext) {
    auto service = installation(scratch_ / "one");
    ASSERT_TRUE(service->record("v1.1", 60'000, "", {}, "dictation"));
    {
        HeldSync sync(standin(), service);
        ASSERT_TRUE(service->record("v1.2", 15'000, "", {}, "dictation"));
        EXPECT_TRUE(sync.finish());
    }
    TimeSavedState state = stored(*service);
    EXPECT_EQ(state.localActive, 75'000);
    EXPECT_EQ(state.ackActive, 60'000);
    EXPECT_EQ(state.serverActive, 60'000);
    // The account's 60'000 plus the 15'000 not yet acknowledged gives 75 seconds.
    EXPECT_EQ(service->view(), (TimeSavedView{true, 75, 0, true})) << "still to be acknowledged";

    ASSERT_TRUE(service->sync({}));
    EXPECT_EQ(lastBody().at("activeMs"), 75'000);
    state = stored(*service);
    EXPECT_EQ(state.ackActive, 75'000);
    EXPECT_EQ(service->view(), (TimeSavedView{true, 75, 0, false}));
}

TEST_F(TimeSavedHttpTest, AResetCloseOrErasureDuringASyncWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(DovraAccount&)> meanwhile;
        // Where the file stays, its bytes must also equal those from before the sync.
        bool fileStays;
        bool synced;  // what sync answers
    };
    ScratchFolder temporary;
    const std::vector<Case> cases = {
        // The answer is for a device id the file no longer has.
        {"Reset", [](DovraAccount& a) { a.timeSavedService()->reset(); }, false, false},
        // The account is no longer current: nothing to apply.
        {"Close", [](DovraAccount& a) { a.close(); }, true, true},
        {"Erasure", [&](DovraAccount& a) { a.erase(temporary.path()); }, false, true},
        // The service alone closed: the answer comes, and is not written.
        {"ServiceClose", [](DovraAccount& a) { a.timeSavedService()->close(); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // openAccount() uses this same folder each time, so what the previous case left has to go
        // first.
        std::filesystem::remove_all(scratch_ / "app");
        auto account = openAccount();
        // Held separately, so that the file's path can still be asked for once the account is
        // closed or erased.
        const std::shared_ptr<TimeSavedService> service = account->timeSavedService();
        ASSERT_TRUE(service->record("v1.1", 60'000, "", {}, "dictation"));
        const std::string before = ScratchFolder::read(service->file().url);
        bool synced = false;
        {
            HeldSync sync(standin(), service);
            c.meanwhile(*account);
            synced = sync.finish();
        }
        EXPECT_EQ(synced, c.synced);
        EXPECT_EQ(std::filesystem::exists(service->file().url), c.fileStays);
        if (c.fileStays) {
            EXPECT_EQ(ScratchFolder::read(service->file().url), before);
        }
        if (std::string(c.name) == "Erasure") {
            EXPECT_FALSE(std::filesystem::exists(account->directory())) << "the folder came back";
        }
    }
}

// One good sync comes first, so there are acknowledged figures that a bad answer could damage. The
// file must then stay byte for byte the same while the view turns stale, so the mark of failure is
// kept outside this file.
TEST_F(TimeSavedHttpTest, AnInvalidAnswerChangesNothingAndMarksTheFailure) {
    const json good = {{"account", {{"activeMs", 120'000}, {"manualMs", 540'000}}},
                       {"device", {{"activeMs", 60'000}, {"manualMs", 300'000}}}};
    struct Case {
        std::string name;
        json answer;
    };
    std::vector<Case> cases;
    // Two groups by two keys by six values make 24 cases, each spoiling a single figure of an
    // otherwise good answer.
    for (const char* group : {"account", "device"}) {
        for (const char* key : {"activeMs", "manualMs"}) {
            for (const auto& [label, value] :
                 std::vector<std::pair<const char*, json>>{{"1.5", 1.5},
                                                           {"true", true},
                                                           {"\"5\"", "5"},
                                                           {"-1", -1},
                                                           {"too large", 100'000'000'000'001},
                                                           {"null", nullptr}}) {
                json answer = good;
                answer[group][key] = value;
                cases.push_back({std::string(group) + "." + key + " " + label, answer});
            }
        }
    }
    json noDevice = good;
    noDevice.erase("device");
    cases.push_back({"no device", noDevice});
    json lowerAccount = good;
    // The account includes this device, so 200'000 for the account contradicts the device's own
    // 300'000, though each figure alone would pass.
    lowerAccount["account"]["manualMs"] = 200'000;
    cases.push_back({"account below device", lowerAccount});
    cases.push_back({"not an object", json::array({1})});

    auto service = installation(scratch_ / "one");
    ASSERT_TRUE(service->record("v1.1", 60'000, "", {}, "dictation"));
    ASSERT_TRUE(service->sync({}));
    const std::string before = ScratchFolder::read(service->file().url);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().script({{"path", kActivity}, {"status", 200}, {"json", c.answer}});
        EXPECT_FALSE(service->sync({}));
        EXPECT_EQ(ScratchFolder::read(service->file().url), before);
        EXPECT_TRUE(service->view().isStale);
    }

    SCOPED_TRACE("an error status");
    standin().script({{"path", kActivity}, {"status", 503}, {"json", {{"error", "busy"}}}});
    EXPECT_FALSE(service->sync({}));
    EXPECT_TRUE(service->view().isStale);

    SCOPED_TRACE("a whole number written with a fraction, then an answer that is applied");
    json whole = good;
    // Both go out as floating-point JSON numbers. 2.0e5 has no fractional part and is taken as
    // 200'000, unlike the 1.5 above.
    whole["device"]["activeMs"] = 60'000.0;
    whole["account"]["activeMs"] = 2.0e5;
    standin().script({{"path", kActivity}, {"status", 200}, {"json", whole}});
    EXPECT_TRUE(service->sync({}));
    EXPECT_EQ(stored(*service).serverActive, 200'000);
    EXPECT_FALSE(service->view().isStale) << "the failure is cleared";
}

// The file is written directly, with figures higher than the scripted answer. The sync still
// succeeds, but the larger value is kept: 1'000'000 against 500'000 for the account's active time,
// 90'000 against 10 for the device's.
TEST_F(TimeSavedHttpTest, LowerFiguresFromTheServiceAreNotTaken) {
    auto service = installation(scratch_ / "one");
    TimeSavedState state;
    state.device = "6f1c8e0a-4d1e-4f43-9a33-1f0d2c1b7e11";
    state.localActive = 90'000;
    state.localManual = 300'000;
    state.ackActive = 90'000;
    state.ackManual = 300'000;
    state.serverActive = 1'000'000;
    state.serverManual = 4'000'000;
    service->file().save(state.toJson());
    standin().script({{"path", kActivity},
                      {"status", 200},
                      {"json",
                       {{"account", {{"activeMs", 500'000}, {"manualMs", 600'000}}},
                        {"device", {{"activeMs", 10}, {"manualMs", 20}}}}}});
    ASSERT_TRUE(service->sync({}));
    const TimeSavedState after = stored(*service);
    EXPECT_EQ(after.serverActive, 1'000'000);
    EXPECT_EQ(after.serverManual, 4'000'000);
    EXPECT_EQ(after.ackActive, 90'000);
    EXPECT_EQ(after.ackManual, 300'000);
    EXPECT_TRUE(after.synced);
    // 4'000'000 - 1'000'000 ms leaves 3000 seconds saved.
    EXPECT_EQ(service->view(), (TimeSavedView{true, 1000, 3000, false}));
}

// With nothing recorded there is no file for the answer to be applied to. The post still carries
// zero totals and a 36-character id, the length of a UUID in text, and sync answers false without
// creating the folder.
TEST_F(TimeSavedHttpTest, WithoutAFileASyncPostsButAppliesNothing) {
    auto service = installation(scratch_ / "one");
    EXPECT_FALSE(service->sync({}));
    ASSERT_EQ(standin().requests(kActivity).size(), 1u);
    EXPECT_EQ(lastBody().at("activeMs"), 0);
    EXPECT_EQ(lastBody().at("deviceId").get<std::string>().size(), 36u);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "one"));
}

TEST_F(TimeSavedHttpTest, TheStandInRefusesTotalsItCannotKeep) {
    struct Case {
        const char* name;
        json body;
        const char* outcome;
    };
    const json good = {{"deviceId", "d"}, {"activeMs", 5}, {"manualMs", 7}};
    // A null value here means leaving the key out, not sending a JSON null.
    const auto with = [&](const char* key, const json& value) {
        json body = good;
        if (value.is_null()) {
            body.erase(key);
        } else {
            body[key] = value;
        }
        return body;
    };
    for (const Case& c : std::vector<Case>{
             {"Good", good, "ok"},
             {"LargestTotal",
              {{"deviceId", "e"}, {"activeMs", 1'000'000'000'000}, {"manualMs", 0}},
              "ok"},
             {"NoDevice", with("deviceId", nullptr), "400 invalid_request"},
             {"DeviceNumber", with("deviceId", 5), "400 invalid_request"},
             {"EmptyDevice", with("deviceId", ""), "400 invalid_request"},
             {"Fraction", with("activeMs", 1.5), "400 invalid_request"},
             {"Negative", with("manualMs", -1), "400 invalid_request"},
             {"TooLarge", with("manualMs", 1'000'000'000'001), "400 invalid_request"},
             {"Text", with("manualMs", "3"), "400 invalid_request"},
             {"NoTotal", with("activeMs", nullptr), "400 invalid_request"},
         }) {
        EXPECT_EQ(outcomeOf([&] { api_->postJSON("v1/activity/time", c.body, 60, {}); }), c.outcome)
            << c.name;
    }
    // Device d posts again and is replaced, not added to: 1'000'000'000'000 + 5 for active, 0 + 7
    // for manual. The sum may pass the limit, which applies to a single device's post.
    const json answer = api_->postJSON("v1/activity/time", good, 60, {});
    EXPECT_EQ(answer, (json{{"account", {{"activeMs", 1'000'000'000'005}, {"manualMs", 7}}},
                            {"device", {{"activeMs", 5}, {"manualMs", 7}}}}))
        << "the latest totals of each device; the largest one still counts";
}

}  // namespace
}  // namespace dovra::test
