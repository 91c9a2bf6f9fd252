/*
 * Ties the session, the dictation engine, the desktop's keys and accessibility trust into one
 * observable state. start subscribes to the session's account, and accountChanged then tears down
 * the old engine and wires up a new one whose values are republished here. Shortcut choices are
 * stored, published and registered in that order, while trust, screen lock and sleep together
 * decide whether the hold key is watched. Callbacks hold the model weakly, and those from the
 * clock and the defaults are posted to the main queue before they touch it. A fresh sessionEpoch_
 * marks recovery work begun under an earlier account or before a lock as stale.
 */
#include "model/AppModel.hpp"

#include "selectioncard/SelectionServices.hpp"

#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "service/UpdateCheck.hpp"
#include "shortcuts/ShortcutDefaults.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/TranslationChoices.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/AccountSyncLoop.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStore.hpp"

namespace dovra {

namespace {

// Returns null both for an empty base and for one that UpdateCheck rejects with invalid_argument.
// The call sits in the constructor's initialiser list, so letting that exception out would stop
// the whole model from being made.
std::shared_ptr<const UpdateCheck> makeUpdateCheck(const std::string& webBase) {
    if (webBase.empty()) return nullptr;
    try {
        return std::make_shared<const UpdateCheck>(webBase);
    } catch (const std::invalid_argument&) {
        log::error("update check: the web base {} is not usable", webBase);
        return nullptr;
    }
}

}  // namespace

// The model has to live in a shared_ptr, since start and the methods after it call weak_from_this.
// That does not work inside a constructor, which is why the wiring is left to start.
std::shared_ptr<AppModel> AppModel::create(Dependencies dependencies) {
    return std::make_shared<AppModel>(PrivateTag{}, std::move(dependencies));
}

// The stored choices are read through defaults_ and appDirectory_, not through d, whose fields
// have been moved from by then. Members are initialised in the order the class declares them, so
// those two must be declared before the choices, and defaults_ must not be null.
AppModel::AppModel(PrivateTag, Dependencies d)
    : session_(std::move(d.session)),
      queue_(std::move(d.mainQueue)),
      clock_(std::move(d.clock)),
      desktop_(std::move(d.desktop)),
      defaults_(std::move(d.defaults)),
      appDirectory_(std::move(d.appDirectory)),
      microphone_(std::move(d.microphone)),
      makeEngine_(std::move(d.makeEngine)),
      lease_(d.lease ? *d.lease : InputLease::shared()),
      pool_(std::move(d.pool)),
      updateCheck_(makeUpdateCheck(d.webBase)),
      selection_(std::move(d.selection)),
      holdChoice_(ShortcutDefaults::storedHoldChoice(*defaults_, appDirectory_)),
      toggleChoice_(ShortcutDefaults::storedToggleChoice(*defaults_, appDirectory_)),
      lastResultChoice_(ShortcutDefaults::storedLastResultChoice(*defaults_)),
      sessionEpoch_(Uuid::random()) {
    trustTick_->desktop = desktop_.get();
}

AppModel::~AppModel() {
    // Flows hold the model while they run, so none is left to cancel; timers and hot keys end
    // with their handles.
    trustTimer_.cancel();
    {
        // A tick may be running on the clock's thread; it is done with the desktop once this
        // lock is had, and the next finds none.
        std::lock_guard lock(trustTick_->mutex);
        // The tick is shared with the timer's closure and can outlive the model, while its desktop
        // pointer is a plain one. It has to be cleared here, before the members, desktop_ among
        // them, are destroyed.
        trustTick_->desktop = nullptr;
    }
    hideWork_.cancel();
    completionFallback_.cancel();
    retainedInputExpiry_.cancel();
    recoveryTask_.cancel();
    syncLoopTask_.cancel();
    restoreTask_.cancel();
    updateTask_.cancel();
    manualUpdateTask_.cancel();
    practiceTimer_.cancel();
}

// The one list behind cancelFlows and hasRunningFlows. syncLoopTask_ is not in it, so the sync
// loop is neither stopped by the first nor counted by the second. A new flow needs a larger array
// size as well as an entry: a size larger than the list would leave null pointers, which both
// loops dereference.
std::array<const MainTaskHandle*, 10> AppModel::flows() const {
    return {&selectionTask_, &finishTask_, &startTask_,     &deliveryTask_,     &recoveryTask_,
            &restoreTask_,   &updateTask_, &pasteLastTask_, &manualUpdateTask_, &undoTask_};
}

void AppModel::cancelFlows() {
    for (const MainTaskHandle* flow : flows()) flow->cancel();
}

bool AppModel::hasRunningFlows() const {
    for (const MainTaskHandle* flow : flows()) {
        // An empty handle is a flow that was never started or has been reset, so it is tested
        // before isDone.
        if (*flow && !flow->isDone()) return true;
    }
    return false;
}

// Runs once; later calls return at the guard. The account subscription and the desktop handlers
// are in place before restore is spawned at the end, so an account that restore opens reaches
// accountChanged.
void AppModel::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<AppModel> weak = weak_from_this();
    if (selection_) selection_->setSession(session_);

