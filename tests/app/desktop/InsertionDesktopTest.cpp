// Reading the focused field and pasting into it, on a private X11 desktop with a real
// accessibility bus and another application's window.

#include "tests/support/desktop/DesktopSession.hpp"

#include "desktop/AccessibilityTrust.hpp"
#include "desktop/ClipboardKeeper.hpp"
#include "desktop/FocusTracker.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/RunningApplication.hpp"
#include "desktop/TextInserter.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Task.hpp"
#include "shell/QtMainQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atspi/atspi.h>

#include <fstream>
#include <memory>
#include <sstream>

// X11 last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dovra {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::pumpUntil;

// These tests drive a `TextInserter` and the focus readers against a real field window and a
// terminal. A test usually sets up a field and its focus, reads the focused element as the start
// state, runs an insertion and then compares the field, the clipboard and the reported snapshots.
// Two kinds of time are in play: `pumpUntil` waits in real time for the desktop, while the
// inserter's own delays pass only when `clock_` is advanced. The sample text holds 9 characters in
// 13 UTF-8 bytes but 10 UTF-16 units, so an offset counted in the wrong unit shows up as a wrong
// number.
const std::string kDictated = "h\xC3\xA9llo \xF0\x9F\x98\x80 x";  // "héllo 😀 x": 10 UTF-16 units
const std::string kHtml = "<b>orig</b>";
// The explicit length is needed because the first byte is zero: built from the literal alone, the
// string would end before it began.
const std::string kBinary = std::string("\x00\x01\xff\x7f", 4);

// Clipboard contents travel as hex because the field window's commands are separated by spaces and
// the values may hold spaces or zero bytes.
std::string hex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

// No element gives an empty name, so a poll comparing it with a field's name simply goes on
// waiting.
std::string nameOf(const std::optional<AccessibleRef>& element) {
    return element ? testing::accessibleName(*element) : std::string();
}

class InsertionDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<DesktopSession>();
        queue_ = std::make_shared<QtMainQueue>();
        inserter_ = TextInserter::create(clock_, queue_);
    }
    // Released in the reverse order of `SetUp`: the inserter was created with the queue, and the
    // desktop session goes last, after the objects that were used on it.
    void TearDown() override {
        inserter_.reset();
        queue_.reset();
        session_.reset();
    }

    // Runs an inserter task on virtual time, which stands still until the desktop has done
    // what the step is for (`delivered`: the field window shows the text), however long a
    // loaded machine takes; then it moves on in the inserter's poll steps. Its windows for
    // confirming a paste and putting the clipboard back so measure the inserter, never the
    // machine.
    template <typename T>
    T run(Task<T> task, const std::function<bool()>& delivered = {}) {
        auto spawned = spawnMain(*queue_, std::move(task));
        // A task that finishes early, for example by refusing the field, also ends this wait, so
        // it does not cost the full 30 seconds. Without `delivered`, virtual time starts moving at
        // once.
        if (delivered) {
            EXPECT_TRUE(pumpUntil([&] { return spawned.isDone() || delivered(); }, 30s))
                << "the desktop did not deliver";
        }
        EXPECT_TRUE(advanceUntil([&] { return spawned.isDone(); }));
        return spawned.result();
    }

    // Moves virtual time on in small steps, the event loop running between them.
    bool advanceUntil(const std::function<bool()>& condition) {
        return pumpUntil(
            [&] {
                // The condition is tested before the clock moves, so one that already holds uses
                // up no virtual time. Otherwise each poll adds 50 ms: a delay of one second takes
                // 20 polls, with the event loop running in between.
                if (condition()) return true;
                clock_->advance(50ms);
                return false;
            },
            60s);
    }

    std::function<bool()> lineShows(const std::string& value) {
        // `value` is captured by copy because the returned function is called after the parameter
        // reference may have ended.
        return [this, value] { return session_->field("line").value == value; };
    }

    // The user's clipboard: rich text, plain text and a binary format of the field window.
    void ownOriginalClipboard() {
        ASSERT_EQ(session_->command("clip text/html " + hex(kHtml) + " text/plain " + hex("orig") +
                                    " application/x-dovra-test " + hex(kBinary)),
                  "ok");
        // Waiting until the clipboard really serves the HTML makes sure that a paste started next
        // finds this content to save. A failed assertion here leaves only this helper, not the
        // test that called it.
        ASSERT_TRUE(pumpUntil([&] { return session_->clipboard("text/html") == kHtml; }));
    }

    void expectOriginalClipboard() {
        EXPECT_EQ(session_->clipboard("text/html"), kHtml);
        EXPECT_EQ(session_->clipboard("application/x-dovra-test"), kBinary);
        // Set as `text/plain` and read back as `UTF8_STRING`, the X11 target for plain text.
        EXPECT_EQ(session_->clipboard("UTF8_STRING"), "orig");
    }

    bool waitForRestore() {
        // This is also true at once when no restore is pending, so it says nothing about the
        // contents; `expectOriginalClipboard` checks those.
        return advanceUntil([&] { return !inserter_->clipboard().restorePending(); });
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::unique_ptr<DesktopSession> session_;
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<TextInserter> inserter_;
};

