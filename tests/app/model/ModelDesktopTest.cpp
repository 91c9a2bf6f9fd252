// The app model on a private X11 desktop with the field window of another process: the
// selection polish replaces a real selection, and the last result is pasted into another field.
// The session is real, signed in to a stand-in child.

#include "ModelDesktopFixture.hpp"

#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/RunningApplication.hpp"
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
#include "recognition/DeviceRecognizer.hpp"
#include "service/DovraConfig.hpp"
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

class ModelDesktopTest : public testing::ModelDesktopFixture {
protected:
    // No on-device recogniser: these takes are never recognised, and a live one would start
    // loading the on-device model, which the process then waits for at its exit without bound
    // (seconds under a sanitizer, minutes on a loaded machine).
    DictationEngine::Setup engineSetup() override {
        DictationEngine::Setup setup;
        const auto none = [](const std::string&) { return std::shared_ptr<DeviceRecognizer>(); };
        setup.recognizers = {none, none};
        return setup;
    }

    // Runs a flow whose virtual time stands still until the desktop has done its part.
    template <typename T>
    T run(Task<T> task, const std::function<bool()>& delivered) {
        auto spawned = spawnMain(*queue_, std::move(task));
        EXPECT_TRUE(pumpUntil([&] { return spawned.isDone() || delivered(); }, 30s));
        EXPECT_TRUE(pumpUntil(
            [&] {
                if (spawned.isDone()) return true;
                clock_->advance(50ms);
                return false;
            },
            60s));
        return spawned.result();
    }
    std::function<bool()> lineShows(const std::string& value) {
        return [this, value] { return desktop_->field("line").value == value; };
    }
    // Virtual time moves in the inserter's steps only once the desktop has done its part.
    bool untilIdle(const std::function<bool()>& delivered) {
        EXPECT_TRUE(pumpUntil([&] { return delivered() || !model_->operationID().value(); }, 30s));
        return pumpUntil(
            [&] {
                if (!model_->operationID().value()) return true;
                clock_->advance(50ms);
                return false;
            },
            60s);
    }
};

TEST_F(ModelDesktopTest, APolishReplacesTheSelectionAndPasteLastGoesToAnotherField) {
    desktop_->setField("line", "Note: teh quick fox.");
    desktop_->focus("line");
    ASSERT_EQ(desktop_->command("select line 6 13"), "ok");
    ASSERT_TRUE(pumpUntil([&] { return desktop_->field("line").selectionLength == 13; }));

    model_->polishSelection();
    ASSERT_TRUE(model_->polishingSelection().value()) << "refused: " << model_->bar().value().text;
    ASSERT_TRUE(untilIdle([&] { return desktop_->field("line").value != "Note: teh quick fox."; }));
    ASSERT_TRUE(model_->lastResult().value());
    const std::string polished = *model_->lastResult().value();
    // Over a selection the paste is not waited for: the keys are sent and the operation ends.
    EXPECT_TRUE(
        pumpUntil([&] { return desktop_->field("line").value == "Note: " + polished + "."; }));
    EXPECT_EQ(desktop_->field("line").value, "Note: " + polished + ".")
        << "bar " << static_cast<int>(model_->bar().value().kind) << " "
        << model_->bar().value().text;
    EXPECT_EQ(model_->bar().value().kind, AppModel::Bar::Kind::hidden);
    const auto history = account_->history().entries();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].heardText, "teh quick fox");

    desktop_->setField("other", "");
    desktop_->focus("other");
    model_->pasteLastResult();
    ASSERT_TRUE(untilIdle([&] { return desktop_->field("other").value == polished; }));
    EXPECT_EQ(desktop_->field("other").value, polished);
    EXPECT_EQ(model_->bar().value().kind, AppModel::Bar::Kind::hidden);
}

// A revision replaces the inserted text in the field, and taking it back leaves the field as it
// was before the first insertion. The instruction is handed to the revision directly; its
// recording is the engine's, tested elsewhere.
TEST_F(ModelDesktopTest, ARevisionThenItsRemovalLeaveTheFieldAsBefore) {
    desktop_->setField("line", "start ");
    desktop_->focus("line");
    const InsertionOutcome inserted = run(
        linux_->verifyAndInsert("hello there", frontApplication(), readFocusedElement(), {}, false),
        lineShows("start hello there"));
    ASSERT_FALSE(inserted.problem);
    ASSERT_TRUE(inserted.start && inserted.after);
    model_->rememberInsertion(InsertionRecord{account_->user().uid, *inserted.start,
                                              *inserted.after, "hello there", clock_->date()});

    model_->reviseLastInsertion();
    ASSERT_TRUE(model_->revising().value()) << model_->bar().value().text;
    const auto engine = model_->engine().value();
    ASSERT_TRUE(pumpUntil([&] { return engine->state().value().isRecording(); }));
    const Uuid operation = *model_->operationID().value();
    run(model_->finishRevision("make it formal", engine, operation),
        [&] { return desktop_->field("line").value != "start hello there"; });
    ASSERT_TRUE(model_->lastResult().value());
    const std::string revised = *model_->lastResult().value();
    EXPECT_TRUE(pumpUntil([&] { return desktop_->field("line").value == "start " + revised; }))
        << model_->bar().value().text;
    ASSERT_TRUE(model_->lastInsertion().value()) << model_->bar().value().text;
    EXPECT_EQ(model_->lastInsertion().value()->text, revised);

    engine->cancel(std::nullopt);  // the instruction's recording, which was not needed
    ASSERT_TRUE(pumpUntil([&] { return !engine->isActive(); }));
    ASSERT_TRUE(model_->canUndoLastInsertion());
    model_->undoLastInsertion();
    ASSERT_TRUE(untilIdle(lineShows("start ")));
    EXPECT_TRUE(pumpUntil(lineShows("start ")));
    EXPECT_EQ(desktop_->field("line"), (DesktopSession::FieldState{"start ", 6, 6, 0}));
    EXPECT_EQ(model_->bar().value().kind, AppModel::Bar::Kind::hidden)
        << model_->bar().value().text;
}

}  // namespace
}  // namespace dovra
