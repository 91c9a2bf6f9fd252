// The last insertion taken back or revised by a spoken instruction: the windows, the gate, the
// instruction's road through the engine to the stand-in's revision call, and the replacement.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;
using Kind = AppModel::Bar::Kind;

constexpr const char* kPolishPath = "/v1/polish";

// Starts each test with one dictation already pasted, so `desktop->pastes` holds 1 entry from the
// outset and `lastInsertion` is set.
class AppModelRevision : public AppModelFixture {
public:
    using StandinTest::standin;

    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        startSignedIn();
        insert();
    }
    // A dictation pasted and seen in the field: the last insertion.
    void insert() {
        FocusedField after;
        after.processID = 4242;
        after.snapshot.value = "inserted";
        // No problem and a field read after the paste: the model is told that the text arrived,
        // and the assertion below relies on it for a last insertion.
        desktop->outcome = InsertionOutcome{std::nullopt, FocusedField{}, after};
        dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
        model->deliverPending();
        ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
        ASSERT_TRUE(model->lastInsertion().value());
        // Copied, because a revision or an undo replaces or clears the model's own record, and the
        // tests compare with the first one.
        inserted = *model->lastInsertion().value();
    }
    void wait(double seconds) {
        // Moves the test clock, so minutes pass without real waiting; draining the queue lets what
        // fell due run.
        clock->advance(durationFromSeconds(seconds));
        queue->runUntilIdle();
    }
    // Revise, speak the instruction, let go; runs until the revision's operation ended.
    void revise(const Take& instruction) {
        model->reviseLastInsertion();
        ASSERT_TRUE(model->revising().value());
        // The engine must know that it hears an instruction before anything is spoken, or the
        // words could be delivered as a dictation.
        ASSERT_TRUE(engine->instructionMode());
        ASSERT_TRUE(until([&] { return engine->state().value().isRecording(); }));
        play(instruction);
        model->finishDictation();
        // The operation covers both the recognition of the instruction and the revision call, so
        // its end means the replacement was tried or given up.
        ASSERT_TRUE(drive([&] { return !model->operationID().value(); }));
        queue->runUntilIdle();
    }
    AppModel::Bar error(const char* key) const {
        return AppModel::Bar::message(l10n::text(key, l10n::kAppTable), true);
    }
    // Revisions use the same path as the polish. The tests that expect 0 also show that the
    // dictation in the set-up sends nothing there.
    std::size_t revisionRequests() { return standin().requests(kPolishPath).size(); }

    InsertionRecord inserted;
};

TEST_F(AppModelRevision, ARevisionReplacesTheInsertionAndCanItselfBeTakenBack) {
    // A translation target is set only to prove that the request leaves it out.
    setPreferences([](VoicePreferences& p) { p.translationTarget = "fr"; });
    FocusedField revisedField;
    revisedField.processID = 4242;
    revisedField.snapshot.value = "revised";
    desktop->replacement = ReplacementOutcome{std::nullopt, revisedField};
    revise(Take().silence(0.3).speech().silence(0.5));

    const auto requests = standin().requests(kPolishPath);
    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(body["text"], inserted.text);
    EXPECT_TRUE(body.contains("revisionInstruction"));
    EXPECT_FALSE(body.contains("translationTarget")) << "a revision never translates";
    ASSERT_EQ(desktop->replacements.size(), 1u);
    // The desktop gets the record of the old insertion, to find and check the text in the field,
    // together with the new text.
    EXPECT_EQ(desktop->replacements[0].first, inserted);
    const std::string revised = desktop->replacements[0].second;
    EXPECT_EQ(model->lastResult().value(), revised);
    const auto history = account->history().entries();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().source, "revision");
    // What counts as heard is the text before the revision, not the spoken instruction.
    EXPECT_EQ(history.front().heardText, inserted.text);

    ASSERT_TRUE(model->lastInsertion().value());
    EXPECT_EQ(model->lastInsertion().value()->text, revised);
    // The new record keeps where the first insertion began but takes the field as it stands after
    // the replacement, so a later undo compares with the revised text.
    EXPECT_EQ(model->lastInsertion().value()->start, inserted.start);
    EXPECT_EQ(model->lastInsertion().value()->after, revisedField);
    EXPECT_FALSE(model->revising().value());
    EXPECT_FALSE(engine->instructionMode());
    EXPECT_TRUE(engine->state().value().isIdle());
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
    EXPECT_TRUE(idleAndFree());
    // The one paste is from the set-up; the revision went through the replacement instead.
    EXPECT_TRUE(desktop->pastes.size() == 1u) << "nothing pasted as dictation";

    // The revised insertion has fresh windows: it can be taken back.
    ASSERT_TRUE(model->canUndoLastInsertion());
    model->undoLastInsertion();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    ASSERT_EQ(desktop->undos.size(), 1u);
    EXPECT_EQ(desktop->undos[0].text, revised);
    EXPECT_FALSE(model->lastInsertion().value()) << "taken back once";
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
}

TEST_F(AppModelRevision, TheWindowsCloseOnTime) {
    // The clock adds up: 29 s leaves the undo open, 31 s closes it while the revision stays open,
    // and 181 s closes the revision too.
    wait(29);
    EXPECT_TRUE(model->canUndoLastInsertion());
    wait(2);
    EXPECT_FALSE(model->canUndoLastInsertion()) << "31 s after";
    EXPECT_TRUE(model->canReviseLastInsertion());
    // The action checks its window itself and does not rely on the caller asking first: no undo
    // reaches the desktop.
    model->undoLastInsertion();
    EXPECT_TRUE(desktop->undos.empty());
    wait(150);
    EXPECT_FALSE(model->canReviseLastInsertion());
    model->reviseLastInsertion();
    EXPECT_FALSE(model->revising().value());
}

