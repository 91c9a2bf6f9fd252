#pragma once

#include "foundation/CoalescedChanges.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "sync/SyncState.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra {

class DovraAccount;
class MainQueue;
class ThreadPool;

// The sync and privacy page's state: what this device syncs, the outbox and the last stored
// error as last read, the retention and recovery settings, and the dialogs the page has open.
//
// Main thread only; own it by shared_ptr (create). It owns no data: `refresh` reads the sync
// store and the account, and every sync action runs in the pool (the engine blocks, and may wait
// for the periodic run to leave its gate), then refreshes. A running action holds the screen, so
// closing the page does not cancel it; `busy` only disables the sync controls.
class SyncPrivacyModel : public std::enable_shared_from_this<SyncPrivacyModel> {
public:
    // A sync action as it runs in the pool; it may throw, and the message shows what.
    using Operation = std::function<void(DovraAccount&, std::stop_token)>;

    static std::shared_ptr<SyncPrivacyModel> create(std::shared_ptr<DovraAccount> account,
                                                    std::shared_ptr<MainQueue> queue,
                                                    std::shared_ptr<ThreadPool> pool);
    SyncPrivacyModel(const SyncPrivacyModel&) = delete;
    SyncPrivacyModel& operator=(const SyncPrivacyModel&) = delete;

    // One notice per main-queue turn in which anything of the state changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    // --- state --------------------------------------------------------------------------------
    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    const std::set<std::string>& scopes() const { return scopes_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& message() const { return message_; }
    bool askExisting() const { return askExisting_; }
    bool confirmErase() const { return confirmErase_; }
    int retention() const { return retention_; }
    int textRetention() const { return textRetention_; }
    const std::optional<int>& pendingTextRetention() const { return pendingTextRetention_; }
    bool autoRecovery() const { return autoRecovery_; }
    std::int64_t pending() const { return pending_; }
    const std::string& lastError() const { return lastError_; }
    bool paused() const { return paused_; }

    // What the switches show: derived from `scopes` and `paused` only, so a flip shows its new
    // value once the action's refresh has read it.
    bool deviceOn() const;
    bool settingsOn() const;
    bool textOn() const;
    bool audioOn() const;

    // --- reading ------------------------------------------------------------------------------
    // One read of the sync state, then the account's three settings, in the pool; the latest
    // read asked for is shown when it ends. Leaves `busy`, the dialog flags and
    // `pendingTextRetention` alone; a read that fails leaves its `message`.
    SpawnedTask<void> refresh();
    // A read is under way; until the first ends, the values are the defaults (`loaded` false).
    bool reading() const { return reading_; }
    bool loaded() const { return loaded_; }

    // --- sync actions -------------------------------------------------------------------------
    // busy, no message; the operation in the pool; then its message if it failed, a refresh
    // and not busy. The flow keeps the screen until it ends.
    MainTaskHandle perform(Operation operation);

    // The scope operations, built from `scopes` as last refreshed (lists sorted). An enable is
    // followed by a sync run whose failure is ignored; the off paths only write the store.
    Operation setSettingsScope(bool on) const;
    Operation setTextScope(bool on, bool includeExisting) const;
    Operation setAudioScope(bool on) const;

    // The controls' acts; each answers the action it started (none when it only opened a
    // dialog).
    MainTaskHandle setDeviceEnabled(bool on);
    MainTaskHandle setSettings(bool on);
    // On only asks about the existing texts; off turns text (and audio) off.
    MainTaskHandle setText(bool on);
    MainTaskHandle setAudio(bool on);
    MainTaskHandle syncNow();
    void askErase();
    // The existing-data dialog: include the existing texts, only new ones, or closed otherwise.
    MainTaskHandle chooseExisting(bool includeExisting);
    void dismissExisting();
    // The erase dialog: erase everything synced, or closed otherwise.
    MainTaskHandle erase();
    void dismissErase();

    // --- retention and recovery (usable while busy) -------------------------------------------
    // Each stores in the pool and reads the page again there.
    // Stores the audio retention and reads it back.
    void pickAudioRetention(int days);
    // 0 applies at once; another value waits in `pendingTextRetention` for the confirmation
    // while the picker keeps the stored one.
    void pickTextRetention(int days);
    void applyPendingTextRetention();
    void cancelPendingTextRetention();
    void setAutoRecovery(bool on);

    // --- texts --------------------------------------------------------------------------------
    // "retention.never" for 0, else "retention.days" with the number.
    static std::string retentionLabel(int days);
    // "sync.pending" with the count grouped in the user's number locale.
    std::string pendingText() const;
    // The text of "sync.error." + the code; empty when there is none or the device is paused.
    std::string errorText() const;

private:
    SyncPrivacyModel(std::shared_ptr<DovraAccount> account, std::shared_ptr<MainQueue> queue,
                     std::shared_ptr<ThreadPool> pool);

    struct Reading {
        SyncState state;
        int retention = 30;
        int textRetention = 0;
        bool autoRecovery = false;
    };

    Task<void> run(Operation operation);
    // Runs `write` (when given) and then the read in the pool.
    SpawnedTask<void> refreshAfter(std::function<void(DovraAccount&)> write);
    static Task<void> refreshFlow(std::weak_ptr<SyncPrivacyModel> weak,
                                  std::shared_ptr<DovraAccount> account,
                                  std::shared_ptr<ThreadPool> pool, std::uint64_t asked,
                                  std::function<void(DovraAccount&)> write);
    void show(const Reading& found);
    std::vector<std::string> sortedWith(const std::vector<std::string>& add,
                                        const std::vector<std::string>& remove) const;
    void noteChange() { changes_.note(); }

    const std::shared_ptr<DovraAccount> account_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<ThreadPool> pool_;

    std::set<std::string> scopes_;
    bool busy_ = false;
    std::optional<std::string> message_;
    bool askExisting_ = false;
    bool confirmErase_ = false;
    int retention_ = 30;
    int textRetention_ = 0;
    std::optional<int> pendingTextRetention_;
    bool autoRecovery_ = false;
    std::int64_t pending_ = 0;
    std::string lastError_;
    bool paused_ = false;
    bool reading_ = false;
    bool loaded_ = false;
    std::uint64_t readsAsked_ = 0;

    CoalescedChanges changes_{queue_};
};

}  // namespace dovra
