#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/Desktop.hpp"
#include "desktop/InsertionRecord.hpp"
#include "foundation/CoalescedChanges.hpp"
#include "foundation/Date.hpp"
#include "foundation/Published.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "foundation/TimerHandle.hpp"
#include "foundation/UserDefaults.hpp"
#include "foundation/Uuid.hpp"
#include "service/UpdateNotice.hpp"
#include "shortcuts/HoldKeyChoice.hpp"
#include "shortcuts/KeyCode.hpp"
#include "shortcuts/LastResultShortcutChoice.hpp"
#include "shortcuts/ToggleShortcutChoice.hpp"

namespace dovra {

class CaptureDevice;
class Clock;
class DictationEngine;
class DovraAccount;
class DovraSession;
class InputLease;
class MainQueue;
class SelectionServices;
class ThreadPool;
class UpdateCheck;

// The program's one central object: the session, the open account's dictation engine, the
// hold key and global shortcuts, and the state the tray, the windows and the recording bar
// draw. A dictation's road runs through it: begin (gate, input lease, target and field read,
// engine start), finish (engine finish), the end (a text waits for the completion check, then
// the guarded paste; a failure becomes a bar message with retry or restart). Main thread only;
// every timer, subscription and callback it hands out holds it weakly.
class AppModel : public std::enable_shared_from_this<AppModel> {
    struct PrivateTag {};

public:
    // What the recording bar shows.
    struct Bar {
        enum class Kind { hidden, message, recording, processing, completing };
        Kind kind = Kind::hidden;
        std::string text;  // message only
        bool isError = false;

        static Bar hidden() { return {}; }
        static Bar recording() { return {Kind::recording, {}, false}; }
        static Bar processing() { return {Kind::processing, {}, false}; }
        static Bar completing() { return {Kind::completing, {}, false}; }
        static Bar message(std::string text, bool isError) {
            return {Kind::message, std::move(text), isError};
        }
        bool operator==(const Bar&) const = default;
    };

    enum class Suspension { screenLocked, systemAsleep };

    struct PendingDelivery {
        std::string text;
        std::shared_ptr<DictationEngine> engine;
        Uuid operation;
        // What `lastResult` was before this text: it comes back if the text is held back.
        std::optional<std::string> previousResult;
    };

    struct Dependencies {
        std::shared_ptr<DovraSession> session;
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<Desktop> desktop;
        std::shared_ptr<UserDefaults> defaults;
        std::filesystem::path appDirectory;
        // The microphone the engines record from: its authorization decides whether a refused
        // start sends the user to the sound settings.
        std::shared_ptr<CaptureDevice> microphone;
        // Makes the engine of a newly opened account.
        std::function<std::shared_ptr<DictationEngine>(std::shared_ptr<DovraAccount>)> makeEngine;
        InputLease* lease = nullptr;  // the process's lease when null
        // Runs the service calls of the polish and the revision off the main thread.
        std::shared_ptr<ThreadPool> pool;
        // The web site the release manifest is read from: the build's, or the embedded
        // service's. Empty: no update checks.
        std::string webBase;
        // Opens the selection cards; none: the selection shortcuts are not offered.
        std::shared_ptr<SelectionServices> selection;
    };

    static std::shared_ptr<AppModel> create(Dependencies dependencies);
    AppModel(PrivateTag, Dependencies dependencies);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // At quit: asks every flow the model started to stop; each ends at its next resumption.
    void cancelFlows();
    // Whether a flow the model started has not ended yet.
    bool hasRunningFlows() const;

    // The start-up steps after construction: account subscription, hold key, hot keys, trust
    // timer, lock and sleep answers come from the host, the onboarding alert 1.0 s later, the
    // saved sign-in restored.
    void start();