TEST_F(AppModelRevision, NeitherActionOutlivesTheAccount) {
    runFlow(session->signOut());
    queue->runUntilIdle();
    EXPECT_FALSE(model->canUndoLastInsertion());
    EXPECT_FALSE(model->canReviseLastInsertion());
    // Even the same account signed in again does not bring the insertion back.
    runFlow(session->signIn(email, password));
    ASSERT_TRUE(until([&] { return model->engine().value() != nullptr; }));
    EXPECT_FALSE(model->canUndoLastInsertion());
    EXPECT_FALSE(model->canReviseLastInsertion());
}

TEST_F(AppModelRevision, AnInstructionFinishedAfterTheWindowSaysSo) {
    // At 179 s a revision may still begin, but the 5.3 s of silence around the speech carry its
    // end past the window. The window is therefore checked again when the instruction is finished,
    // and no request goes out.
    wait(179);
    ASSERT_TRUE(model->canReviseLastInsertion());
    revise(Take().silence(0.3).speech().silence(5.0));
    EXPECT_EQ(model->bar().value(), error("rev.err.expired"));
    EXPECT_EQ(revisionRequests(), 0u);
    EXPECT_TRUE(engine->state().value().isIdle()) << "the engine is dismissed";
    EXPECT_FALSE(model->revising().value());
    EXPECT_TRUE(idleAndFree());
}

TEST_F(AppModelRevision, AFailedInstructionRecordingSaysWhyWithoutRetry) {
    // The call that finishes the instruction's recording is refused with 429, so no instruction
    // text comes back and the revision call is not reached.
    standin().script({{"path", kFinishPath},
                      {"times", 0},
                      {"status", 429},
                      {"json", {{"error", "rate_limited"}}}});
    revise(Take().silence(0.3).speech().silence(0.5));
    ASSERT_EQ(model->bar().value().kind, Kind::message);
    EXPECT_TRUE(model->bar().value().isError);
    EXPECT_NE(model->bar().value(), error("rev.err.unclear")) << "the failure's own message";
    EXPECT_FALSE(model->canRetry().value()) << "a retried instruction would be pasted as text";
    EXPECT_FALSE(model->canRestart().value());
    EXPECT_EQ(revisionRequests(), 0u);
    EXPECT_TRUE(engine->state().value().isIdle());
    EXPECT_TRUE(desktop->pastes.size() == 1u);
    EXPECT_TRUE(idleAndFree());
    EXPECT_TRUE(model->lastInsertion().value()) << "still there to try again";
}

TEST_F(AppModelRevision, AnUnclearInstructionSendsNothing) {
    for (const std::string& instruction :
         {std::string(" \n\t "), std::string("a\0b", 3), std::string(1001, 'x')}) {
        SCOPED_TRACE(instruction.size());
        model->reviseLastInsertion();
        ASSERT_TRUE(until([&] { return engine->state().value().isRecording(); }));
        const Uuid operation = *model->operationID().value();
        // The text is handed straight to the last step, as no recording could be relied on to
        // yield these strings. It takes the running operation's ID, which is why a real recording
        // is begun first.
        runFlow(model->finishRevision(instruction, engine, operation));
        EXPECT_EQ(model->bar().value(), error("rev.err.unclear"));
        EXPECT_EQ(revisionRequests(), 0u);
        EXPECT_FALSE(model->operationID().value());
        EXPECT_FALSE(model->revising().value());
        // The recording was not finished in the usual way, so the engine is still at work and must
        // be stopped before the next round can start one.
        engine->cancel(std::nullopt);
        ASSERT_TRUE(drive([&] { return !engine->isActive(); }));
        // Gives the next round an insertion to revise, whatever this one left behind.
        model->rememberInsertion(inserted);
    }
}

TEST_F(AppModelRevision, AFieldChangedMeanwhileGetsTheRevisedTextOffered) {
    const std::string changed = l10n::text("rev.copied_changed", l10n::kAppTable);
    desktop->replacement =
        ReplacementOutcome{InsertProblem{changed, false, "rev.copied_changed"}, {}};
    revise(Take().silence(0.3).speech().silence(0.5));
    EXPECT_EQ(model->bar().value(), AppModel::Bar::message(changed, true));
    ASSERT_EQ(desktop->replacements.size(), 1u);
    // The revised text is offered for copying, though the field kept its old content.
    EXPECT_EQ(model->copiedOffer().value(), desktop->replacements[0].second);
    // After a refused replacement the record no longer matches the field, so neither undo nor
    // revision may build on it.
    EXPECT_FALSE(model->lastInsertion().value());
    EXPECT_TRUE(idleAndFree());
}

TEST_F(AppModelRevision, AnUndoOfAChangedFieldIsRefused) {
    // The desktop answers the undo with a verdict that forbids touching the field.
    desktop->undoVerdict = FieldGuard::Verdict(FieldGuard::CopyOnly{});
    model->undoLastInsertion();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    EXPECT_EQ(model->bar().value(), error("undo.refused"));
    EXPECT_FALSE(model->canUndoLastInsertion()) << "taken back once, even when refused";
}

}  // namespace
}  // namespace dovra::test
