/*
 * Delivers text by paste, and edits or removes an earlier insertion, after comparing the focus and
 * field with what was read before. The coroutines check first, then act through the clipboard
 * keeper or synthetic keys, then poll the focused field until it shows the expected snapshot. Both
 * verifyAndInsert and replaceInsertion paste through insert, which makes its own checks of trust
 * and front application. A missing confirmation is not a problem in their outcomes: the text was
 * pasted, but its arrival was not seen. The terminal hint is shared state that lives just for one
 * insert call.
 */
#include "desktop/GuardedDelivery.hpp"

#include "desktop/AccessibilityTrust.hpp"
#include "desktop/ClipboardKeeper.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/SyntheticKeys.hpp"
#include "desktop/TargetCheck.hpp"
#include "foundation/Ascii.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace dovra {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// With a look every 50 ms this allows about 16 looks; slow readings reduce the number.
constexpr auto kConfirmWindow = std::chrono::milliseconds(800);

// Terminals where Ctrl+V is "quote the next character" and Ctrl+Shift+V pastes, by the class
// part of WM_CLASS, compared without case.
constexpr std::array<std::string_view, 14> kTerminalClasses{
    "sakura",     "gnome-terminal", "gnome-terminal-server",
    "konsole",    "xfce4-terminal", "mate-terminal",
    "terminator", "tilix",          "lxterminal",
    "qterminal",  "kitty",          "alacritty",
    "wezterm",    "terminology"};

// With held true the text was not put on the clipboard. The key is kept beside the localized text,
// so callers can tell problems apart in any language.
InsertProblem problem(std::string_view key, std::string_view table, bool held) {
    return InsertProblem{l10n::text(key, table), held, std::string(key)};
}

}  // namespace

// The whole name must match: "Konsole" is found as "konsole", while "XTerm" is not in the list and
// leaves the decision to the focused element.
bool isTerminalWindowClass(const std::string& windowClass) {
    const std::string name = asciiLowercased(windowClass);
    return std::find(kTerminalClasses.begin(), kTerminalClasses.end(), name) !=
           kTerminalClasses.end();
}

GuardedDelivery::GuardedDelivery(std::shared_ptr<const Clock> clock,
                                 std::shared_ptr<ClipboardKeeper> clipboard)
    : clock_(std::move(clock)), clipboard_(std::move(clipboard)) {}

std::optional<InsertProblem> GuardedDelivery::problemToCopy(const std::string& text,
                                                            const std::string& key) {
    clipboard_->leaveCopy(text);
    return problem(key, l10n::kAppTable, false);
}

// Goes from the cheapest source to the dearest: the window class, the hint from a reading just
// made, then a new reading over the accessibility bus. A hint of false is an answer too and spares
// that reading. An unreadable role counts as no terminal.
bool GuardedDelivery::pasteIsForTerminal(const RunningApplication& front) const {
    if (isTerminalWindowClass(front.windowClass)) return true;
    if (terminalHint_) return *terminalHint_;
    return focusedElementIsTerminal(front).value_or(false);
}

std::optional<InsertProblem> GuardedDelivery::insert(
    const std::string& text, const std::optional<RunningApplication>& target,
    const StillWanted& stillWanted) {
    // Comes before anything touches the clipboard, so a withdrawn text leaves it as it was. An
    // empty stillWanted counts as yes.
    if (stillWanted && !stillWanted())
        return problem("mac.insert.notDelivered", l10n::kAppTable, true);
    if (!isAccessibilityTrusted()) {
        clipboard_->leaveCopy(text);
        return problem("insert.needs_accessibility", l10n::kAppDefaultTable, false);
    }
    const auto front = frontApplicationAgain(target);
    // A known process ID decides alone, so another window of the same process still matches. With
    // an ID of 0 the windows are compared instead.
    const bool sameApplication = target && front &&
                                 (target->processID > 0 ? target->processID == front->processID
                                                        : target->window == front->window);
    // The first half also covers an absent front, so the second may dereference it. This program's
    // own window is refused even when it matches the target.
    if (!sameApplication || front->isThisProgram()) {
        clipboard_->leaveCopy(text);
        return problem("insert.focus_changed", l10n::kAppDefaultTable, false);
    }
    const bool terminal = pasteIsForTerminal(*front);
    const auto paste = [terminal] { return SyntheticKeys::postPaste(terminal); };
    if (!clipboard_->pasteThrough(text, front->processID, paste))
        return problem("insert.paste_failed", l10n::kAppDefaultTable, false);
    return std::nullopt;
}