    // --- published -------------------------------------------------------------------------
    const Published<std::shared_ptr<DictationEngine>>& engine() const { return engine_; }
    const Published<Bar>& bar() const { return bar_; }
    const Published<float>& level() const { return level_; }
    const Published<std::optional<Date>>& recordingStarted() const { return recordingStarted_; }
    const Published<bool>& accessibilityTrusted() const { return accessibilityTrusted_; }
    const Published<std::int64_t>& historyRevision() const { return historyRevision_; }
    const Published<bool>& canRetry() const { return canRetry_; }
    const Published<bool>& canRestart() const { return canRestart_; }
    const Published<std::optional<std::string>>& shortcutError() const { return shortcutError_; }
    const Published<HoldKeyChoice>& holdChoice() const { return holdChoice_; }
    const Published<ToggleShortcutChoice>& toggleChoice() const { return toggleChoice_; }
    const Published<LastResultShortcutChoice>& lastResultChoice() const {
        return lastResultChoice_;
    }
    const Published<std::optional<std::string>>& lastResult() const { return lastResult_; }
    const Published<std::optional<std::string>>& copiedOffer() const { return copiedOffer_; }
    const Published<std::string>& liveText() const { return liveText_; }
    const Published<bool>& liveIsRaw() const { return liveIsRaw_; }
    const Published<std::string>& translationTarget() const { return translationTarget_; }
    const Published<std::vector<std::string>>& quickTranslations() const {
        return quickTranslations_;
    }
    const Published<bool>& polishingSelection() const { return polishingSelection_; }
    const Published<double>& progress() const { return progress_; }
    const Published<bool>& isPaused() const { return isPaused_; }
    const Published<bool>& canPause() const { return canPause_; }
    const Published<std::optional<InsertionRecord>>& lastInsertion() const {
        return lastInsertion_;
    }
    const Published<bool>& revising() const { return revising_; }
    const Published<std::optional<Uuid>>& operationID() const { return operationID_; }
    const Published<std::optional<UpdateNotice>>& update() const { return update_; }
    const Published<bool>& checkingUpdate() const { return checkingUpdate_; }
    const Published<std::optional<std::string>>& updateStatus() const { return updateStatus_; }
    const Published<bool>& launchAtLogin() const { return launchAtLogin_; }
    const Published<std::optional<std::string>>& launchAtLoginNote() const {
        return launchAtLoginNote_;
    }

    // One notice per main-queue turn in which anything above (or the engine's state) changed;
    // views re-read what they draw, the derived answers included.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    const std::shared_ptr<DovraSession>& session() const { return session_; }
    bool screenLocked() const { return screenLocked_; }
    bool systemAsleep() const { return systemAsleep_; }
    const Uuid& sessionEpoch() const { return sessionEpoch_; }
    const std::optional<PendingDelivery>& pendingDelivery() const { return pendingDelivery_; }
    const std::optional<RunningApplication>& target() const { return target_; }
    const std::optional<FocusedElement>& startField() const { return startField_; }
    bool hasEscapeHotKey() const { return escapeHotKey_ != nullptr; }
    bool hasStartTask() const { return static_cast<bool>(startTask_); }

    // --- account, keys, trust, lock --------------------------------------------------------
    void accountChanged(std::shared_ptr<DovraAccount> account);
    void registerHotKeys();
    void applyHoldChoice();
    // The shortcut screen's changes: publish the choice, store it, re-register.
    void setHoldChoice(HoldKeyChoice choice);
    void setToggleChoice(ToggleShortcutChoice choice);
    void setLastResultChoice(LastResultShortcutChoice choice);
    void startTrustTimer();
    void refreshAccessibilityTrust();
    void showAccessibilityOnboarding();
    // The tray's and the settings banner's prompt: ask for trust, open the settings page,
    // watch again.
    void requestAccessibility();
    void suspendForLockOrSleep(Suspension which);
    void resumeAfterUnlockOrWake(Suspension which);
    void applicationActivated(const RunningApplication& application);
    void refreshTranslationState();
    void setTranslationTarget(const std::string& code);
    void togglePause();