    // Trust is read at once so the first hold key and alert see it.
    desktop_->readTrust([weak](bool trusted) {
        if (auto self = weak.lock()) self->applyTrust(trusted);
    });

    cancellables_.push_back(
        session_->account().subscribe([weak](const std::shared_ptr<DovraAccount>& account) {
            if (auto self = weak.lock()) self->accountChanged(account);
        }));

    desktop_->setHoldHandlers(
        [weak] {
            auto self = weak.lock();
            // With the model gone, the answer is false: no dictation has begun.
            return self ? self->beginDictation() : false;
        },
        [weak] {
            if (auto self = weak.lock()) self->finishDictation();
        },
        [weak] {
            auto self = weak.lock();
            return self ? self->isRecording() : false;
        });
    registerHotKeys();
    startTrustTimer();
    if (accessibilityTrusted_.value()) desktop_->prepareAccessibility(desktop_->frontApplication());
    after(kOnboardingDelay, [](AppModel& model) { model.showAccessibilityOnboarding(); });

    // The changed key is not looked at: any change rereads the translation state. The work is
    // posted so that it runs on the main queue whichever thread reports the change.
    defaultsObservation_ = defaults_->observe([weak, queue = queue_](const std::string&) {
        queue->post([weak] {
            if (auto self = weak.lock()) self->refreshTranslationState();
        });
    });

    refreshLaunchAtLogin();
    restoreTask_ = spawnMain(*queue_, session_->restore());
    startUpdateChecks();
}

// --- helpers ----------------------------------------------------------------------------------

TimerHandle AppModel::after(double seconds, std::function<void(AppModel&)> action) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    return clock_->schedule(durationFromSeconds(seconds),
                            [weak, queue = queue_, action = std::move(action)]() mutable {
                                queue->post([weak, action = std::move(action)] {
                                    if (auto self = weak.lock()) action(*self);
                                });
                            });
}

void AppModel::noteChange() { changes_.note(); }

// The caller keeps the returned Subscription for as long as it wants notices and resets it to stop
// them, as HomeView does in its destructor.
Subscription AppModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

std::shared_ptr<DovraAccount> AppModel::currentAccount() const {
    return session_->account().value();
}

void AppModel::setPanelHandlers(std::function<void(bool, bool)> show, std::function<void()> hide) {
    showPanel_ = std::move(show);
    hidePanel_ = std::move(hide);
}

// --- account changes --------------------------------------------------------------------------