TEST_F(InsertionDesktopTest, ReadsFieldsInUtf16UnitsAndPasswordFieldsAsSecure) {
    EXPECT_TRUE(isAccessibilityTrusted());
    // The literal is split because a hex escape takes in every hex digit that follows, and `b` is
    // one.
    session_->setField("line",
                       "a\xF0\x9F\x98\x80"
                       "b");
    session_->focus("line");
    auto element = readFocusedElement();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->processID, session_->windowPid());
    EXPECT_TRUE(element->window.has_value());
    EXPECT_EQ(element->isTextEntry, true);
    EXPECT_FALSE(element->isSecure);
    ASSERT_TRUE(element->field);
    EXPECT_EQ(element->field->processID, session_->windowPid());
    // The caret is at the end: 1 unit for `a`, 2 for the emoji and 1 for `b` make 4.
    EXPECT_EQ(element->field->snapshot, (FieldSnapshot{"a\xF0\x9F\x98\x80"
                                                       "b",
                                                       4, 0, false}));

    // A caret in the middle, written through the bus in UTF-16 units.
    ASSERT_TRUE(writeSelection(element->field->element, 1, 2));
    // Start 1 and length 2 cover exactly the emoji, which is one character but two units.
    EXPECT_EQ(session_->field("line").selectionStart, 1);
    EXPECT_EQ(session_->field("line").selectionLength, 2);
    auto field = readFocusedField();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->processID, session_->windowPid());
    EXPECT_EQ(field->snapshot.selectionLocation, 1);
    EXPECT_EQ(field->snapshot.selectionLength, 2);

    session_->setField("text", "first\nsecond \xF0\x9F\x98\x80");
    session_->focus("text");
    field = readFocusedField();
    ASSERT_TRUE(field);
    // 5 units for `first`, 1 for the line break, 7 for `second` with its space and 2 for the emoji
    // make 15.
    EXPECT_EQ(field->snapshot, (FieldSnapshot{"first\nsecond \xF0\x9F\x98\x80", 15, 0, false}));

    session_->setField("secret", "hunter2");
    session_->focus("secret");
    element = readFocusedElement();
    ASSERT_TRUE(element);
    EXPECT_TRUE(element->isSecure);
    ASSERT_TRUE(element->field);
    // The caret reads 0 although the field holds seven characters, so the snapshot does not even
    // give away the password's length.
    EXPECT_EQ(element->field->snapshot, (FieldSnapshot{"", 0, 0, true}));
}