    // --- one dictation ---------------------------------------------------------------------
    bool isBusy() const;
    bool isRecording() const;
    bool beginDictation();
    void finishDictation();
    void toggleDictation();
    std::optional<Uuid> beginOperation(const std::shared_ptr<DictationEngine>& engine);
    bool isCurrentOperation(const Uuid& operation,
                            const std::shared_ptr<DictationEngine>& engine) const;
    bool isCurrentEpoch(const std::shared_ptr<DictationEngine>& engine, const Uuid& epoch) const;

    // --- its end ---------------------------------------------------------------------------
    void showMessage(std::string text, bool isError, bool persistent,
                     std::optional<std::string> offer = std::nullopt);
    void showPanel();
    void hideBar();
    bool wantsLivePanel() const;
    void engineFinished(std::optional<std::string> text, std::shared_ptr<DictationEngine> engine,
                        Uuid operation);
    void closeCompletion(const Uuid& closeID);
    void deliverPending();
    void endOperation(const Uuid& operation);
    void rememberInsertion(std::optional<InsertionRecord> record);
    void clearLastInsertion();
    void cancelDictation();
    void retry();
    void restart();
    void retarget();
    // The bar's close button: the engine's failure is dismissed with the message.
    void dismissBar();

    // --- the last result and the selection ------------------------------------------------
    // Pastes the last result (or the text a message offers) into the application in front.
    void pasteLastResult();
    // Puts the last result (or the offered text) on the clipboard as plain text.
    void copyLastResult();
    // Sends the text selected in the front application's field to be polished (or
    // translated) and pastes the answer over the selection.
    void polishSelection();
    void finishSelectionPolish(const Uuid& operation);

    // --- updates ------------------------------------------------------------------------------
    // At once, then once a day; publishes only a notice that was found.
    void startUpdateChecks();
    // The check buttons: one check at a time; a press while one runs does nothing.
    void requestUpdateCheck();
    Task<void> checkForUpdates();
    // Opens the notice's link, only when it is trusted.
    void openUpdate();

    // --- start at login, practice prompt ------------------------------------------------------
    void setLaunchAtLogin(bool enabled);
    void refreshLaunchAtLogin();
    void schedulePracticePrompt();
    void showPracticePrompt();

    // --- the last insertion taken back or revised -------------------------------------------
    bool canUndoLastInsertion() const;
    bool canReviseLastInsertion() const;
    void undoLastInsertion();
    void reviseLastInsertion();
    Task<void> finishRevision(std::optional<std::string> instruction,
                              std::shared_ptr<DictationEngine> engine, Uuid operation);

    // The recording panel's seam (the model knows no widgets): called when the bar is shown
    // and hidden, with whether it shows live text and whether it is wide.
    void setPanelHandlers(std::function<void(bool live, bool wide)> show,
                          std::function<void()> hide);