// Sleeps before each reading, as the application needs time to act on the keys. A reading that
// satisfies the predicate is returned even if the deadline passed during the sleep.
Task<std::optional<FocusedField>> GuardedDelivery::waitForField(
    std::function<bool(const FocusedField&)> predicate) {
    const auto deadline = clock_->now() + kConfirmWindow;
    while (clock_->now() < deadline) {
        co_await sleepFor(*clock_, kPollInterval, OnCancel::Ignore);
        auto field = readFocusedField();
        if (field && predicate(*field)) co_return field;
    }
    co_return std::nullopt;
}

// Parameters are taken by value because the coroutine outlives the caller's arguments once it
// suspends. No co_await lies between reading the focus and pasting, which keeps that gap short.
Task<InsertionOutcome> GuardedDelivery::verifyAndInsert(std::string text,
                                                        std::optional<RunningApplication> target,
                                                        std::optional<FocusedElement> start,
                                                        StillWanted stillWanted, bool guardField) {
    InsertionOutcome outcome;
    if (stillWanted && !stillWanted()) {
        outcome.problem = problem("mac.insert.notDelivered", l10n::kAppTable, true);
        co_return outcome;
    }
    prepareAccessibility(target);
    const std::optional<FocusedElement> current = readFocusedElement(target);
    switch (checkTarget(start, current)) {
        case TargetCheck::otherField:
            outcome.problem = problemToCopy(text, "insert.reason.otherField");
            co_return outcome;
        case TargetCheck::notTextField:
            outcome.problem = problemToCopy(text, "mac.insert.notTextField");
            co_return outcome;
        case TargetCheck::secure:
            // Unlike the other two refusals this one leaves the clipboard alone.
            outcome.problem = problem("mac.insert.secureHeld", l10n::kAppTable, true);
            co_return outcome;
        case TargetCheck::sameTarget:
            break;
    }
    const std::optional<FocusedField> currentField = current ? current->field : std::nullopt;
    // Snapshots that could not be read go to the guard as absent, and sameElement is then false,
    // so the verdict also covers a field missing on either side.
    if (guardField) {
        const std::optional<FocusedField> startField = start ? start->field : std::nullopt;
        std::optional<FieldSnapshot> startSnapshot;
        if (startField) startSnapshot = startField->snapshot;
        std::optional<FieldSnapshot> currentSnapshot;
        if (currentField) currentSnapshot = currentField->snapshot;
        const bool sameElement =
            startField && currentField && startField->element == currentField->element;
        const FieldGuard::Verdict verdict =
            FieldGuard::verdict(startSnapshot, currentSnapshot, sameElement);
        if (const auto reason = FieldGuard::copyOnlyReason(verdict)) {
            if (*reason == FieldGuard::Reason::secure) {
                outcome.problem = problem("mac.insert.secureHeld", l10n::kAppTable, true);
            } else {
                // The key is built from the reason's name, so renaming a reason in FieldGuard also
                // changes which text is looked up.
                outcome.problem = problemToCopy(
                    text, "insert.reason." + std::string(FieldGuard::toString(*reason)));
            }
            co_return outcome;
        }
    }
    // Spares insert a second reading of the role. It is cleared right after the call, or a later
    // replaceInsertion would choose its paste keys by an old field.
    terminalHint_ = current ? std::optional<bool>(current->isTerminal) : std::nullopt;
    outcome.problem = insert(text, target, stillWanted);
    terminalHint_.reset();
    if (outcome.problem) co_return outcome;
    // The text is already pasted here, but its arrival is not followed up. With a selection, the
    // paste replaced text that undoInsertion could not bring back by deleting.
    if (!currentField || currentField->snapshot.isSecure ||
        currentField->snapshot.selectionLength != 0) {
        co_return outcome;
    }
    const FieldSnapshot expected = currentField->snapshot.afterInserting(text);
    const AccessibleRef element = currentField->element;
    const auto deadline = clock_->now() + kConfirmWindow;
    // The deadline is tested after the reading, so the field is looked at at least once.
    while (true) {
        co_await sleepFor(*clock_, kPollInterval, OnCancel::Ignore);
        const auto seen = readFocusedField();
        if (seen && seen->element == element && seen->snapshot == expected) {
            // Set together and only on an exact match, so the pair describes the field just before
            // and just after a confirmed insertion.
            outcome.start = currentField;
            outcome.after = seen;
            co_return outcome;
        }
        if (clock_->now() >= deadline) co_return outcome;
    }
}