void AppModel::accountChanged(std::shared_ptr<DovraAccount> account) {
    // Renewed first, so a recovery spawned for the previous account finds another epoch and
    // returns before it starts.
    sessionEpoch_ = Uuid::random();
    cancelDictation();
    clearLastInsertion();
    selectionTask_.cancel();
    selectionTask_ = {};
    publish(polishingSelection_, false);
    recoveryTask_.cancel();
    recoveryTask_ = {};
    syncLoopTask_.cancel();
    syncLoopTask_ = {};
    // engine_ still holds the previous account's engine here, so this cancel reaches the right
    // one. Dropping its subscriptions next keeps its late values out of level_, liveText_ and the
    // other values the new engine will fill.
    if (auto engine = engine_.value()) engine->cancel(std::nullopt);
    engineCancellables_.clear();
    startTask_ = {};
    hideBar();
    // The last text belongs to the account that spoke it: nobody else may paste or copy it.
    publish(lastResult_, std::nullopt);

    // Signed out: with engine_ null, refreshTranslationState publishes an empty target and list.
    // canPause_ is cleared by hand because no engine is left whose state changes would do it.
    if (!account) {
        publish(engine_, nullptr);
        publish(canPause_, false);
        refreshTranslationState();
        return;
    }
    std::shared_ptr<DictationEngine> engine = makeEngine_(account);
    std::weak_ptr<AppModel> weak = weak_from_this();
    engineCancellables_.push_back(engine->level().subscribe([weak](float value) {
        if (auto self = weak.lock()) self->publish(self->level_, value);
    }));
    engineCancellables_.push_back(engine->liveText().subscribe([weak](const std::string& value) {
        if (auto self = weak.lock()) self->publish(self->liveText_, value);
    }));
    engineCancellables_.push_back(engine->liveIsRaw().subscribe([weak](bool value) {
        if (auto self = weak.lock()) self->publish(self->liveIsRaw_, value);
    }));
    engineCancellables_.push_back(engine->progress().subscribe([weak](double value) {
        if (auto self = weak.lock()) self->publish(self->progress_, value);
    }));
    engineCancellables_.push_back(engine->isPaused().subscribe([weak](bool value) {
        if (auto self = weak.lock()) self->publish(self->isPaused_, value);
    }));
    engineCancellables_.push_back(
        engine->state().subscribe([weak, queue = queue_](const DictationState&) {
            // Re-read a turn later: the engine publishes its state before its own fields settle.
            queue->post([weak] {
                auto self = weak.lock();
                if (!self) return;
                // Asks the engine that is current now, not the one that sent the notice: the
                // account may have changed between the post and this turn, and engine_ may even be
                // null.
                const auto& current = self->engine_.value();
                self->publish(self->canPause_, current && current->isStreamingRecording());
            });
        }));

    // Published before refreshTranslationState, which finds the account's preferences through
    // engine_ and would otherwise publish empty values.
    publish(engine_, engine);
    publish(lastInsertion_, std::nullopt);
    publish(copiedOffer_, std::nullopt);
    revisionRecord_.reset();
    pendingDelivery_.reset();
    refreshTranslationState();
    recoveryTask_ = spawnMain(*queue_, runRecovery(weak, engine, account, sessionEpoch_));
    startSyncLoop(account);
    schedulePracticePrompt();
}

namespace {

// Both pointers are taken by value, so the coroutine's frame keeps the pool and the engine alive
// until the background run is over.
Task<void> syncOnce(std::shared_ptr<ThreadPool> pool, std::shared_ptr<SyncEngine> engine) {
    auto run = [engine](std::stop_token stop) { engine->syncNow(stop); };
    co_await background(*pool, std::move(run));
}

}  // namespace

// The account must not be null, as its store and sync engine are taken at once. The loop counts as
// active only while this same account is the current one and is not closed, so a loop left from an
// earlier account sees itself inactive even if nobody cancelled it.
void AppModel::startSyncLoop(const std::shared_ptr<DovraAccount>& account) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    std::weak_ptr<DovraAccount> opened = account;
    AccountSyncLoop::Hooks hooks;
    hooks.isActive = [weak, opened] {
        auto self = weak.lock();
        auto current = opened.lock();
        return self && current && self->currentAccount() == current && !current->isClosed();
    };
    hooks.shouldSync = [pool = pool_, store = account->syncStore()] {
        return AccountSyncLoop::anyScopeOn(pool, store);
    };
    hooks.sync = [pool = pool_, engine = account->sync()] { return syncOnce(pool, engine); };
    syncLoopTask_ = spawnMain(*queue_, AccountSyncLoop::run(std::move(hooks), clock_));
}