TEST_F(InsertionDesktopTest, KeepsTheFocusFromTheBusEventsAndChecksItBeforeUse) {
    session_->focus("line");
    // Each step is a real change of focus, since `line` had it before the loop. The order matters:
    // `line` comes last, and it is the stale name the terminal check below looks for.
    for (const std::string name : {"other", "text", "line"}) {
        session_->focus(name);
        ASSERT_TRUE(pumpUntil([&] { return nameOf(FocusTracker::last()) == name; })) << name;
        const auto element = readFocusedElement();
        ASSERT_TRUE(element && element->element);
        EXPECT_EQ(*element->element, *FocusTracker::last());
        EXPECT_EQ(element->processID, session_->windowPid());
    }
    // Another application in front: the field the events named last is not taken for its
    // focus, whether or not the terminal reports its own.
    const pid_t terminal = session_->startTerminal("sleep 600");
    ASSERT_TRUE(pumpUntil([&] {
        const auto element = readFocusedElement();
        return element && element->processID == terminal;
    }));
    const auto element = readFocusedElement();
    ASSERT_TRUE(element);
    // Either no element or one with another name passes, because a terminal may not report its
    // focus.
    EXPECT_FALSE(element->element && nameOf(element->element) == "line");
    EXPECT_FALSE(readFocusedField() && readFocusedField()->processID == session_->windowPid());
}

TEST_F(InsertionDesktopTest, PastesWithCaretAfterTheTextAndPutsEveryFormatBack) {
    ownOriginalClipboard();
    session_->focus("line");
    const auto start = readFocusedElement();
    const auto outcome =
        run(inserter_->verifyAndInsert(kDictated, frontApplication(), start, {}, false),
            lineShows(kDictated));
    EXPECT_FALSE(outcome.problem);
    ASSERT_TRUE(outcome.after);
    EXPECT_EQ(outcome.after->snapshot, (FieldSnapshot{kDictated, 10, 0, false}));
    EXPECT_EQ(session_->field("line"), (DesktopSession::FieldState{kDictated, 10, 10, 0}));
    // Until the restore has run, the clipboard still belongs to the paste, so the comparison has
    // to come after it.
    ASSERT_TRUE(waitForRestore());
    expectOriginalClipboard();
}