Task<ReplacementOutcome> GuardedDelivery::replaceInsertion(InsertionRecord record, std::string text,
                                                           std::optional<RunningApplication> target,
                                                           StillWanted stillWanted) {
    ReplacementOutcome outcome;
    if (stillWanted && !stillWanted()) {
        outcome.problem = problem("mac.insert.notDelivered", l10n::kAppTable, true);
        co_return outcome;
    }
    const auto current = readFocusedField();
    std::optional<FieldSnapshot> currentSnapshot;
    if (current) currentSnapshot = current->snapshot;
    const bool sameElement = current && current->element == record.after.element;
    // The order matters: the selection is moved only once the field is known to show our
    // insertion. It starts where the caret was and spans the old text in UTF-16 units, so location
    // 5 and "abc" select units 5 to 8, and the paste replaces them.
    if (!FieldGuard::isInsert(
            FieldGuard::ownInsertionVerdict(record.after.snapshot, currentSnapshot, sameElement)) ||
        !writeSelection(record.after.element, record.start.snapshot.selectionLocation,
                        static_cast<std::int64_t>(utf16Length(record.text)))) {
        outcome.problem = problemToCopy(text, "rev.copied_changed");
        co_return outcome;
    }
    outcome.problem = insert(text, target, stillWanted);
    if (outcome.problem) co_return outcome;
    // Built from the snapshot before the first insertion, because the old text is replaced: "Hi "
    // that became "Hi Bob" should now read "Hi Ann", not "Hi BobAnn".
    const FieldSnapshot expected = record.start.snapshot.afterInserting(text);
    const AccessibleRef element = record.start.element;
    std::function<bool(const FocusedField&)> matches = [element,
                                                        expected](const FocusedField& field) {
        return field.element == element && field.snapshot == expected;
    };
    // Stays absent when the new text is not seen in time, without setting a problem.
    outcome.after = co_await waitForField(std::move(matches));
    co_return outcome;
}

Task<std::optional<FieldGuard::Verdict>> GuardedDelivery::undoInsertion(InsertionRecord record) {
    const auto current = readFocusedField();
    std::optional<FieldSnapshot> currentSnapshot;
    if (current) currentSnapshot = current->snapshot;
    const bool sameElement = current && current->element == record.after.element;
    const FieldGuard::Verdict verdict =
        FieldGuard::ownInsertionVerdict(record.after.snapshot, currentSnapshot, sameElement);
    // Handed back as it is, so the caller gets the guard's reason; nothing has been selected or
    // deleted yet.
    if (!FieldGuard::isInsert(verdict)) co_return verdict;
    if (!writeSelection(record.after.element, record.start.snapshot.selectionLocation,
                        static_cast<std::int64_t>(utf16Length(record.text)))) {
        co_return std::nullopt;
    }
    // Deletes what is selected, so it may follow only a successful writeSelection; otherwise it
    // could remove the user's own text.
    if (!SyntheticKeys::postDelete()) co_return std::nullopt;
    // Undone means equal to the snapshot from before the insertion; a field that merely lost our
    // text but differs otherwise runs into the timeout and gives nothing.
    const FieldSnapshot expected = record.start.snapshot;
    const AccessibleRef element = record.start.element;
    std::function<bool(const FocusedField&)> matches = [element,
                                                        expected](const FocusedField& field) {
        return field.element == element && field.snapshot == expected;
    };
    const auto found = co_await waitForField(std::move(matches));
    if (found) co_return FieldGuard::Verdict(FieldGuard::Insert{});
    co_return std::nullopt;
}

}  // namespace dovra
