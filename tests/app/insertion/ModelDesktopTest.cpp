// The app model on a private X11 desktop with the field window of another process: the
// selection polish replaces a real selection, and the last result is pasted into another field.
// The session is real, signed in to a stand-in child.

#include "DesktopSession.hpp"

#include "audio/MacInputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/LinuxMacDesktop.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "shell/MacAppModel.hpp"
#include "shell/QtMainQueue.hpp"
#include "stores/HistoryStore.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dovra {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::pumpUntil;

class ModelDesktopTest : public test::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // A skip in the base class does not end this method, so it returns before any desktop is
        // started. The pointers stay null then, which TearDown() allows for.
        if (IsSkipped()) return;
        // The desktop comes first because it creates the QApplication whose events the main queue
        // and pumpUntil depend on.
        desktop_ = std::make_unique<DesktopSession>();
        queue_ = std::make_shared<QtMainQueue>();
        DovraSession::Settings settings;
        settings.endpoints = {baseUrl(), baseUrl() + "/identitytoolkit",
                              baseUrl() + "/securetoken"};
        settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        settings.secrets = std::make_shared<InMemorySecretStore>();
        settings.root = scratch_ / "program";
        settings.defaults = defaults_;
        settings.temporaryDirectory = scratch_ / "temporary";
        settings.clock = clock_;
        std::filesystem::create_directories(settings.temporaryDirectory);
        session_ = DovraSession::create(std::move(settings), queue_, pool_);
        standin().setStateDocument("identity", {{"verifyEmailOnSignUp", true}});
        ASSERT_TRUE(finish(session_->signUp(email_, password_)));

        auto microphone = std::make_shared<test::FakeCaptureDevice>(
            PcmFormat{SampleFormat::int16, 16000, 1, true});
        auto temp = std::make_shared<const PrivateTempDir>(scratch_ / "private");
        MacAppModel::Dependencies d;
        d.session = session_;
        d.mainQueue = queue_;
        d.clock = clock_;
        d.desktop = std::make_shared<LinuxMacDesktop>(clock_, queue_);
        d.defaults = defaults_;
        d.appDirectory = scratch_ / "program";
        d.microphone = microphone;
        // The lease is a plain pointer to a fixture member, so the model must be released before
        // the fixture is destroyed.
        d.lease = &lease_;
        d.pool = pool_;
        d.makeEngine = [this, microphone, temp](std::shared_ptr<DovraAccount> account) {
            // Keeps the account the engine works on, so that a test can read its history. The copy
            // has to come before the move in the next statement.
            account_ = account;
            return DictationEngine::create(std::move(account), queue_, clock_, pool_, microphone,
                                           temp);
        };
        // Both flags are stored before the model is created, so that they are there when it
        // starts.
        defaults_->set(MacAppModel::kOnboardedKey, true);
        defaults_->set(MacAppModel::kPracticeShownKey, true);
        model_ = MacAppModel::create(std::move(d));
        model_->start();
        // The sign-in comes after start(), so the model sees the account arrive while running; the
        // next line waits for the engine that follows from it.
        ASSERT_TRUE(finish(session_->signIn(email_, password_)));
        ASSERT_TRUE(pumpUntil([&] { return model_->engine().value() != nullptr; }));
        ASSERT_TRUE(pumpUntil([&] {
            clock_->advance(100ms);  // the trust timer's ticks
            return model_->accessibilityTrusted().value();
        }));
    }
    // The model goes first because it uses the session and the desktop. The checks and resets also
    // work when SetUp() stopped early.
    void TearDown() override {
        if (model_) model_->cancelDictation();
        model_.reset();
        session_.reset();
        desktop_.reset();
        StandinTest::TearDown();
    }
    bool finish(Task<void> task) {
        auto spawned = spawnMain(*queue_, std::move(task));
        // The task needs the main queue, so this thread has to keep pumping while it waits;
        // blocking here would stall the task.
        if (!pumpUntil([&] { return spawned.isDone(); }, 60s)) return false;
        try {
            // result() rethrows what the task threw. It is turned into a test failure with its
            // message, and the false return lets ASSERT_TRUE stop the test.
            spawned.result();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            return false;
        }
        return true;
    }
    // Virtual time moves in the inserter's steps only once the desktop has done its part.
    bool untilIdle(const std::function<bool()>& delivered) {
        // The clock stands still in this first wait, which ends on delivery or when the operation
        // is already over. Advancing earlier could run out the model's delays before the other
        // process has reacted.
        EXPECT_TRUE(pumpUntil([&] { return delivered() || !model_->operationID().value(); }, 30s));
        return pumpUntil(
            [&] {
                if (!model_->operationID().value()) return true;
                // Each pass moves virtual time by 50 ms, so a delay of 200 ms takes four passes. A
                // true result says only that no operation is running; callers check the text
                // themselves.
                clock_->advance(50ms);
                return false;
            },
            60s);
    }

    test::ScratchFolder scratch_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    MacInputLease lease_;
    const std::string email_ = "desk-" + newUuidLowercase() + "@example.com";
    const std::string password_ = "a-password-" + newUuidLowercase();
    std::unique_ptr<DesktopSession> desktop_;
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<DovraSession> session_;
    std::shared_ptr<DovraAccount> account_;
    std::shared_ptr<MacAppModel> model_;
};

TEST_F(ModelDesktopTest, APolishReplacesTheSelectionAndPasteLastGoesToAnotherField) {
    desktop_->setField("line", "Note: teh quick fox.");
    desktop_->focus("line");
    // "Note: " is 6 characters and "teh quick fox" is 13, so the selection leaves the prefix and
    // the final full stop outside. Both must survive the replacement.
    ASSERT_EQ(desktop_->command("select line 6 13"), "ok");
    // The selection is read back from the window before the model is asked to work on it.
    ASSERT_TRUE(pumpUntil([&] { return desktop_->field("line").selectionLength == 13; }));

    model_->polishSelection();
    ASSERT_TRUE(model_->polishingSelection().value()) << "refused: " << model_->bar().value().text;
    // Any change counts as delivery, since the polished wording is not known until lastResult() is
    // read below.
    ASSERT_TRUE(untilIdle([&] { return desktop_->field("line").value != "Note: teh quick fox."; }));
    ASSERT_TRUE(model_->lastResult().value());
    const std::string polished = *model_->lastResult().value();
    // Over a selection the paste is not waited for: the keys are sent and the operation ends.
    EXPECT_TRUE(
        pumpUntil([&] { return desktop_->field("line").value == "Note: " + polished + "."; }));
    EXPECT_EQ(desktop_->field("line").value, "Note: " + polished + ".")
        << "bar " << static_cast<int>(model_->bar().value().kind) << " "
        << model_->bar().value().text;
    EXPECT_EQ(model_->bar().value().kind, MacAppModel::Bar::Kind::hidden);
    const auto history = account_->history().entries();
    ASSERT_EQ(history.size(), 1u);
    // The history keeps the text as it was selected, without the prefix and the full stop around
    // it.
    EXPECT_EQ(history[0].heardText, "teh quick fox");

    // The field is emptied first, so its content afterwards can equal the result only through the
    // paste.
    desktop_->setField("other", "");
    desktop_->focus("other");
    model_->pasteLastResult();
    ASSERT_TRUE(untilIdle([&] { return desktop_->field("other").value == polished; }));
    EXPECT_EQ(desktop_->field("other").value, polished);
    EXPECT_EQ(model_->bar().value().kind, MacAppModel::Bar::Kind::hidden);
}

}  // namespace
}  // namespace dovra
