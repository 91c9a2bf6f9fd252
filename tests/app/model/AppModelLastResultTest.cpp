// The last result pasted or copied again: which text, where it goes, what it clears, and
// what an earlier sign-out or password field left behind.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"

namespace dovra::test {
namespace {

using Kind = AppModel::Bar::Kind;

// Delivers dictations with chosen words and a chosen insertion outcome, then pastes or copies the
// last result by shortcut or direct call and checks what the desktop recorded. dictate sets the
// outcome and the words before it records and returns after the operation ended, so its own paste
// is already in desktop->pastes and a repeated paste is entry 1. An outcome without a problem
// leaves an insertion to undo or revise; one with a problem leaves the text on offer or, for a
// password field, holds it back.
class AppModelLastResult : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        startSignedIn();
    }
    // A dictation of `words` delivered with `outcome`; returns once its operation ended.
    void dictate(const std::string& words, InsertionOutcome outcome) {
        desktop->outcome = std::move(outcome);
        standin().setStateDocument("voice", {{"nextTexts", {words}}});
        dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
        model->deliverPending();
        ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    }
    // No problem and a process ID in the field seen afterwards: with this outcome the model
    // reports the insertion as one that can be undone and revised.
    static InsertionOutcome seen() {
        FocusedField after;
        after.processID = 4242;
        return InsertionOutcome{std::nullopt, FocusedField{}, after};
    }
    static AppModel::Bar error(const char* key, std::string_view table) {
        return AppModel::Bar::message(l10n::text(key, table), true);
    }
};

TEST_F(AppModelLastResult, CopyTakesTheOfferedTextAndWithdrawsTheOffer) {
    dictate("first words", seen());
    dictate("second words",
            InsertionOutcome{InsertProblem{"moved away", false, "insert.moved"}, {}, {}});
    // The offer and the last result must be the same text here, so the check holds whichever of
    // them the copy reads.
    ASSERT_EQ(model->copiedOffer().value(), model->lastResult().value());
    const std::string offered = *model->copiedOffer().value();

    ASSERT_TRUE(desktop->press(kCopyLastKeyCode, 4352)) << "Control+Command+C by default";
    ASSERT_EQ(desktop->copies, std::vector<std::string>{offered});
    EXPECT_FALSE(model->copiedOffer().value()) << "the offer and its buttons are gone";
    EXPECT_EQ(model->bar().value(),
              AppModel::Bar::message(l10n::text("mac.last.copied", l10n::kAppTable), false));
    clock->advance(std::chrono::milliseconds(1700));
    queue->runUntilIdle();
    EXPECT_EQ(model->bar().value().kind, Kind::hidden) << "information goes after 1.6 s";
}

TEST_F(AppModelLastResult, AfterSignOutNothingIsLeftToPasteOrCopy) {
    dictate("private words", seen());
    ASSERT_TRUE(model->lastResult().value());
    runFlow(session->signOut());
    queue->runUntilIdle();
    model->copyLastResult();
    EXPECT_EQ(model->bar().value(), error("mac.last.none", l10n::kAppTable));
    EXPECT_TRUE(desktop->copies.empty()) << "the clipboard is left alone";
    model->pasteLastResult();
    EXPECT_EQ(model->bar().value(), error("mac.sign_in_first", l10n::kAppDefaultTable));
    // The one paste is that of the dictation before the sign-out, so the refused request added
    // none.
    EXPECT_EQ(desktop->pastes.size(), 1u);
}

TEST_F(AppModelLastResult, ATextHeldFromAPasswordFieldIsNeverCopiedLater) {
    dictate("earlier words", seen());
    const std::optional<std::string> earlier = model->lastResult().value();
    dictate("my password words",
            InsertionOutcome{InsertProblem{"held back", true, "insert.secure"}, {}, {}});
    // The held-back dictation must have left the earlier text in place, so this copies that text
    // and does not end in an error.
    model->copyLastResult();
    ASSERT_EQ(desktop->copies.size(), 1u);
    EXPECT_EQ(desktop->copies[0], earlier);
}