    static constexpr double kTrustInterval = 2.0;
    static constexpr double kOnboardingDelay = 1.0;
    static constexpr double kCompletionClose = 0.22;
    static constexpr double kDeliveryFallback = 0.16;
    static constexpr double kRevisionWindow = 180.0;
    static constexpr double kOfferMessage = 12.0;
    static constexpr double kErrorMessage = 6.0;
    static constexpr double kInfoMessage = 1.6;
    static constexpr std::uint32_t kEscapeKeyCode = keycode::kEscape;
    static constexpr const char* kOnboardedKey = "mac.accessibilityOnboarded";
    static constexpr const char* kPracticeShownKey = "mac.practiceShown";
    static constexpr double kPracticeDelay = 0.8;
    static constexpr double kUndoWindow = 30.0;
    static constexpr std::uint32_t kPolishKeyCode = 35;              // P
    static constexpr std::uint32_t kPolishModifiers = 6144;          // Control+Option
    static constexpr std::uint32_t kTranslateSelectionKeyCode = 17;  // T
    static constexpr std::uint32_t kPolishSelectionKeyCode = 35;     // P
    static constexpr std::uint32_t kSelectionModifiers = 6656;       // Control+Option+Shift

private:
    Task<bool> runStart(std::shared_ptr<DictationEngine> engine, Uuid operation);
    Task<void> runFinish(SpawnedTask<bool> start, Uuid operation,
                         std::shared_ptr<DictationEngine> engine);
    Task<void> runDelivery(PendingDelivery delivery, std::optional<RunningApplication> target,
                           std::optional<FocusedElement> start, Uuid epoch);
    Task<void> runResend(std::shared_ptr<DictationEngine> engine, Uuid operation, bool restart);
    Task<void> runPasteLast(std::string text, std::shared_ptr<DictationEngine> engine,
                            Uuid operation, std::optional<RunningApplication> target, Uuid epoch);
    Task<void> runPolish(std::shared_ptr<DictationEngine> engine, Uuid operation, Uuid epoch,
                         std::string selected, std::optional<RunningApplication> front,
                         std::optional<FocusedElement> element);
    Task<void> runUndo(std::shared_ptr<DictationEngine> engine, Uuid operation,
                       InsertionRecord record);
    // Adds a history entry on the pool, to its end even when the awaiting flow is cancelled
    // meanwhile, so the main queue never waits on the history's write. Failures are logged.
    static Task<void> keepHistoryEntry(std::shared_ptr<ThreadPool> pool,
                                       std::shared_ptr<DovraAccount> account, std::string text,
                                       std::string source, Date createdAt, std::string heard);
    static Task<void> runUpdateChecks(std::weak_ptr<AppModel> model,
                                      std::shared_ptr<const Clock> clock);
    bool canTouchLastInsertion(double window) const;
    // The field guard's stillWanted for work of `engine` begun in `epoch`.
    std::function<bool()> stillWantedFor(const std::shared_ptr<DictationEngine>& engine,
                                         const Uuid& epoch);
    // Ends a revising dictation that cannot go on: the message, the engine dismissed.
    void endRevision(const std::string& message, const std::shared_ptr<DictationEngine>& engine,
                     const Uuid& operation);
    static Task<void> runRecovery(std::weak_ptr<AppModel> model,
                                  std::shared_ptr<DictationEngine> engine,
                                  std::weak_ptr<DovraAccount> account, Uuid epoch);
    // The opened account's periodic sync, until the account changes.
    void startSyncLoop(const std::shared_ptr<DovraAccount>& account);

    // Runs `action` on the model on the main queue `seconds` from now, while it lives.
    TimerHandle after(double seconds, std::function<void(AppModel&)> action);
    void applyTrust(bool trusted);
    void registerEscape();
    void resendWith(bool restart);
    std::shared_ptr<DovraAccount> currentAccount() const;
    void noteChange();
    template <typename T, typename V>
    void publish(Published<T>& field, V&& value) {
        field.set(T(std::forward<V>(value)));
        noteChange();
    }

    const std::shared_ptr<DovraSession> session_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<Desktop> desktop_;
    const std::shared_ptr<UserDefaults> defaults_;
    const std::filesystem::path appDirectory_;
    const std::shared_ptr<CaptureDevice> microphone_;
    const std::function<std::shared_ptr<DictationEngine>(std::shared_ptr<DovraAccount>)>
        makeEngine_;
    InputLease& lease_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<const UpdateCheck> updateCheck_;
    const std::shared_ptr<SelectionServices> selection_;

