/*
 * Builds a signed-in app model over a real X11 desktop layer and keeps it running for one test.
 * SetUp creates the account, wires the model's parts, starts the model and only then signs in, so
 * the engine is made in response to the sign-in. The main queue and the desktop run in real time
 * and are pumped, while the model's timers move only when a test advances the fake clock. Suites
 * change the setup through virtual hooks, and TearDown takes the parts away in a fixed order.
 */
#pragma once

// The app model on a private X11 desktop with the field window of another process: a real
// session signed in to a stand-in child, the real desktop layer and engine over the fake
// microphone, virtual time for the model's timers.

#include "tests/support/desktop/DesktopSession.hpp"

#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/X11Desktop.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "model/AppModel.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "shell/QtMainQueue.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace dovra::testing {

class ModelDesktopFixture : public test::StandinTest {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        StandinTest::SetUp();
        if (IsSkipped()) return;
        desktop_ = std::make_unique<DesktopSession>();
        queue_ = std::make_shared<QtMainQueue>();
        DovraSession::Settings settings;
        settings.endpoints = standin().endpoints();
        settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        settings.secrets = std::make_shared<InMemorySecretStore>();
        settings.root = scratch_ / "program";
        settings.defaults = defaults_;
        settings.temporaryDirectory = scratch_ / "temporary";
        settings.clock = clock_;
        std::filesystem::create_directories(settings.temporaryDirectory);
        session_ = DovraSession::create(std::move(settings), queue_, pool_);
        // This is in place before the sign-up, so that the account made by it can be signed in to
        // further down with the same address and password.
        standin().setStateDocument("identity", {{"verifyEmailOnSignUp", true}});
        ASSERT_TRUE(finish(session_->signUp(email_, password_)));

        microphone_ = std::make_shared<test::FakeCaptureDevice>(
            PcmFormat{SampleFormat::int16, 16000, 1, true});
        auto temp = std::make_shared<const PrivateTempDir>(scratch_ / "private");
        AppModel::Dependencies d;
        d.session = session_;
        d.mainQueue = queue_;
        d.clock = clock_;
        linux_ = std::make_shared<X11Desktop>(clock_, queue_);
        d.desktop = linux_;
        d.defaults = defaults_;
        d.appDirectory = scratch_ / "program";
        d.microphone = microphone_;
        // The lease is passed as a plain pointer. It is a member of the fixture and outlives the
        // model, which TearDown drops first.
        d.lease = &lease_;
        d.pool = pool_;
        // Called by the model when it needs an engine for an account. It captures the fixture, so
        // the model must not outlive it, and it keeps the account for the suites to look at.
        d.makeEngine = [this, temp](std::shared_ptr<DovraAccount> account) {
            account_ = account;
            return DictationEngine::create(std::move(account), queue_, clock_, pool_, microphone_,
                                           temp, engineSetup());
        };
        // The hook runs after the defaults are filled in and before the parts are moved into the
        // model, so a suite can replace any of them.
        configure(d);
        // Both flags are stored before the model exists, which keeps the onboarding alert and the
        // practice prompt out of the tests.
        defaults_->set(AppModel::kOnboardedKey, true);
        defaults_->set(AppModel::kPracticeShownKey, true);
        model_ = AppModel::create(std::move(d));
        beforeStart();
        model_->start();
        ASSERT_TRUE(finish(session_->signIn(email_, password_)));
        ASSERT_TRUE(pumpUntil([&] { return model_->engine().value() != nullptr; }));
        // Nothing else moves the virtual clock here. Each unsuccessful round adds 100 ms until a
        // tick has picked up the trust of the desktop.
        ASSERT_TRUE(pumpUntil([&] {
            clock_->advance(100ms);  // the trust timer's ticks
            return model_->accessibilityTrusted().value();
        }));
    }
    void TearDown() override {
        // A test may end in the middle of a dictation, so it is cancelled while all the parts are
        // still there. The model can be null when SetUp was skipped or stopped early.
        if (model_) model_->cancelDictation();
        beforeTearDown();
        // This gives up only the fixture's share of the desktop layer; the model was handed one
        // too. The private desktop goes after both, because the layer works on it.
        linux_.reset();
        model_.reset();
        session_.reset();
        desktop_.reset();
        StandinTest::TearDown();
    }
    // What a suite adds to the model's parts before it is made.
    virtual void configure(AppModel::Dependencies&) {}
    // What a suite puts in place of the engine's defaults.
    virtual DictationEngine::Setup engineSetup() { return {}; }
    // What a suite adds to the model before it starts, and takes away before it goes.
    virtual void beforeStart() {}
    virtual void beforeTearDown() {}

    // Runs a task on the main queue, pumping for up to 60 seconds. An exception from the task
    // becomes a test failure with its message, whereas a timeout only returns false, so callers
    // have to assert on the result.
    bool finish(Task<void> task) {
        auto spawned = spawnMain(*queue_, std::move(task));
        if (!pumpUntil([&] { return spawned.isDone(); }, std::chrono::seconds(60))) return false;
        try {
            spawned.result();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            return false;
        }
        return true;
    }

    test::ScratchFolder scratch_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    InputLease lease_;
    // A fresh address for every test keeps accounts from colliding.
    const std::string email_ = "desk-" + newUuidLowercase() + "@example.com";
    const std::string password_ = "a-password-" + newUuidLowercase();
    std::unique_ptr<DesktopSession> desktop_;
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<test::FakeCaptureDevice> microphone_;
    std::shared_ptr<DovraSession> session_;
    std::shared_ptr<DovraAccount> account_;
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<X11Desktop> linux_;
};

}  // namespace dovra::testing