// Static and given weak pointers, so a long recovery does not keep the model or the account alive
// through them. The epoch and the account are compared first because the task may get its turn
// only after another sign-in or a screen lock.
Task<void> AppModel::runRecovery(std::weak_ptr<AppModel> model,
                                 std::shared_ptr<DictationEngine> engine,
                                 std::weak_ptr<DovraAccount> account, Uuid epoch) {
    {
        auto self = model.lock();
        if (!self || self->sessionEpoch_ != epoch || self->currentAccount() != account.lock()) {
            co_return;
        }
        self->refreshTranslationState();
    }
    // The number passed in is ignored: each call raises the revision by one, for example from 4 to
    // 5. HomeView compares this revision with the last one it read to decide whether to read the
    // time saved again. The inner block above has already released its strong pointer, so nothing
    // here holds the model across the wait.
    DictationEngine::RecoveredCallback changed = [model](int) {
        if (auto self = model.lock()) {
            self->publish(self->historyRevision_, self->historyRevision_.value() + 1);
        }
    };
    co_await engine->recoverPending(std::move(changed));
}

// --- keys ----------------------------------------------------------------------------------

void AppModel::registerHotKeys() {
    if (isBusy()) return;
    // Each old handle is released before its key is asked for again. Plain assignment would
    // register the new key first, while the old one was still held, and an unchanged combination
    // would clash with itself.
    toggleHotKey_.reset();
    polishHotKey_.reset();
    std::weak_ptr<AppModel> weak = weak_from_this();
    toggleHotKey_ =
        desktop_->registerHotKey(kToggleKeyCode, modifierMask(toggleChoice_.value()), [weak] {
            if (auto self = weak.lock()) self->toggleDictation();
        });
    pasteLastHotKey_.reset();
    copyLastHotKey_.reset();
    polishHotKey_ = desktop_->registerHotKey(kPolishKeyCode, kPolishModifiers, [weak] {
        if (auto self = weak.lock()) self->polishSelection();
    });
    bool refused = !toggleHotKey_ || !polishHotKey_;
    translateSelectionHotKey_.reset();
    polishSelectionHotKey_.reset();
    // The selection keys exist only with selection services, and they are counted as refused only
    // then.
    if (selection_) {
        std::weak_ptr<SelectionServices> selection = selection_;
        translateSelectionHotKey_ =
            desktop_->registerHotKey(kTranslateSelectionKeyCode, kSelectionModifiers, [selection] {
                if (auto services = selection.lock())
                    services->handleSelection(SelectionMode::translate);
            });
        polishSelectionHotKey_ =
            desktop_->registerHotKey(kPolishSelectionKeyCode, kSelectionModifiers, [selection] {
                if (auto services = selection.lock())
                    services->handleSelection(SelectionMode::polish);
            });
        refused = refused || !translateSelectionHotKey_ || !polishSelectionHotKey_;
    }
    // With no mask for the choice, the paste and copy keys stay released from the resets above and
    // do not count as refused.
    if (const std::optional<std::uint32_t> mask = modifierMask(lastResultChoice_.value())) {
        pasteLastHotKey_ = desktop_->registerHotKey(kPasteLastKeyCode, *mask, [weak] {
            if (auto self = weak.lock()) self->pasteLastResult();
        });
        copyLastHotKey_ = desktop_->registerHotKey(kCopyLastKeyCode, *mask, [weak] {
            if (auto self = weak.lock()) self->copyLastResult();
        });
        refused = refused || !pasteLastHotKey_ || !copyLastHotKey_;
    }
    // One message covers every refusal. The keys that did register stay in use, and a later pass
    // in which all of them succeed clears the message.
    if (refused) {
        publish(shortcutError_, l10n::text("mac.shortcuts.unavailable", l10n::kAppTable));
    } else {
        publish(shortcutError_, std::nullopt);
    }
    applyHoldChoice();
}

