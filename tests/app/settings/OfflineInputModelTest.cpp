// The on-device section's requests and answers: readiness probes and installations the test
// answers when it chooses, connectivity the test reports, the permission the test grants. Each
// case checks what the status line would show.
#include "SettingsFixture.hpp"

#include "platform/PathMonitor.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "settings/OfflineInputModel.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace dovra::test {
namespace {

using Status = OfflineInputModel::Status;
using State = OfflineModelState;

// A probe whose every call waits until the test answers it.
class HeldProbe {
public:
    // Blocks the calling thread on a promise that the test fulfils later. The promise is queued
    // under the lock, but the wait happens outside it; otherwise answer() could never take the
    // lock and the call would never return.
    State call(const std::string& language) {
        std::promise<State> answer;
        std::future<State> later = answer.get_future();
        {
            std::lock_guard guard(lock_);
            calls_.push_back(language);
            waiting_.push_back(std::move(answer));
        }
        changed_.notify_all();
        return later.get();
    }
    // Answers the oldest waiting call.
    void answer(State state) {
        std::promise<State> next;
        {
            std::lock_guard guard(lock_);
            // This leaves only answer(), not the calling test: the failure is recorded and the
            // test goes on.
            ASSERT_FALSE(waiting_.empty()) << "no call waits";
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Fulfilled after the lock is given up, so the woken caller does not run into it.
        next.set_value(state);
    }
    // Waits (off the queue) until `count` calls came in all told.
    bool calledTimes(std::size_t count) {
        // Blocks without running the main queue, so work that is posted there has to be run
        // before. Answered calls still count, which is why the tests pass running totals such as 2
        // and then 3. False after 20 seconds.
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return calls_.size() >= count; });
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    void release() {
        std::lock_guard guard(lock_);
        // Any answer will do here; it lets the blocked pool threads return so that they can be
        // joined.
        for (auto& waiting : waiting_) waiting.set_value(State::failed);
        waiting_.clear();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    // Only grows, while waiting_ shrinks with each answer: one is the history, the other what is
    // still open.
    std::vector<std::string> calls_;
    std::deque<std::promise<State>> waiting_;
};

class ReportingMonitor final : public PathMonitor {
public:
    explicit ReportingMonitor(std::optional<bool> report) : report_(report) {}
    void start(Update update) override {
        // Reports at once from inside start(), and a single time. Without a report update is never
        // called, which stands for a system that gives no status.
        if (report_) update(*report_);
    }

private:
    std::optional<bool> report_;
};

class OfflineInputModelTest : public SettingsFixture {
protected:
    void TearDown() override {
        // The order matters. Calls held by a probe block pool threads, so joining the pool before
        // the release would hang. The section goes before the pool because it was handed the pool
        // too, and the queue runs last, for answers that find no section any more.
        probe.release();
        installs.release();
        section.reset();
        pool.reset();  // joins the requests still out
        queue->runUntilIdle();
    }

    std::shared_ptr<OfflineInputModel> make(std::vector<std::string> candidates,
                                            std::optional<bool> online = true) {
        connectivity = std::make_unique<OfflineConnectivity>(
            [online] { return std::make_unique<ReportingMonitor>(online); });
        OfflineInputModel::Dependencies dependencies;
        dependencies.readiness = &readiness;
        // A plain pointer: the section must be gone before another make() replaces connectivity.
        dependencies.connectivity = connectivity.get();
        dependencies.isAuthorized = [this] { return permitted.load(); };
        dependencies.requestAuthorization = [this] {
            permitted = true;
            return true;
        };
        dependencies.defaults = defaults;
        dependencies.queue = queue;
        dependencies.pool = pool;
        section = OfflineInputModel::create(std::move(candidates), dependencies);
        return section;
    }

    // Switched on and shown: the first check is out.
    void shownOn(std::size_t checksBefore = 0) {
        section->setEnabled(true);
        queue->runUntilIdle();
        // checksBefore is the number of calls the probe had already seen, so this waits for one
        // more than that.
        ASSERT_TRUE(probe.calledTimes(checksBefore + 1));
        EXPECT_EQ(section->status(), Status::progress);
    }

    // The section with the answer of a check shown.
    void answerCheck(State state) {
        // Either a new state or a new request number ends the wait below. The answer should
        // therefore differ from the state on show, as it does after shownOn(); an equal one would
        // hold the test until the deadline in until().
        const std::int64_t before = section->request();
        const auto shownBefore = section->state();
        probe.answer(state);
        // The answer comes back through the queue; give it the chance to land.
        until([&] { return section->state() != shownBefore || section->request() != before; });
        queue->runUntilIdle();
    }

