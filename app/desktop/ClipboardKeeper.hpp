#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Clock.hpp"
#include "foundation/TimerHandle.hpp"
#include "insertion/ClipboardRestore.hpp"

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

// Lends the clipboard to our pastes: the user's clipboard is saved before a paste, our text
// written in its place (marked so clipboard managers and password hints leave it out of their
// history), and the user's clipboard put back afterwards, unless someone else has written to
// the clipboard meanwhile. A restore still to come when the keeper goes is carried out then.
// Main thread only; needs the Qt application object.
class ClipboardKeeper : public std::enable_shared_from_this<ClipboardKeeper> {
public:
    // One clipboard entry: (format, data) pairs in the order they were offered.
    using ClipboardItem = std::vector<std::pair<std::string, Bytes>>;

    static std::shared_ptr<ClipboardKeeper> create(std::shared_ptr<const Clock> clock,
                                                   std::shared_ptr<MainQueue> queue);
    ~ClipboardKeeper();
    ClipboardKeeper(const ClipboardKeeper&) = delete;
    ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

    // The user's clipboard comes back no sooner than restoreDelay after the paste and, when the
    // target has not fetched our text by then, once it has, but no later than restoreLimit.
    Clock::Duration restoreDelay = std::chrono::milliseconds(600);
    Clock::Duration restoreLimit = std::chrono::seconds(2);

    // Saves the user's clipboard (not again while our previous text is still on it), writes
    // `text` marked, and sends `paste`, which is meant for `targetProcess`. Answers whether the
    // paste went out; then the user's clipboard is to come back. When it did not, `text` stays
    // on the clipboard as a plain copy and nothing comes back.
    bool pasteThrough(const std::string& text, int targetProcess,
                      const std::function<bool()>& paste);
    // Leaves `text` on the clipboard for the user to paste by hand; nothing comes back.
    void leaveCopy(const std::string& text);

    // Grows with every change of the clipboard's owner or content.
    std::int64_t changeCount() const { return changeCount_; }
    // A restore is still to come.
    bool restorePending() const { return ourChangeCount_.has_value(); }

private:
    struct PendingRestore {
        ClipboardRestore::Ticket ticket;
        std::vector<ClipboardItem> saved;
        int targetProcess = 0;
        std::uint64_t fetchesBefore = 0;
        Clock::TimePoint earliest;
        Clock::TimePoint latest;
    };

    ClipboardKeeper(std::shared_ptr<const Clock> clock, std::shared_ptr<MainQueue> queue);
    void connect();
    std::vector<ClipboardItem> snapshotClipboard() const;
    void writeMarked(const std::string& text);
    void scheduleRestore(PendingRestore pending);
    void attemptRestore(bool force);
    void restoreClipboard(const PendingRestore& pending);

    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<MainQueue> queue_;
    std::unique_ptr<ClipboardFetchWatch> fetches_;
    ClipboardRestore restore_;
    std::vector<ClipboardItem> personClipboard_;
    std::optional<std::int64_t> ourChangeCount_;
    std::int64_t changeCount_ = 0;
    std::optional<PendingRestore> pending_;
    std::vector<TimerHandle> timers_;
};

}  // namespace dovra