// Stops the monitor, changes the key, then starts it again only while the screen is unlocked, the
// system awake and trust granted. Every change to one of these conditions that allows the monitor
// again comes through here, so the test is kept in one place.
void AppModel::applyHoldChoice() {
    desktop_->stopHoldMonitor();
    desktop_->setHoldKey(holdKeyCode(holdChoice_.value()));
    if (!screenLocked_ && !systemAsleep_ && accessibilityTrusted_.value()) {
        desktop_->startHoldMonitor();
    }
}

void AppModel::setHoldChoice(HoldKeyChoice choice) {
    if (isBusy()) return;
    defaults_->set(ShortcutDefaults::kHoldChoiceKey, std::string(toString(choice)));
    publish(holdChoice_, choice);
    applyHoldChoice();
}

// The busy check comes before anything is stored, because registerHotKeys refuses to work while
// busy: without it the saved and published choice would differ from the key in force. Publishing
// has to come before registering, which reads the published value.
void AppModel::setToggleChoice(ToggleShortcutChoice choice) {
    if (isBusy()) return;
    defaults_->set(ShortcutDefaults::kToggleChoiceKey, std::string(toString(choice)));
    publish(toggleChoice_, choice);
    registerHotKeys();
}

void AppModel::setLastResultChoice(LastResultShortcutChoice choice) {
    if (isBusy()) return;
    defaults_->set(ShortcutDefaults::kLastResultChoiceKey, std::string(toString(choice)));
    publish(lastResultChoice_, choice);
    registerHotKeys();
}

// --- trust ------------------------------------------------------------------------------------

void AppModel::startTrustTimer() {
    trustTimer_.cancel();
    // For example, a tick posted under generation 1 does nothing if requestAccessibility has
    // restarted the timer as generation 2 before the queue reaches it.
    const std::uint64_t generation = ++trustGeneration_;
    std::weak_ptr<AppModel> weak = weak_from_this();
    // One timer for the model's life, re-armed by the clock itself. A tick that hears the
    // trust already applied costs one wake of the clock's thread and nothing else; a change, or
    // nothing heard yet, is read on the main thread. A tick posted before a restart is not the
    // new timer's.
    trustTimer_ = clock_->scheduleRepeating(
        durationFromSeconds(kTrustInterval), [weak, queue = queue_, tick = trustTick_, generation] {
            if (tick->unchanged()) return;
            queue->post([weak, generation] {
                auto self = weak.lock();
                if (self && self->trustGeneration_ == generation) self->refreshAccessibilityTrust();
            });
        });
}

// Called on the clock's thread, and true means there is nothing to post. A cleared desktop gives
// true, trust not heard yet gives false so that it is read, and a heard value gives true only if
// it equals the applied one. The lock is held during the call into the desktop so that the
// destructor cannot take it away midway.
bool AppModel::TrustTick::unchanged() {
    std::lock_guard lock(mutex);
    if (desktop == nullptr) return true;
    const std::optional<bool> heard = desktop->heardTrust();
    return heard && *heard == applied.load();
}

void AppModel::refreshAccessibilityTrust() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    desktop_->readTrust([weak](bool trusted) {
        if (auto self = weak.lock()) self->applyTrust(trusted);
    });
}

// Only a change goes further. Trust gained while locked or asleep is still published, but the
// monitor stays stopped: resumeAfterUnlockOrWake starts it later through applyHoldChoice. Trust
// lost ends a running dictation as well as the monitor.
void AppModel::applyTrust(bool trusted) {
    if (trusted == accessibilityTrusted_.value()) return;
    publish(accessibilityTrusted_, trusted);
    trustTick_->applied.store(trusted);
    if (!trusted || screenLocked_ || systemAsleep_) {
        desktop_->stopHoldMonitor();
        cancelDictation();
        return;
    }
    applyHoldChoice();
    desktop_->prepareAccessibility(desktop_->frontApplication());
    schedulePracticePrompt();
}