TEST_F(AppModelLastResult, PasteGoesToTheApplicationInFrontNowAndEndsTheLastInsertion) {
    dictate("words to paste again", seen());
    // Both must be true first, or their being false after the second paste would show nothing.
    ASSERT_TRUE(model->canUndoLastInsertion());
    ASSERT_TRUE(model->canReviseLastInsertion());
    RunningApplication other;
    other.processID = 5151;
    other.window = 0x600001;
    other.windowClass = "Mousepad";
    desktop->front = other;
    // The repeated paste succeeds, so undo and revise are lost through the paste itself and not
    // through a failure.
    desktop->outcome = seen();

    ASSERT_TRUE(desktop->press(kPasteLastKeyCode, 4352));
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    ASSERT_EQ(desktop->pastes.size(), 2u);
    EXPECT_EQ(desktop->pastes[1].text, model->lastResult().value());
    EXPECT_EQ(desktop->pastes[1].target, other);
    EXPECT_FALSE(desktop->pastes[1].guardField);
    EXPECT_FALSE(desktop->pastes[1].start);
    EXPECT_FALSE(model->canUndoLastInsertion()) << "the field changed since the insertion";
    EXPECT_FALSE(model->canReviseLastInsertion());
    EXPECT_TRUE(idleAndFree());

    // A paste that fails offers the text, as a dictation's does.
    desktop->outcome = InsertionOutcome{InsertProblem{"moved away", false, "insert.moved"}, {}, {}};
    model->pasteLastResult();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    EXPECT_EQ(model->copiedOffer().value(), model->lastResult().value());
}

TEST_F(AppModelLastResult, PasteDoesNothingWhileADictationRecords) {
    dictate("some words", seen());
    beginRecording();
    model->pasteLastResult();
    queue->runUntilIdle();
    EXPECT_EQ(desktop->pastes.size(), 1u);
    EXPECT_EQ(model->bar().value().kind, Kind::recording);
}

TEST_F(AppModelLastResult, TheShortcutsFollowTheChoice) {
    struct Case {
        LastResultShortcutChoice choice;
        std::optional<std::uint32_t> modifiers;
    };
    // Control+Command is the default, so starting with another choice and ending with it makes
    // each step a real change of registered keys.
    for (const Case& c : {Case{LastResultShortcutChoice::controlOption, 6144},
                          Case{LastResultShortcutChoice::off, std::nullopt},
                          Case{LastResultShortcutChoice::controlCommand, 4352}}) {
        SCOPED_TRACE(std::string(toString(c.choice)));
        model->setLastResultChoice(c.choice);
        for (const std::uint32_t mask : {4352u, 6144u}) {
            // An empty optional never equals a number: with the keys off, wanted is false for both
            // masks; with controlOption it is false for 4352 and true for 6144.
            const bool wanted = c.modifiers == mask;
            EXPECT_EQ(desktop->isRegistered(kPasteLastKeyCode, mask), wanted);
            EXPECT_EQ(desktop->isRegistered(kCopyLastKeyCode, mask), wanted);
        }
        // The polish key shares the mask 6144 with one of the choices, so dropping or moving the
        // last-result keys must not unregister it.
        EXPECT_TRUE(desktop->isRegistered(AppModel::kPolishKeyCode, 6144));
        EXPECT_FALSE(model->shortcutError().value());
    }
    // A refused copy key is reported; with the keys off, it no longer matters.
    desktop->refused.insert({kCopyLastKeyCode, 6144});
    // This choice asks for the refused pair of copy key and 6144. The paste key is not refused, so
    // one key that fails is enough for the error.
    model->setLastResultChoice(LastResultShortcutChoice::controlOption);
    EXPECT_EQ(model->shortcutError().value(),
              l10n::text("mac.shortcuts.unavailable", l10n::kAppTable));
    model->setLastResultChoice(LastResultShortcutChoice::off);
    EXPECT_FALSE(model->shortcutError().value());
}

}  // namespace
}  // namespace dovra::test