    Published<std::shared_ptr<DictationEngine>> engine_;
    Published<Bar> bar_;
    Published<float> level_{0.0f};
    Published<std::optional<Date>> recordingStarted_;
    Published<bool> accessibilityTrusted_{false};
    Published<std::int64_t> historyRevision_{0};
    Published<bool> canRetry_{false};
    Published<bool> canRestart_{false};
    Published<std::optional<std::string>> shortcutError_;
    Published<HoldKeyChoice> holdChoice_;
    Published<ToggleShortcutChoice> toggleChoice_;
    Published<LastResultShortcutChoice> lastResultChoice_;
    Published<std::optional<std::string>> lastResult_;
    Published<std::optional<std::string>> copiedOffer_;
    Published<std::string> liveText_;
    Published<bool> liveIsRaw_{false};
    Published<std::string> translationTarget_;
    Published<std::vector<std::string>> quickTranslations_;
    Published<bool> polishingSelection_{false};
    Published<double> progress_{0.0};
    Published<bool> isPaused_{false};
    Published<bool> canPause_{false};
    Published<std::optional<InsertionRecord>> lastInsertion_;
    Published<bool> revising_{false};
    Published<std::optional<Uuid>> operationID_;
    Published<std::optional<UpdateNotice>> update_;
    Published<bool> checkingUpdate_{false};
    Published<std::optional<std::string>> updateStatus_;
    Published<bool> launchAtLogin_{false};
    Published<std::optional<std::string>> launchAtLoginNote_;

    // The coalesced change notice.
    CoalescedChanges changes_{queue_};

    std::optional<FocusedElement> startField_;
    std::optional<PendingDelivery> pendingDelivery_;
    TimerHandle completionFallback_;
    std::optional<Uuid> completionCloseID_;
    bool screenLocked_ = false;
    bool systemAsleep_ = false;
    Uuid sessionEpoch_;
    MainTaskHandle selectionTask_;
    MainTaskHandle finishTask_;
    SpawnedTask<bool> startTask_;
    MainTaskHandle deliveryTask_;
    MainTaskHandle recoveryTask_;
    MainTaskHandle restoreTask_;
    MainTaskHandle updateTask_;
    MainTaskHandle manualUpdateTask_;
    MainTaskHandle pasteLastTask_;
    MainTaskHandle undoTask_;
    // Not among the flows: it runs for as long as the account stays open.
    MainTaskHandle syncLoopTask_;
    TimerHandle practiceTimer_;
    std::array<const MainTaskHandle*, 10> flows() const;
    TimerHandle retainedInputExpiry_;
    std::optional<InsertionRecord> revisionRecord_;
    std::unique_ptr<Desktop::HotKey> toggleHotKey_;
    std::unique_ptr<Desktop::HotKey> escapeHotKey_;
    std::unique_ptr<Desktop::HotKey> polishHotKey_;
    std::unique_ptr<Desktop::HotKey> translateSelectionHotKey_;
    std::unique_ptr<Desktop::HotKey> polishSelectionHotKey_;
    std::unique_ptr<Desktop::HotKey> pasteLastHotKey_;
    std::unique_ptr<Desktop::HotKey> copyLastHotKey_;
    std::optional<RunningApplication> target_;
    TimerHandle trustTimer_;
    std::uint64_t trustGeneration_ = 0;
    // What the trust timer reads on the clock's thread: the desktop, while the model lives,
    // and the trust the model last applied. A tick that hears the same wakes nothing else.
    struct TrustTick {
        std::mutex mutex;
        const Desktop* desktop = nullptr;  // guarded by mutex; cleared when the model ends
        std::atomic<bool> applied{false};
        // Whether the desktop was heard, and heard the trust already applied.
        bool unchanged();
    };
    const std::shared_ptr<TrustTick> trustTick_ = std::make_shared<TrustTick>();
    TimerHandle hideWork_;
    std::vector<Subscription> cancellables_;
    std::vector<Subscription> engineCancellables_;
    DefaultsObservation defaultsObservation_;
    std::function<void(bool, bool)> showPanel_;
    std::function<void()> hidePanel_;
    bool started_ = false;
};

}  // namespace dovra