    // Runs the queue a while for answers that are expected to be dropped.
    void drain() {
        // The condition never holds, so the queue runs for the full 100 ms. A dropped answer
        // leaves no sign to wait for.
        queue->runUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    HeldProbe probe;
    HeldProbe installs;
    // Declared after both probes, which its functions call through this, so it is destroyed before
    // them.
    OfflineReadiness readiness{OfflineInputSettings(defaults),
                               [this](const std::string& l) { return probe.call(l); },
                               [this](const std::string& l) { return installs.call(l); }};
    std::unique_ptr<OfflineConnectivity> connectivity;
    // Atomic so that the permission functions can be called from a pool thread while the test
    // reads or sets it.
    std::atomic<bool> permitted{true};
    std::shared_ptr<OfflineInputModel> section;
};

TEST_F(OfflineInputModelTest, ACheckOvertakenByAnotherLanguageIsDropped) {
    make({"en-US", "ja-JP"});
    shownOn();
    EXPECT_EQ(section->language(), "en-US");
    EXPECT_EQ(defaults->stringValue(OfflineInputSettings::languageKey), "en-US");
    EXPECT_TRUE(section->showsPicker());

    // Picks the other language while the first check is still held, so two calls wait at once.
    section->selectLanguage("ja-JP");
    ASSERT_TRUE(probe.calledTimes(2));
    EXPECT_EQ(defaults->stringValue(OfflineInputSettings::languageKey), "ja-JP");
    // The calls are answered oldest first: A (en-US), which B overtook, then B (ja-JP).
    probe.answer(State::ready);
    drain();
    EXPECT_EQ(section->state(), State::checking) << "A's answer dropped";
    probe.answer(State::unsupported);
    ASSERT_TRUE(until([&] { return section->state() == State::unsupported; }));
    EXPECT_EQ(section->status(), Status::unsupported);
    EXPECT_EQ(section->language(), "ja-JP");

    // A language that is no candidate changes nothing.
    section->selectLanguage("fr-FR");
    EXPECT_EQ(section->language(), "ja-JP");
    EXPECT_EQ(probe.calls().size(), 2u);
}

TEST_F(OfflineInputModelTest, SwitchedOffMidCheckTheAnswerIsDroppedAndOnAgainChecksAnew) {
    make({"en-US"});
    shownOn();
    section->setEnabled(false);
    EXPECT_FALSE(section->state().has_value());
    // With value_or(true) a missing key would fail too: the off state has to be written, not just
    // left out.
    EXPECT_FALSE(defaults->boolValue(OfflineInputSettings::enabledKey).value_or(true));
    probe.answer(State::ready);
    drain();
    EXPECT_FALSE(section->state().has_value());
    EXPECT_EQ(section->status(), Status::none);

    // The first check already counted as one call, so this waits for the second.
    shownOn(1);
    answerCheck(State::ready);
    EXPECT_EQ(section->state(), State::ready);
    EXPECT_EQ(section->status(), Status::none) << "ready and permitted: nothing to say";
}

TEST_F(OfflineInputModelTest, TheSwitchFollowsItsKeyWrittenElsewhere) {
    make({"en-US"});
    section->reload();
    EXPECT_FALSE(section->enabled());
    // A second settings object over the same defaults writes the key; the section has to hear of
    // it through the queue, without its own setEnabled being called.
    OfflineInputSettings(defaults).setEnabled(true);
    queue->runUntilIdle();
    ASSERT_TRUE(probe.calledTimes(1)) << "switched on elsewhere: checked";
    // Switched off while the check is still unanswered; that call is let go in TearDown.
    OfflineInputSettings(defaults).setEnabled(false);
    queue->runUntilIdle();
    EXPECT_FALSE(section->state().has_value());
}

TEST_F(OfflineInputModelTest, AnInstallationEndingAfterThePageLeftIsDropped) {
    make({"en-US"});
    shownOn();
    answerCheck(State::missing);
    EXPECT_EQ(section->status(), Status::setup);
    section->install();
    EXPECT_TRUE(section->working());
    EXPECT_EQ(section->status(), Status::progress);
    ASSERT_TRUE(probe.calledTimes(2));  // the preparation looks first
    probe.answer(State::missing);
    ASSERT_TRUE(installs.calledTimes(1));

    section->cancel();  // the page left
    EXPECT_FALSE(section->working());
    // The installation itself ran to its end with ready, yet the section that was cancelled must
    // show neither that state nor any work.
    installs.answer(State::ready);
    drain();
    EXPECT_FALSE(section->state().has_value());
    EXPECT_FALSE(section->working());
}

TEST_F(OfflineInputModelTest, WithoutTheNetworkTheSetupLeadsToNeedsOnlineWithRetry) {
    for (const std::optional<bool> online : {std::optional<bool>(false), std::optional<bool>()}) {
        // The defaults outlive the round, so the key is still on from the round before. It is put
        // back to off so that shownOn() really switches the section on.
        OfflineInputSettings(defaults).setEnabled(false);
        make({"en-US"}, online);
        // The probe also keeps its history. The first round makes calls 1 and 2, so the second
        // starts from 2 and waits for call 3, then with looked at 3 for call 4.
        shownOn(probe.calls().size());
        answerCheck(State::missing);
        const std::size_t looked = probe.calls().size();
        section->install();
        // The preparation looks, finds it missing and, offline, installs nothing.
        ASSERT_TRUE(probe.calledTimes(looked + 1));
        probe.answer(State::missing);
        ASSERT_TRUE(until([&] { return section->state() == State::needsOnline; }))
            << (online ? "offline" : "no status");
        EXPECT_FALSE(section->working());
        EXPECT_EQ(section->status(), Status::needsOnline);
        EXPECT_TRUE(installs.calls().empty());
        // The next round's make() replaces connectivity, to which this section was given a plain
        // pointer, so the section has to go first.
        section.reset();
        queue->runUntilIdle();
    }
}

TEST_F(OfflineInputModelTest, AnInstallationThatLeavesTheModelMissingShowsFailedWithRetry) {
    make({"en-US"});
    shownOn();
    answerCheck(State::missing);
    section->install();
    ASSERT_TRUE(probe.calledTimes(2));
    probe.answer(State::missing);
    ASSERT_TRUE(installs.calledTimes(1));
    installs.answer(State::failed);
    ASSERT_TRUE(until([&] { return section->state() == State::failed; }));
    EXPECT_EQ(section->status(), Status::failed);
    EXPECT_FALSE(section->working());
}

TEST_F(OfflineInputModelTest, OneCandidateHasNoPickerButItsStatus) {
    make({"en-US", "xx-YY"});
    shownOn();
    EXPECT_FALSE(section->showsPicker()) << "one candidate once normalised";
    EXPECT_EQ(section->pickerLanguages(), std::vector<std::string>{"en-US"});
    // The check runs for the one remaining candidate just the same.
    answerCheck(State::missing);
    EXPECT_EQ(section->status(), Status::setup);
}

TEST_F(OfflineInputModelTest, ReadyWithoutPermissionOffersOnlyThePermission) {
    // Withdrawn before make(), so that the section finds no permission from the start.
    permitted = false;
    make({"en-US"});
    EXPECT_FALSE(section->authorized());
    shownOn();
    answerCheck(State::ready);
    EXPECT_EQ(section->status(), Status::permission);
    section->requestPermission();
    // The grant may come back later than the call, so the queue is run until the section knows of
    // it.
    ASSERT_TRUE(until([&] { return section->authorized(); }));
    EXPECT_EQ(section->status(), Status::none);
    EXPECT_EQ(probe.calls().size(), 1u) << "no check follows the grant";
}

TEST_F(OfflineInputModelTest, TwoQuickPressesStartOneInstallation) {
    make({"en-US"});
    shownOn();
    answerCheck(State::missing);
    const std::int64_t before = section->request();
    section->install();
    section->install();
    // The request number rises by one per accepted press. The second press comes while the section
    // is working and must not take a number, or it would make the first one's answer stale.
    EXPECT_EQ(section->request(), before + 1);
    ASSERT_TRUE(probe.calledTimes(2));
    probe.answer(State::missing);
    ASSERT_TRUE(installs.calledTimes(1));
    installs.answer(State::ready);
    ASSERT_TRUE(until([&] { return section->state() == State::ready; }));
    EXPECT_FALSE(section->working());
    EXPECT_EQ(installs.calls().size(), 1u);
}

TEST_F(OfflineInputModelTest, ACheckOvertakingAnInstallationLeavesNoProgressOnceItEnds) {
    make({"en-US", "ja-JP"});
    shownOn();
    answerCheck(State::missing);
    section->install();
    ASSERT_TRUE(probe.calledTimes(2));
    probe.answer(State::missing);
    ASSERT_TRUE(installs.calledTimes(1));

    // Another language picked while installing: its check takes a newer request.
    section->selectLanguage("ja-JP");
    ASSERT_TRUE(probe.calledTimes(3));
    // Calls 1 and 2 are answered, so this goes to the check for ja-JP. The installation waits in
    // its own probe and stays open.
    probe.answer(State::unsupported);
    ASSERT_TRUE(until([&] { return section->state() == State::unsupported; }));
    // Running work takes precedence over the state in the status, though the state already says
    // unsupported.
    EXPECT_EQ(section->status(), Status::progress) << "the installation still runs";

    installs.answer(State::ready);
    // The end of an overtaken installation must still clear the working mark, even though its
    // answer is dropped; otherwise progress would show for good.
    ASSERT_TRUE(until([&] { return !section->working(); }));
    EXPECT_EQ(section->state(), State::unsupported) << "its answer is for another request";
    EXPECT_EQ(section->status(), Status::unsupported);
}

}  // namespace
}  // namespace dovra::test
