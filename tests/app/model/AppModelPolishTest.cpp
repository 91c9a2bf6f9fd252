// The selection polish through the model: the refusals, the request to the stand-in, the
// guarded paste over the selection, the history entry, and Escape with a late answer.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"

#include <unistd.h>

namespace dovra::test {
namespace {

using nlohmann::json;
using Kind = AppModel::Bar::Kind;

constexpr const char* kPolishPath = "/v1/polish";
constexpr const char* kSelected = "teh quick brown fox";

class AppModelPolish : public AppModelFixture {
public:
    using StandinTest::standin;
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip in the base set-up returns only from the base, so it is checked here before
        // anything is used that the base may not have built.
        if (IsSkipped()) return;
        startSignedIn();
        select(kSelected);
    }
    // The editor's field holds `selected` inside a longer text, selected.
    void select(const std::string& selected) {
        FocusedField field;
        field.processID = 4242;
        field.snapshot.value = "Note: " + selected + ".";
        // The selection starts behind the 6 characters of "Note: ". An empty `selected` gives
        // length 0 at position 6, a caret with nothing selected. Assigning a whole new field also
        // clears a process ID or secure flag changed by a test.
        field.snapshot.selectionLocation = 6;
        field.snapshot.selectionLength = static_cast<std::int64_t>(selected.size());
        desktop->field->field = field;
    }
    void script(json next) {
        standin().setStateDocument("polish", {{"next", json::array({next})}});
    }
    // Waits for the polish's operation to end.
    void finish() {
        ASSERT_TRUE(drive([&] { return !model->operationID().value(); }));
    }
    std::vector<HistoryEntry> history() { return account->history().entries(); }
    AppModel::Bar selectFirst() const {
        // This text comes from kAppDefaultTable, while the other messages compared in these tests
        // come from kAppTable.
        return AppModel::Bar::message(l10n::text("mac.select_first", l10n::kAppDefaultTable), true);
    }
};

TEST_F(AppModelPolish, ThePolishedTextReplacesTheSelectionAndIsRemembered) {
    ASSERT_TRUE(desktop->press(AppModel::kPolishKeyCode, AppModel::kPolishModifiers));
    // These four checks run before the queue is driven again, so they pin what the key press
    // itself must set: the flag, the bar, the Escape key and the busy state that keeps a dictation
    // out.
    EXPECT_TRUE(model->polishingSelection().value());
    EXPECT_EQ(model->bar().value().kind, Kind::processing);
    EXPECT_TRUE(model->hasEscapeHotKey());
    EXPECT_TRUE(model->isBusy()) << "no dictation may begin meanwhile";
    finish();
    ASSERT_EQ(desktop->pastes.size(), 1u);
    const auto& paste = desktop->pastes[0];
    EXPECT_TRUE(paste.guardField) << "the answer replaces what was selected";
    // The paste must carry the field and the front program as they were at the key press, since
    // the guard compares against them.
    EXPECT_EQ(paste.start, desktop->field);
    EXPECT_EQ(paste.target, desktop->front);
    const auto requests = standin().requests(kPolishPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body)["text"], kSelected);
    EXPECT_EQ(json::parse(requests[0].body)["inputMode"], "selection");
    EXPECT_EQ(model->lastResult().value(), paste.text);
    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "selection-polish");
    // The history keeps the selected text as what was heard and the pasted text as the result, so
    // the original can still be found.
    EXPECT_EQ(entries[0].heardText, kSelected);
    EXPECT_EQ(entries[0].text, paste.text);
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
    EXPECT_FALSE(model->polishingSelection().value());
    EXPECT_TRUE(idleAndFree());
}

