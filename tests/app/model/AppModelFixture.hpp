#pragma once

// The app model as the program builds it, minus the desktop: a real session signed in to a
// stand-in child, the account's real dictation engine over the fake microphone, virtual time
// and a manual main queue, and the recording desktop in place of X11 and the accessibility
// bus.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/InputLease.hpp"
#include "auth/DovraSession.hpp"
#include "model/AppModel.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "tests/app/model/RecordingDesktop.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"

namespace dovra::test {

class AppModelFixture : public DictationEngineFixture {
public:
    void SetUp() override {
        DictationEngineFixture::SetUp();
        if (IsSkipped()) return;
        standin().setStateDocument("identity", {{"verifyEmailOnSignUp", true}});
        DovraSession::Settings settings;
        settings.endpoints = standin().endpoints();
        settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        settings.secrets = std::make_shared<InMemorySecretStore>();
        settings.root = scratch / "program";
        settings.defaults = defaults;
        settings.temporaryDirectory = scratch / "temporary";
        settings.clock = clock;
        std::filesystem::create_directories(settings.temporaryDirectory);
        session = DovraSession::create(std::move(settings), mainQueue, pool);
        runFlow(session->signUp(email, password));

        desktop = std::make_shared<RecordingDesktop>(mainQueue);
        desktop->autostartFolder = scratch / "config" / "autostart";
        makeModel();
    }

    // A model as the program makes it at start, not yet started; the desktop stays.
    void makeModel() {
        AppModel::Dependencies dependencies;
        dependencies.session = session;
        dependencies.mainQueue = mainQueue;
        dependencies.clock = clock;
        dependencies.desktop = desktop;
        dependencies.defaults = defaults;
        dependencies.appDirectory = scratch / "program";
        dependencies.microphone = microphone;
        dependencies.lease = &lease;
        dependencies.pool = pool;
        dependencies.webBase = webBase;
        dependencies.selection = selection;
        dependencies.makeEngine = [this](std::shared_ptr<DovraAccount> opened) {
            account = std::move(opened);
            account->setVoiceEvidence(evidence);
            account->setTimeSaved(timeSaved);
            setPreferences([](VoicePreferences& p) { p.languages = {"en-US"}; });
            ++enginesMade;
            return makeEngine();
        };
        model = AppModel::create(std::move(dependencies));
    }

    void TearDown() override {
        if (model) {
            model->cancelDictation();
            queue->runUntilIdle();
        }
        model.reset();
        // A daily check woken by the model's end finishes here; one still reading the manifest
        // is stopped and comes back within moments.
        queue->runUntilIdle();
        if (!webBase.empty()) {
            queue->runUntil([] { return false; }, std::chrono::milliseconds(500));
        }
        session.reset();
        DictationEngineFixture::TearDown();
    }

    // Starts the model and signs in; the account's engine is bound when this returns.
    void startSignedIn() {
        model->start();
        runFlow(session->signIn(email, password));
        ASSERT_TRUE(until([&] { return model->engine().value() != nullptr; }));
        queue->runUntilIdle();
    }

    // Begins through the model and waits until the engine records.
    void beginRecording() {
        ASSERT_TRUE(model->beginDictation());
        ASSERT_TRUE(until([&] { return engine && engine->state().value().isRecording(); }));
        queue->runUntilIdle();
    }

    // Begin, speak, release; runs until the text waits for the completion check or the job
    // has ended otherwise.
    void dictateUntilTheEnd(const Take& take) {
        beginRecording();
        play(take);
        model->finishDictation();
        ASSERT_TRUE(drive([&] {
            const auto kind = model->bar().value().kind;
            return model->pendingDelivery().has_value() || kind == AppModel::Bar::Kind::message ||
                   (kind == AppModel::Bar::Kind::hidden && !model->isBusy());
        }));
    }

    bool idleAndFree() const {
        return !model->operationID().value() && !model->hasStartTask() && !lease.isTaken() &&
               !model->hasEscapeHotKey() && !model->pendingDelivery();
    }

    // Passed to the next makeModel; none by default.
    std::shared_ptr<SelectionServices> selection;
    const std::string email = "model-" + newUuidLowercase() + "@example.com";
    const std::string password = "a-password-" + newUuidLowercase();
    std::shared_ptr<DovraSession> session;
    std::shared_ptr<RecordingDesktop> desktop;
    std::shared_ptr<AppModel> model;
    InputLease lease;
    int enginesMade = 0;
    // Where the release manifest is read; empty: no update checks.
    std::string webBase;
};

}  // namespace dovra::test