TEST_F(InsertionDesktopTest, MarksItsTextSoClipboardHistoriesLeaveItOut) {
    ownOriginalClipboard();
    session_->focus("line");
    // Both times are raised and the clock is never advanced in this test, so the inserted text
    // stays on the clipboard while its formats are read.
    inserter_->clipboard().restoreDelay = 60s;
    inserter_->clipboard().restoreLimit = 60s;
    // `insert` returns the problem, if there is one, so a false result means that the paste was
    // sent.
    ASSERT_FALSE(inserter_->insert("marked", frontApplication(), {}));
    ASSERT_TRUE(pumpUntil([&] { return session_->field("line").value == "marked"; }));
    const auto targets = session_->clipboard("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_THAT(*targets, ::testing::HasSubstr("org.nspasteboard.TransientType"));
    EXPECT_THAT(*targets, ::testing::HasSubstr("org.nspasteboard.AutoGeneratedType"));
    EXPECT_EQ(session_->clipboard("org.nspasteboard.TransientType"), "");
    EXPECT_EQ(session_->clipboard("x-kde-passwordManagerHint"), "secret");
    // A restore still pending shows that the formats above were those of the inserted text, not of
    // the user's clipboard.
    EXPECT_TRUE(inserter_->clipboard().restorePending());
}

TEST_F(InsertionDesktopTest, ASecondPasteSoonAfterStillPutsTheUsersClipboardBack) {
    ownOriginalClipboard();
    session_->focus("text");
    ASSERT_FALSE(inserter_->insert("one ", frontApplication(), {}));
    ASSERT_TRUE(pumpUntil([&] { return session_->field("text").value == "one "; }));
    clock_->advance(300ms);  // before the first paste's clipboard comes back
    // At this moment the clipboard holds `one `, put there by the first paste. Saving that as the
    // user's content would bring back the wrong text at the end.
    ASSERT_FALSE(inserter_->insert("two", frontApplication(), {}));
    ASSERT_TRUE(pumpUntil([&] { return session_->field("text").value == "one two"; }));
    ASSERT_TRUE(waitForRestore());
    expectOriginalClipboard();
}

TEST_F(InsertionDesktopTest, FocusInAnotherFieldLeavesTheTextOnTheClipboard) {
    ownOriginalClipboard();
    session_->focus("line");
    const auto start = readFocusedElement();
    // Both fields belong to the same window, so the front application still matches and only the
    // field differs from `start`.
    session_->focus("other");
    const auto outcome =
        run(inserter_->verifyAndInsert(kDictated, frontApplication(), start, {}, false));
    ASSERT_TRUE(outcome.problem);
    EXPECT_EQ(outcome.problem->key, "insert.reason.otherField");
    // Not held means that the text was left on the clipboard in place of the user's content; the
    // password case below reports held and does not touch the clipboard.
    EXPECT_FALSE(outcome.problem->held);
    EXPECT_EQ(session_->clipboard("UTF8_STRING"), kDictated);
    EXPECT_EQ(session_->field("line").value, "");
    EXPECT_EQ(session_->field("other").value, "");
}

TEST_F(InsertionDesktopTest, APasswordFieldHoldsTheTextBackAndLeavesTheClipboardAlone) {
    ownOriginalClipboard();
    session_->focus("secret");
    const auto start = readFocusedElement();
    const auto outcome =
        run(inserter_->verifyAndInsert(kDictated, frontApplication(), start, {}, false));
    ASSERT_TRUE(outcome.problem);
    EXPECT_EQ(outcome.problem->key, "mac.insert.secureHeld");
    EXPECT_TRUE(outcome.problem->held);
    expectOriginalClipboard();
    EXPECT_EQ(session_->field("secret").value, "");
}

TEST_F(InsertionDesktopTest, AHeldShiftDoesNotTurnThePasteIntoAnotherChord) {
    session_->focus("line");
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
    XTestFakeKeyEvent(x, shift, True, CurrentTime);
    // Xlib buffers requests, so without the sync the paste could start before the server has seen
    // Shift go down.
    XSync(x, False);
    const auto outcome =
        run(inserter_->verifyAndInsert("abc", frontApplication(), readFocusedElement(), {}, false),
            lineShows("abc"));
    EXPECT_FALSE(outcome.problem);
    EXPECT_TRUE(pumpUntil([&] { return session_->field("line").value == "abc"; }));
    // The user's Shift is down again afterwards.
    char keys[32] = {};
    XQueryKeymap(x, keys);
    // The key map has one bit for each of 256 key codes: code 50, for example, is bit 2 of byte 6.
    EXPECT_NE(keys[shift / 8] & (1 << (shift % 8)), 0);
    // The faked press lasts until it is released, so it has to be undone before the connection
    // closes.
    XTestFakeKeyEvent(x, shift, False, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
}

TEST_F(InsertionDesktopTest, ATerminalReceivesTheTextThroughItsOwnPasteChord) {
    const auto received = session_->home() / "received";
    // Raw mode hands bytes to `cat` without waiting for a line end, which the pasted text does not
    // have.
    session_->startTerminal("stty raw -echo; cat > " + received.string());
    // The insertion may start only once the terminal is seen as focused, since the paste chord
    // depends on it.
    EXPECT_TRUE(pumpUntil([] {
        const auto focused = readFocusedElement();
        return focused && focused->isTerminal;
    }));
    ASSERT_FALSE(inserter_->insert(kDictated, frontApplication(), {}));
    // The file is opened anew at each poll, and a missing one reads as empty. The comparison is
    // exact, so an added line end or paste marker would fail it.
    EXPECT_TRUE(pumpUntil([&] {
        std::ifstream in(received, std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        return got.str() == kDictated;
    }));
    ASSERT_TRUE(waitForRestore());
}

TEST_F(InsertionDesktopTest, ReplacingThenRemovingReturnsTheFieldToItsFirstState) {
    session_->setField("line", "start ");
    session_->focus("line");
    const auto start = readFocusedElement();
    const auto outcome =
        run(inserter_->verifyAndInsert("hello", frontApplication(), start, {}, false),
            lineShows("start hello"));
    ASSERT_FALSE(outcome.problem);
    ASSERT_TRUE(outcome.start && outcome.after);
    InsertionRecord record{"account", *outcome.start, *outcome.after, "hello", Date{}};

    const std::string revised = "bye \xF0\x9F\x98\x80";
    const auto replaced = run(inserter_->replaceInsertion(record, revised, frontApplication(), {}),
                              lineShows("start " + revised));
    ASSERT_FALSE(replaced.problem);
    ASSERT_TRUE(replaced.after);
    EXPECT_EQ(session_->field("line").value, "start " + revised);

    // The record must describe the field as it is now before it is used again. `hello` has 5 units
    // and the revised text 6, so removing by the old record would not match the field.
    record.after = *replaced.after;
    record.text = revised;
    const auto removed = run(inserter_->undoInsertion(record), lineShows("start "));
    ASSERT_TRUE(removed);
    EXPECT_TRUE(FieldGuard::isInsert(*removed));
    EXPECT_EQ(session_->field("line"), (DesktopSession::FieldState{"start ", 6, 6, 0}));
}

// The owner lets go of the inserter in the turn it started a delivery, then of a second one
// in the turn it started the removal: both flows still run to their end.
TEST_F(InsertionDesktopTest, FlowsOfAnInserterReleasedInTheTurnThatStartedThemRunToTheirEnd) {
    session_->setField("line", "start ");
    session_->focus("line");
    const auto start = readFocusedElement();
    // A weak pointer lets the test see when the inserter is destroyed without keeping it alive
    // itself.
    std::weak_ptr<TextInserter> watch = inserter_;
    auto inserted = spawnMain(
        *queue_, inserter_->verifyAndInsert("hello", frontApplication(), start, {}, false));
    // The event loop has not run since the spawn, so from here only the running flow can keep the
    // inserter alive.
    inserter_.reset();
    // The paste lands in real time; the inserter's own waits then pass on virtual time.
    ASSERT_TRUE(pumpUntil([&] { return inserted.isDone() || lineShows("start hello")(); }, 30s));
    ASSERT_TRUE(advanceUntil([&] { return inserted.isDone(); }));
    const InsertionOutcome& outcome = inserted.result();
    ASSERT_FALSE(outcome.problem);
    ASSERT_TRUE(outcome.start && outcome.after);
    EXPECT_EQ(session_->field("line").value, "start hello");
    // The finished flow has let go of the inserter too, so nothing keeps it alive for good.
    EXPECT_TRUE(watch.expired());

    // This inserter never saw the insertion; what it knows of it comes from the record.
    inserter_ = TextInserter::create(clock_, queue_);
    watch = inserter_;
    const InsertionRecord record{"account", *outcome.start, *outcome.after, "hello", Date{}};
    auto removed = spawnMain(*queue_, inserter_->undoInsertion(record));
    inserter_.reset();
    ASSERT_TRUE(pumpUntil([&] { return removed.isDone() || lineShows("start ")(); }, 30s));
    ASSERT_TRUE(advanceUntil([&] { return removed.isDone(); }));
    ASSERT_TRUE(removed.result());
    EXPECT_TRUE(FieldGuard::isInsert(*removed.result()));
    EXPECT_EQ(session_->field("line"), (DesktopSession::FieldState{"start ", 6, 6, 0}));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace dovra
