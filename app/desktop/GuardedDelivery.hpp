#pragma once

#include "desktop/InsertProblem.hpp"
#include "desktop/InsertionRecord.hpp"
#include "desktop/RunningApplication.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Task.hpp"
#include "insertion/FieldGuard.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dovra {

class ClipboardKeeper;
struct FocusedElement;

// Pastes a finished text into the focused field of another application only while that is
// safe: the application that was in front when the dictation began is still there, the focus
// has not moved to another field, the field takes text and is not secure (and, when asked,
// still shows what it showed at the start). Otherwise the text is left on the clipboard, or
// held back from a secure field, with the reason. The paste goes through the clipboard keeper.
// Main thread only; needs the Qt application object. Made as the program's TextInserter.
class GuardedDelivery : public std::enable_shared_from_this<GuardedDelivery> {
public:
    using StillWanted = std::function<bool()>;

    GuardedDelivery(const GuardedDelivery&) = delete;
    GuardedDelivery& operator=(const GuardedDelivery&) = delete;

    // Pastes `text` into `target`, which must still be in front. Nothing when pasted.
    std::optional<InsertProblem> insert(const std::string& text,
                                        const std::optional<RunningApplication>& target,
                                        const StillWanted& stillWanted);

    // Pastes only while the focus is where `start` was read (and, with `guardField`, the field
    // unchanged), then watches for the text to arrive.
    Task<InsertionOutcome> verifyAndInsert(std::string text,
                                           std::optional<RunningApplication> target,
                                           std::optional<FocusedElement> start,
                                           StillWanted stillWanted, bool guardField);
    // Replaces the last verified insertion by `text`, when the field still shows it exactly.
    Task<ReplacementOutcome> replaceInsertion(InsertionRecord record, std::string text,
                                              std::optional<RunningApplication> target,
                                              StillWanted stillWanted);
    // Removes the last verified insertion: insert when the field is back as before, copyOnly
    // when it no longer shows exactly our insertion, nothing when a step failed.
    Task<std::optional<FieldGuard::Verdict>> undoInsertion(InsertionRecord record);

    // The keeper the pastes go through: when the user's clipboard comes back, and whether it
    // still has to.
    ClipboardKeeper& clipboard() const { return *clipboard_; }

protected:
    GuardedDelivery(std::shared_ptr<const Clock> clock, std::shared_ptr<ClipboardKeeper> clipboard);
    ~GuardedDelivery() = default;

private:
    // The first field read within 0.8 s (every 50 ms) that satisfies `predicate`.
    Task<std::optional<FocusedField>> waitForField(
        std::function<bool(const FocusedField&)> predicate);
    bool pasteIsForTerminal(const RunningApplication& front) const;
    std::optional<InsertProblem> problemToCopy(const std::string& text, const std::string& key);

    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<ClipboardKeeper> clipboard_;
    std::optional<bool> terminalHint_;
};

// Whether a window class names a terminal, where paste is Ctrl+Shift+V.
bool isTerminalWindowClass(const std::string& windowClass);

}  // namespace dovra
