#pragma once

// The recordings model of one account against a stand-in child: the kit's fake microphone in
// step with virtual time, a manual main queue, a lease and a notification center of the test's
// own, and a sync double that notes what it is told.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/InputLease.hpp"
#include "foundation/Localization.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/Subscription.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/APIError.hpp"
#include "recordings/RecordingSync.hpp"
#include "recordings/RecordingsModel.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "ui/UserMessage.hpp"

namespace dovra::test {

class NotedSync final : public RecordingSync {
public:
    void recordingChanged(const Recording& recording) override { changed.push_back(recording.id); }
    void recordingDeleted(const std::string& id) override { deleted.push_back(id); }
    void scheduleDelete(const std::string& id) override { audioDeleted.push_back(id); }
    std::vector<std::string> changed;
    std::vector<std::string> deleted;
    std::vector<std::string> audioDeleted;
};

inline std::string appText(const char* key) { return l10n::text(key, l10n::kAppTable); }

class RecordingsModelFixture : public DictationEngineFixture {
public:
    void SetUp() override {
        DictationEngineFixture::SetUp();
        if (IsSkipped()) return;
        model = makeModel();
        // The model's first read looks for interrupted jobs: ended before a test makes one, it
        // cannot start that job's resumption behind the test's back.
        EXPECT_TRUE(until([&] { return !model->isReadingRows(); }));
        steps = model->stepText().subscribe([this](const std::string& step) {
            if (!step.empty() && (stepsSeen.empty() || stepsSeen.back() != step)) {
                stepsSeen.push_back(step);
            }
        });
    }

    void TearDown() override {
        if (!standinStarted) return;
        steps.reset();
        // A read of the rows still under way ends before the queue goes.
        if (model) {
            EXPECT_TRUE(until([&] { return !model->isReadingRows(); }));
            EXPECT_TRUE(until([&] { return !model->changing().value(); }));
        }
        model.reset();
        // Whatever the model left running (a take saved after its release) ends here.
        drive([&] { return !lease.isTaken(); });
        queue->runUntilIdle();
        DictationEngineFixture::TearDown();
    }

    // The queue the model runs on: the manual queue, or one in front of it.
    virtual std::shared_ptr<MainQueue> modelQueue() { return queue; }
    // What the model tells of its changes: the noting double, or the account's own.
    virtual std::shared_ptr<RecordingSync> modelSync() { return sync; }

    std::shared_ptr<RecordingsModel> makeModel() {
        RecordingsModel::Dependencies d;
        d.account = account;
        d.queue = modelQueue();
        d.clock = clock;
        d.pool = pool;
        d.microphone = microphone;
        d.temporary = temp;
        d.lease = &lease;
        d.notifications = &notices;
        d.sync = modelSync();
        d.locale = "en_US";
        return RecordingsModel::create(std::move(d));
    }

    void startCapture() {
        runFlow(model->startRecording());
        ASSERT_TRUE(model->isRecording().value());
        ASSERT_TRUE(model->captureID().has_value());
        ASSERT_TRUE(lease.isHeld(*model->captureID()));
    }

    // Runs until the flow has ended; its value.
    template <typename T>
    T ended(SpawnedTask<T> task) {
        return driveFlow(task);
    }

    // Runs until the model's work has ended.
    bool settle() {
        return drive([&] { return !model->hasWork(); });
    }
    // Runs until the list shows the stored rows.
    bool listed() {
        return until([&] { return model->rows().value() == stored(); });
    }

    RecordingStore& store() { return *account->recordings(); }
    std::vector<RecordingSummary> stored() { return store().summaries(); }
    Recording only() {
        const auto rows = stored();
        if (rows.size() != 1) throw std::runtime_error("not one recording");
        return store().load(rows.front().id).value();
    }
    // The names in the private temporary folder that begin with `prefix`.
    std::set<std::string> temporaries(const std::string& prefix) {
        std::set<std::string> found;
        for (const std::string& name : ScratchFolder::names(temp->path())) {
            if (name.starts_with(prefix)) found.insert(name);
        }
        return found;
    }

    // A take with pauses: speech, a second of quiet, speech.
    static Take meeting() {
        Take take;
        take.silence(0.5).speech().silence(1.0).speech().silence(0.5);
        return take;
    }

    InputLease lease;
    NotificationCenter notices;
    std::shared_ptr<NotedSync> sync = std::make_shared<NotedSync>();
    std::shared_ptr<RecordingsModel> model;
    std::vector<std::string> stepsSeen;
    Subscription steps;
};

}  // namespace dovra::test
