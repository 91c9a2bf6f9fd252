/*
 * Holds what the sync and privacy page shows and carries out its actions. The switches and numbers
 * are copies of stored values; a sync action runs on the thread pool, and a fresh read then
 * replaces the copies with what was really stored. Retention choices take a shorter path, in which
 * the write and the read form one pool job. Reads are numbered, and only the latest one asked for
 * updates the page. Turning on text sync and picking a non-zero text retention first raise a
 * question, and the work starts with the answer.
 */
#include "account/SyncPrivacyModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/FormatLocale.hpp"
#include "foundation/Join.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncScope.hpp"
#include "sync/SyncState.hpp"
#include "sync/SyncStore.hpp"
#include "ui/UserMessage.hpp"

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace dovra {

namespace {

constexpr const char* kMemo = "memo";
constexpr const char* kAudio = "audio";

// Turns scopes on, then runs sync once; that run's failure is the engine's to record (the
// refresh shows it as the last error), so it is ignored here. A failed enable runs nothing more.
SyncPrivacyModel::Operation enableThenSync(std::vector<std::string> scopes, bool includeExisting) {
    return
        [scopes = std::move(scopes), includeExisting](DovraAccount& account, std::stop_token stop) {
            account.sync()->enable(scopes, includeExisting, stop);
            ignoringFailure("sync page: the run after turning on",
                            [&] { account.sync()->syncNow(stop); });
        };
}

// Groups digits by the numeric locale, so 12345 becomes "12,345" in US English. If ICU cannot make
// a format, the plain digits "12345" are returned.
std::string groupedInteger(std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(formatLocale(std::nullopt, "LC_NUMERIC"), status));
    if (U_FAILURE(status) || !format) return std::to_string(value);
    format->setGroupingUsed(true);
    format->setMaximumFractionDigits(0);
    icu::UnicodeString out;
    format->format(static_cast<int64_t>(value), out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

}  // namespace

// The model must be owned by a shared_ptr: refreshAfter() calls weak_from_this(), and without such
// an owner that pointer is empty and no read would reach the model.
std::shared_ptr<SyncPrivacyModel> SyncPrivacyModel::create(std::shared_ptr<DovraAccount> account,
                                                           std::shared_ptr<MainQueue> queue,
                                                           std::shared_ptr<ThreadPool> pool) {
    return std::shared_ptr<SyncPrivacyModel>(
        new SyncPrivacyModel(std::move(account), std::move(queue), std::move(pool)));
}

SyncPrivacyModel::SyncPrivacyModel(std::shared_ptr<DovraAccount> account,
                                   std::shared_ptr<MainQueue> queue,
                                   std::shared_ptr<ThreadPool> pool)
    : account_(std::move(account)), queue_(std::move(queue)), pool_(std::move(pool)) {}

Subscription SyncPrivacyModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

// --- what the switches show --------------------------------------------------------------------

bool SyncPrivacyModel::deviceOn() const { return !paused_ && !scopes_.empty(); }

// A single missing settings scope is enough for the switch to show off.
bool SyncPrivacyModel::settingsOn() const {
    const std::vector<std::string> settings = syncSettingsScopes();
    return std::all_of(settings.begin(), settings.end(),
                       [&](const std::string& scope) { return scopes_.count(scope) > 0; });
}

bool SyncPrivacyModel::textOn() const { return scopes_.count(kMemo) > 0; }

bool SyncPrivacyModel::audioOn() const { return scopes_.count(kAudio) > 0; }

// --- reading -----------------------------------------------------------------------------------

SpawnedTask<void> SyncPrivacyModel::refresh() { return refreshAfter({}); }

// Starts a read with `write` run just before it in the same pool job, so the read sees what was
// written. The number lets the later call win: two calls get 1 and 2, and if the first ends after
// the second was asked for, it finds readsAsked_ at 2 and is not shown. Its write still takes
// place.
SpawnedTask<void> SyncPrivacyModel::refreshAfter(std::function<void(DovraAccount&)> write) {
    reading_ = true;
    noteChange();
    return spawnMain(
        *queue_, refreshFlow(weak_from_this(), account_, pool_, ++readsAsked_, std::move(write)));
}

// Holds the account and the pool by shared_ptr but the model only weakly, so the model may go away
// during the read; the flow then ends without showing anything.
Task<void> SyncPrivacyModel::refreshFlow(std::weak_ptr<SyncPrivacyModel> weak,
                                         std::shared_ptr<DovraAccount> account,
                                         std::shared_ptr<ThreadPool> pool, std::uint64_t asked,
                                         std::function<void(DovraAccount&)> write) {
    // Decrypting the sealed state takes a while over a full outbox: the pool reads it.
    auto read = [account, write = std::move(write)](std::stop_token) {
        // If the write throws, nothing is read and the exception takes the same path as a failed
        // read.
        if (write) write(*account);
        Reading found;
        // One read of the sealed state gives all four sync values, consistent with each other.
        found.state = account->syncStore()->state();
        found.retention = account->audioRetentionDays();
        found.textRetention = account->textRetentionDays();
        found.autoRecovery = account->autoRecoveryEnabled();
        return found;
    };
    std::exception_ptr failure;
    Reading found;
    try {
        found = co_await background(*pool, std::move(read));
    } catch (...) {
        log::warn("sync page: the state could not be read: {}", log::currentFailure());
        failure = std::current_exception();
    }
    std::shared_ptr<SyncPrivacyModel> self = weak.lock();
    // Only the latest read asked for is shown; an earlier one ending later would show less.
    if (!self || asked != self->readsAsked_) co_return;
    // A superseded read does not get this far, so reading_ stays set until the newest one ends.
    self->reading_ = false;
    if (failure) {
        // The values of the last successful read stay in place beside the message.
        self->message_ = userMessage(failure);
    } else {
        self->show(found);
    }
    self->noteChange();
}

void SyncPrivacyModel::show(const Reading& found) {
    scopes_ = std::set<std::string>(found.state.scopes.begin(), found.state.scopes.end());
    paused_ = found.state.paused;
    retention_ = found.retention;
    textRetention_ = found.textRetention;
    autoRecovery_ = found.autoRecovery;
    pending_ = static_cast<std::int64_t>(found.state.outbox.size());
    lastError_ = found.state.lastError;
    loaded_ = true;
}

// --- sync actions ------------------------------------------------------------------------------

MainTaskHandle SyncPrivacyModel::perform(Operation operation) {
    return spawnMain(*queue_, run(std::move(operation)));
}

// Runs one action from start to end. The state is read again whether the operation worked or not,
// since one that failed halfway may already have changed part of it.
Task<void> SyncPrivacyModel::run(Operation operation) {
    busy_ = true;
    message_.reset();
    noteChange();
    auto work = [account = account_, operation = std::move(operation)](std::stop_token stop) {
        operation(*account, stop);
    };
    std::exception_ptr failure;
    try {
        co_await background(*pool_, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) message_ = userMessage(failure);
    // Awaited before busy_ is cleared, so this read has ended by the time the page stops being
    // busy. If the read fails too, its message replaces the one set above.
    co_await join(refresh());
    busy_ = false;
    noteChange();
}

std::vector<std::string> SyncPrivacyModel::sortedWith(
    const std::vector<std::string>& add, const std::vector<std::string>& remove) const {
    // Starts from a copy of the scopes last read. The result is the full set to store, not a
    // difference: with "audio" and "memo" on, removing "audio" gives just "memo". A name in both
    // lists ends up removed.
    std::set<std::string> result = scopes_;
    for (const std::string& scope : add) result.insert(scope);
    for (const std::string& scope : remove) result.erase(scope);
    // A std::set is already in ascending order.
    return std::vector<std::string>(result.begin(), result.end());
}

// The new set is worked out here, while the action is being built, so the closure does not touch
// the model from the pool thread.
SyncPrivacyModel::Operation SyncPrivacyModel::setSettingsScope(bool on) const {
    const std::vector<std::string> settings = syncSettingsScopes();
    if (on) return enableThenSync(sortedWith(settings, {}), false);
    return [scopes = sortedWith({}, settings)](DovraAccount& account, std::stop_token) {
        account.syncStore()->setScopes(scopes);
        // Keeps the engine from turning the settings scopes back on by itself.
        account.syncStore()->setSettingsOff(true);
    };
}

// Audio does not stay on without text: turning text off drops "audio" too, while
// setAudioScope(true) adds "memo" as well.
SyncPrivacyModel::Operation SyncPrivacyModel::setTextScope(bool on, bool includeExisting) const {
    if (on) return enableThenSync(sortedWith({kMemo}, {}), includeExisting);
    return [scopes = sortedWith({}, {kMemo, kAudio})](DovraAccount& account, std::stop_token) {
        account.syncStore()->setScopes(scopes);
    };
}

SyncPrivacyModel::Operation SyncPrivacyModel::setAudioScope(bool on) const {
    if (on) return enableThenSync(sortedWith({kMemo, kAudio}, {}), false);
    return [scopes = sortedWith({}, {kAudio})](DovraAccount& account, std::stop_token) {
        account.syncStore()->setScopes(scopes);
    };
}

// A failed sync run after resuming does not fail the action, but an exception from the engine's
// setDeviceEnabled() reaches the user as the message.
MainTaskHandle SyncPrivacyModel::setDeviceEnabled(bool on) {
    return perform([on](DovraAccount& account, std::stop_token stop) {
        account.sync()->setDeviceEnabled(on, stop);
        if (!on) return;
        ignoringFailure("sync page: the run after resuming",
                        [&] { account.sync()->syncNow(stop); });
    });
}

MainTaskHandle SyncPrivacyModel::setSettings(bool on) { return perform(setSettingsScope(on)); }

// Turning on only raises the question about existing content and returns an empty handle;
// chooseExisting() starts the work. Turning off starts at once.
MainTaskHandle SyncPrivacyModel::setText(bool on) {
    if (on) {
        askExisting_ = true;
        noteChange();
        return {};
    }
    return perform(setTextScope(false, false));
}

MainTaskHandle SyncPrivacyModel::setAudio(bool on) { return perform(setAudioScope(on)); }

MainTaskHandle SyncPrivacyModel::syncNow() {
    // Not wrapped in ignoringFailure, unlike the runs after turning on or resuming: here the run
    // is the action itself, so its failure becomes the message.
    return perform(
        [](DovraAccount& account, std::stop_token stop) { account.sync()->syncNow(stop); });
}

// Only raises the question; erase() does the work and dismissErase() drops it.
void SyncPrivacyModel::askErase() {
    confirmErase_ = true;
    noteChange();
}

MainTaskHandle SyncPrivacyModel::chooseExisting(bool includeExisting) {
    askExisting_ = false;
    noteChange();
    return perform(setTextScope(true, includeExisting));
}

// Does nothing once the question is answered, so a dialog that closes after chooseExisting()
// causes no extra notice.
void SyncPrivacyModel::dismissExisting() {
    if (!askExisting_) return;
    askExisting_ = false;
    noteChange();
}

MainTaskHandle SyncPrivacyModel::erase() {
    confirmErase_ = false;
    noteChange();
    return perform(
        [](DovraAccount& account, std::stop_token stop) { account.sync()->disable(true, stop); });
}

void SyncPrivacyModel::dismissErase() {
    if (!confirmErase_) return;
    confirmErase_ = false;
    noteChange();
}

// --- retention and recovery --------------------------------------------------------------------

void SyncPrivacyModel::pickAudioRetention(int days) {
    // Shown at once; the read after the write shows what was stored.
    retention_ = days;
    refreshAfter([days](DovraAccount& account) { account.setAudioRetentionDays(days); });
}

// Zero means never, as in retentionLabel(), and is stored at once. Another number waits: picking
// 30 while 0 is stored leaves textRetention_ at 0 and keeps 30 as the pending choice until it is
// applied or cancelled.
void SyncPrivacyModel::pickTextRetention(int days) {
    if (days != 0) {
        // Deleting recordings needs the user's word first; the picker keeps the stored value.
        pendingTextRetention_ = days;
        noteChange();
        return;
    }
    textRetention_ = 0;
    refreshAfter([](DovraAccount& account) { account.setTextRetentionDays(0); });
}

void SyncPrivacyModel::applyPendingTextRetention() {
    // The choice is taken before it is cleared: the dialog's closing must not lose it.
    const std::optional<int> choice = pendingTextRetention_;
    pendingTextRetention_.reset();
    if (choice) textRetention_ = *choice;
    // Without a pending choice this is just another read. The closure carries its own copy, as the
    // member is already cleared.
    refreshAfter([choice](DovraAccount& account) {
        if (choice) account.setTextRetentionDays(*choice);
    });
}

void SyncPrivacyModel::cancelPendingTextRetention() {
    if (!pendingTextRetention_) return;
    pendingTextRetention_.reset();
    noteChange();
}

// Writes on the calling thread, with no read afterwards. If the write throws, autoRecovery_ keeps
// its old value and no change is announced.
void SyncPrivacyModel::setAutoRecovery(bool on) {
    account_->setAutoRecoveryEnabled(on);
    autoRecovery_ = on;
    noteChange();
}

// --- texts -------------------------------------------------------------------------------------

std::string SyncPrivacyModel::retentionLabel(int days) {
    if (days == 0) return l10n::text("retention.never", l10n::kAppTable);
    return l10n::textFormat("retention.days", l10n::kAppTable, {static_cast<long long>(days)});
}

std::string SyncPrivacyModel::pendingText() const {
    return l10n::textFormat("sync.pending", l10n::kAppTable, {groupedInteger(pending_)});
}

std::string SyncPrivacyModel::errorText() const {
    // A paused device shows no error, even if one is still recorded.
    if (paused_ || lastError_.empty()) return {};
    const std::string key = "sync.error." + lastError_;
    // A key without a text comes back as the key itself, which the comparison below relies on.
    std::string text = l10n::text(key, l10n::kAppTable);
    // A code this program has no words for still says that something went wrong, not its key.
    if (text == key) text = l10n::text("err.generic", l10n::kAppTable);
    return text;
}

}  // namespace dovra
