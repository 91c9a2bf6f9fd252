#pragma once

#include "desktop/InsertProblem.hpp"
#include "desktop/InsertionRecord.hpp"
#include "desktop/RunningApplication.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Task.hpp"
#include "foundation/TimerHandle.hpp"
#include "insertion/FieldGuard.hpp"
#include "insertion/MacClipboardRestore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovra {

class ClipboardFetchWatch;
class MainQueue;
struct FocusedElement;

// Delivers a finished text into the focused field of another application: the clipboard is
// saved, our text written (marked so clipboard managers and password hints leave it out of
// their history), Ctrl+V sent, and the user's clipboard put back afterwards. One per process,
// main thread only; needs the Qt application object.
class TextInserter : public std::enable_shared_from_this<TextInserter> {
public:
    using StillWanted = std::function<bool()>;
    // One clipboard entry: (format, data) pairs in the order they were offered.
    using ClipboardItem = std::vector<std::pair<std::string, Bytes>>;

    static std::shared_ptr<TextInserter> create(const Clock& clock, MainQueue& queue);
    ~TextInserter();
    TextInserter(const TextInserter&) = delete;
    TextInserter& operator=(const TextInserter&) = delete;

    // The user's clipboard comes back no sooner than restoreDelay after the paste and, when the
    // target has not fetched our text by then, once it has, but no later than restoreLimit.
    Clock::Duration restoreDelay = std::chrono::milliseconds(600);
    Clock::Duration restoreLimit = std::chrono::seconds(2);

    // Pastes `text` into `target`, which must still be in front. Nothing when pasted.
    std::optional<InsertProblem> insert(const std::string& text,
                                        const std::optional<RunningApplication>& target,
                                        const StillWanted& stillWanted);

    // The guarded delivery: pastes only while the focus is where `start` was read (and, with
    // `guardField`, the field unchanged), then watches for the text to arrive.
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
    // The first field read within 0.8 s (every 50 ms) that satisfies `predicate`.
    Task<std::optional<FocusedField>> waitForField(
        std::function<bool(const FocusedField&)> predicate);

    // Grows with every change of the clipboard's owner or content.
    std::int64_t changeCount() const { return changeCount_; }
    // A restore is still to come.
    bool restorePending() const { return ourChangeCount_.has_value(); }

private:
    struct PendingRestore {
        MacClipboardRestore::Ticket ticket;
        std::vector<ClipboardItem> saved;
        int targetProcess = 0;
        std::uint64_t fetchesBefore = 0;
        Clock::TimePoint earliest;
        Clock::TimePoint latest;
    };

    TextInserter(const Clock& clock, MainQueue& queue);
    void connect();
    std::vector<ClipboardItem> snapshotClipboard() const;
    void writeMarked(const std::string& text);
    void writePlain(const std::string& text);
    void scheduleRestore(PendingRestore pending);
    void attemptRestore(bool force);
    void restoreClipboard(const PendingRestore& pending);
    bool pasteIsForTerminal(const RunningApplication& front) const;
    std::optional<InsertProblem> problemToCopy(const std::string& text, const std::string& key);

    const Clock& clock_;
    MainQueue& queue_;
    std::unique_ptr<ClipboardFetchWatch> fetches_;
    MacClipboardRestore restore_;
    std::vector<ClipboardItem> personClipboard_;
    std::optional<std::int64_t> ourChangeCount_;
    std::int64_t changeCount_ = 0;
    std::optional<PendingRestore> pending_;
    std::vector<TimerHandle> timers_;
    std::optional<bool> terminalHint_;
};

// Whether a window class names a terminal, where paste is Ctrl+Shift+V.
bool isTerminalWindowClass(const std::string& windowClass);

}  // namespace dovra