void AppModel::showAccessibilityOnboarding() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    desktop_->readTrust([weak](bool trusted) {
        auto self = weak.lock();
        if (!self) return;
        // Applied before the question is decided, so trust granted during the delay skips the
        // alert and does not use up its one showing.
        self->applyTrust(trusted);
        if (self->accessibilityTrusted_.value()) return;
        if (self->defaults_->boolValue(kOnboardedKey).value_or(false)) return;
        // Marked before anything shows, so the alert comes once whatever the answer.
        self->defaults_->set(kOnboardedKey, true);
        std::string body = l10n::text("mac.ax.onboard.body", l10n::kAppTable);
        if (const std::string gap = self->desktop_->trustGapKey(); !gap.empty()) {
            body += "\n\n" + l10n::text(gap, l10n::kAppTable);
        }
        Desktop::Alert alert{l10n::text("mac.ax.onboard.title", l10n::kAppTable),
                             body,
                             {l10n::text("mac.ax.onboard.open", l10n::kAppTable),
                              l10n::text("mac.ax.onboard.later", l10n::kAppTable)}};
        self->desktop_->showAlert(std::move(alert), [weak](int button) {
            auto model = weak.lock();
            // Button 0 is the first in the list above, the one that opens the settings; another
            // answer leaves things as they are.
            if (model && button == 0) model->requestAccessibility();
        });
    });
}

// Also the action behind HomeView's button. Restarting the timer begins a fresh interval from this
// moment and makes ticks posted earlier void.
void AppModel::requestAccessibility() {
    desktop_->requestTrust();
    desktop_->openSettingsPane(SettingsPane::accessibility);
    startTrustTimer();
}

// --- lock, sleep, activation ------------------------------------------------------------------

void AppModel::suspendForLockOrSleep(Suspension which) {
    (which == Suspension::screenLocked ? screenLocked_ : systemAsleep_) = true;
    // Work started before the lock or sleep carries the old epoch, so a recovery still waiting for
    // its turn returns without starting.
    sessionEpoch_ = Uuid::random();
    desktop_->stopHoldMonitor();
    cancelDictation();
    clearLastInsertion();
    // The two suspension flags are set by plain assignment, so observers are told by hand.
    noteChange();
}

void AppModel::resumeAfterUnlockOrWake(Suspension which) {
    (which == Suspension::screenLocked ? screenLocked_ : systemAsleep_) = false;
    // Lock and sleep have separate flags because they overlap. If the machine slept while locked,
    // waking clears only systemAsleep_ and this call leaves the monitor stopped; the unlock that
    // follows starts it.
    applyHoldChoice();
    // Trust may have changed in the meantime, so it is read now and not left to the next tick.
    refreshAccessibilityTrust();
    noteChange();
}

void AppModel::applicationActivated(const RunningApplication& application) {
    desktop_->forgetHoldTap();
    if (accessibilityTrusted_.value()) desktop_->prepareAccessibility(application);
}

// --- translation ------------------------------------------------------------------------------

void AppModel::refreshTranslationState() {
    const auto& engine = engine_.value();
    if (!engine) {
        publish(translationTarget_, std::string());
        publish(quickTranslations_, std::vector<std::string>());
        return;
    }
    const VoicePreferences preferences = engine->account()->preferences().load();
    publish(translationTarget_, preferences.translationTarget);
    publish(quickTranslations_, TranslationChoices::shortlist(preferences.translationTarget,
                                                              preferences.recentTranslations, 3));
}

void AppModel::setTranslationTarget(const std::string& code) {
    const auto& engine = engine_.value();
    if (!engine) return;
    // The target and the recent list change in one update, so they are saved together, and the new
    // list is worked out from the stored one. With no engine the choice is dropped, not kept for a
    // later account.
    engine->account()->preferences().update([&](VoicePreferences& preferences) {
        preferences.translationTarget = code;
        preferences.recentTranslations =
            TranslationChoices::recents(code, preferences.recentTranslations);
    });
    refreshTranslationState();
}

void AppModel::togglePause() {
    const auto& engine = engine_.value();
    // The same test that sets canPause_, made afresh because the published value follows the
    // engine one turn late.
    if (!engine || !engine->isStreamingRecording()) return;
    if (engine->isPaused().value()) {
        engine->resume(DictationOwner::app);
    } else {
        engine->pause(DictationOwner::app);
    }
}

}  // namespace dovra