TEST_F(AppModelPolish, WhatCannotBePolishedIsRefused) {
    struct Case {
        const char* name;
        std::function<void(AppModelPolish&)> arrange;
        std::optional<AppModel::Bar> bar;  // none: the bar is left as it was
    };
    // Each case changes one thing in a state that could otherwise be polished, and the loop puts
    // that state back afterwards. The bar expected is the request to select something first,
    // except while a dictation records.
    const std::vector<Case> cases = {
        {"only spaces selected", [](AppModelPolish& t) { t.select("   "); }, selectFirst()},
        {"nothing selected", [](AppModelPolish& t) { t.select(""); }, selectFirst()},
        {"this program in front",
         [](AppModelPolish& t) { t.desktop->front->processID = static_cast<int>(::getpid()); },
         selectFirst()},
        {"a field of another process",
         [](AppModelPolish& t) { t.desktop->field->field->processID = 777; }, selectFirst()},
        {"a password field",
         [](AppModelPolish& t) { t.desktop->field->field->snapshot.isSecure = true; },
         selectFirst()},
        {"a polish already running",
         [](AppModelPolish& t) {
             t.script({{"hold", true}});
             t.model->polishSelection();
             ASSERT_TRUE(t.drive([&] { return t.standin().held(kPolishPath) == 1; }));
         },
         selectFirst()},
        {"a dictation recording", [](AppModelPolish& t) { t.beginRecording(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        // Counted after the arranging, so a request made by the case itself is not laid to the
        // refused call.
        const std::size_t requests = standin().requests(kPolishPath).size();
        const AppModel::Bar before = model->bar().value();
        model->polishSelection();
        // With no bar named, the expected one is what showed just before the call: a refusal
        // during a recording must not cover the recording's bar.
        EXPECT_EQ(model->bar().value(), c.bar.value_or(before));
        EXPECT_EQ(standin().requests(kPolishPath).size(), requests);
        model->cancelDictation();
        standin().release(kPolishPath);
        ASSERT_TRUE(drive([&] { return !model->isBusy(); }));
        EXPECT_TRUE(desktop->pastes.empty());
        standin().clear();
        // A new desktop lends its untouched front program and field, because some cases change
        // process IDs in place and would otherwise spoil the ones after them.
        RecordingDesktop fresh(queue);
        desktop->front = fresh.front;
        desktop->field = fresh.field;
        select(kSelected);
    }
}

TEST_F(AppModelPolish, TypingMeanwhileLeavesTheAnswerOnTheClipboardWithOffers) {
    const std::string changed = l10n::text("insert.reason.textChanged", l10n::kAppTable);
    // The desktop reports a problem in place of a paste, as when the field's text changed while
    // the call was out.
    desktop->outcome =
        InsertionOutcome{InsertProblem{changed, false, "insert.reason.textChanged"}, {}, {}};
    model->polishSelection();
    finish();
    EXPECT_EQ(model->bar().value(), AppModel::Bar::message(changed, true));
    ASSERT_TRUE(model->copiedOffer().value());
    // The offer holds the same text as the last result, so the answer is not lost although the
    // field did not take it.
    EXPECT_EQ(model->copiedOffer().value(), model->lastResult().value());
    EXPECT_TRUE(idleAndFree());
}

TEST_F(AppModelPolish, ATranslationTargetMakesItATranslation) {
    setPreferences([](VoicePreferences& p) { p.translationTarget = "fr"; });
    // The answer is scripted under "translation", and the history source changes with it from
    // "selection-polish" to "selection-translation".
    script({{"translation", "le renard brun"}});
    model->polishSelection();
    finish();
    ASSERT_EQ(desktop->pastes.size(), 1u);
    EXPECT_EQ(desktop->pastes[0].text, "le renard brun");
    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "selection-translation");
}

TEST_F(AppModelPolish, AFailedCallShowsWhyAndTouchesNothing) {
    script({{"error", {{"status", 402}, {"code", "payment_required"}}}});
    model->polishSelection();
    finish();
    EXPECT_EQ(model->bar().value().kind, Kind::message);
    EXPECT_TRUE(model->bar().value().isError);
    EXPECT_TRUE(desktop->pastes.empty());
    // A failed call leaves no history entry, as there is no result to keep beside the selected
    // text.
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(idleAndFree());
    EXPECT_FALSE(model->polishingSelection().value());
}

TEST_F(AppModelPolish, EscapeDropsTheLateAnswer) {
    script({{"hold", true}});
    model->polishSelection();
    ASSERT_TRUE(drive([&] { return standin().held(kPolishPath) == 1; }));
    ASSERT_TRUE(desktop->press(AppModel::kEscapeKeyCode, 0));
    // The model is free at once, before the answer is let go; it does not wait for the call to
    // come back.
    EXPECT_FALSE(model->polishingSelection().value());
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
    EXPECT_TRUE(idleAndFree());
    standin().release(kPolishPath);
    ASSERT_TRUE(drive([&] { return standin().requests(kPolishPath).size() == 1; }));
    // Long enough for a late answer to have been handled, had it been wanted.
    for (int i = 0; i < 20; ++i) {
        // Something that must not happen gives no signal to wait for, so the queue is drained 20
        // times with 10 ms between, about 200 ms in all.
        queue->runUntilIdle();
        ::usleep(10'000);
    }
    EXPECT_TRUE(desktop->pastes.empty());
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(model->lastResult().value());
}

}  // namespace
}  // namespace dovra::test
