/*
 * Keeps dictionary terms, preferences and memos in step with the service, using an outbox, a
 * revision table and a cursor held in the sync store. Store observers turn local changes into
 * queued ops; a run pushes the outbox, pulls pages from the cursor, pushes what the pull queued
 * and then hands over to the audio pass. Pulled data is written under withSuppression, or the
 * observers would queue it straight back. Runs take the gate, so one at a time changes scopes,
 * epoch and revisions, and check() follows each service call before its answer reaches the store.
 */
#include "sync/SyncEngine.hpp"

#include "foundation/Ascii.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "platform/APIError.hpp"
#include "service/DovraAPI.hpp"
#include "service/JSONObject.hpp"
#include "stores/DictionaryCSV.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/LanguageCatalog.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/JsonInteger.hpp"
#include "sync/SyncItem.hpp"
#include "sync/SyncPayloads.hpp"
#include "sync/SyncScope.hpp"
#include "sync/SyncStopped.hpp"
#include "sync/SyncStore.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace dovra {
namespace {

constexpr const char* consentPath = "v1/sync/consent";
constexpr const char* pushPath = "v1/sync/push";
constexpr const char* pullPath = "v1/sync/pull";

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string stringOr(const Json& object, std::string_view key, std::string fallback = {}) {
    return tolerantField<std::string>(object, key).value_or(std::move(fallback));
}

// An empty text is blank too, since all_of holds for no characters. Whitespace outside ASCII
// counts as text.
bool isBlank(const std::string& text) { return std::ranges::all_of(text, isAsciiWhitespace); }

// A pulled memo's history entry; a blank heard text counts as none.
HistoryEntry syncedEntry(const std::string& id, const std::string& text, const Json& payload) {
    std::optional<std::string> heard = tolerantField<std::string>(payload, "heardText");
    if (heard && isBlank(*heard)) heard.reset();
    // A memo without a readable createdAt is dated to the start of 1970 rather than refused.
    const std::int64_t created = jsonIntegerMember(payload, "createdAt").value_or(0);
    return HistoryEntry(id, text, Date::fromMillisecondsSince1970(created),
                        "synced:" + stringOr(payload, "source"), std::move(heard));
}

// Lets a vector such as localOnly act as a set that keeps its order; adding an id twice changes
// nothing.
void addOnce(std::vector<std::string>& list, const std::string& value) {
    if (!contains(list, value)) list.push_back(value);
}

}  // namespace

SyncEngine::SyncEngine(Stores stores, std::string platformSource, std::function<bool()> isCurrent,
                       ClockFunction clock)
    : stores_(std::move(stores)),
      platformSource_(std::move(platformSource)),
      isCurrent_(std::move(isCurrent)),
      clock_(clock ? std::move(clock) : ClockFunction([] {
          return Date::fromSystem(std::chrono::system_clock::now());
      })) {}

std::shared_ptr<SyncEngine> SyncEngine::make(Stores stores, std::string platformSource,
                                             std::function<bool()> isCurrent, ClockFunction clock) {
    // The observers are installed after construction because weak_from_this() gives an empty
    // pointer until a shared_ptr owns the engine.
    std::shared_ptr<SyncEngine> engine(new SyncEngine(std::move(stores), std::move(platformSource),
                                                      std::move(isCurrent), std::move(clock)));
    engine->installObservers();
    return engine;
}

void SyncEngine::installObservers() {
    // The stores may outlive the engine, so their callbacks hold it weakly: they do not keep it
    // alive, and a change reported after its end is dropped. lock() then keeps it alive for the
    // length of one callback.
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    stores_.dictionary->setOnChange([weak](const std::string& id, bool removed) {
        if (auto engine = weak.lock()) engine->dictionaryChanged(id, removed);
    });
    stores_.history->setOnChange([weak](const std::string& id, bool removed) {
        if (auto engine = weak.lock()) engine->historyChanged(id, removed);
    });
    stores_.preferences->setOnValueChange(
        [weak](const VoicePreferences& previous, const VoicePreferences& current) {
            if (auto engine = weak.lock()) engine->preferencesChanged(previous, current);
        });
    if (stores_.personalization) {
        stores_.personalization->setOnChange([weak](const std::vector<std::string>& keys) {
            if (auto engine = weak.lock()) engine->personalizationChanged(keys);
        });
    }
}

// ---- Small pieces

void SyncEngine::check(const std::stop_token& stop) const {
    // Cancellation is tested first, so a run that is both stopped and outdated ends as cancelled.
    // Call this after a wait and before writing anything of the account.
    checkCancelled(stop);
    if (!isCurrent_()) throw SyncStopped();
}

std::int64_t SyncEngine::maxOps() const {
    std::lock_guard guard(lock_);
    return maxOps_;
}

void SyncEngine::setBeforeMemoWriteHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    beforeMemoWriteHook_ = std::move(hook);
}

// Hands out a copy, so the hook runs without lock_ held and may call back into the engine.
std::function<void()> SyncEngine::beforeMemoWriteHook() const {
    std::lock_guard guard(lock_);
    return beforeMemoWriteHook_;
}

void SyncEngine::setAudio(std::shared_ptr<SyncAudio> audio) {
    std::lock_guard guard(lock_);
    audio_ = std::move(audio);
}

// Copies the pointer under the lock. The caller can then run a whole audio pass on it while
// setAudio puts another in its place.
std::shared_ptr<SyncAudio> SyncEngine::audio() const {
    std::lock_guard guard(lock_);
    return audio_;
}

// Marks the calling thread for the length of `write`; Restore takes the mark away even when
// `write` throws. The mark is a single thread id and not a counter, so calls must not be nested:
// the end of the inner one would end the outer one's suppression too.
void SyncEngine::withSuppression(const std::function<void()>& write) {
    {
        std::lock_guard guard(lock_);
        suppressed_ = std::this_thread::get_id();
    }
    struct Restore {
        SyncEngine& engine;
        ~Restore() {
            std::lock_guard guard(engine.lock_);
            engine.suppressed_.reset();
        }
    } restore{*this};
    // Runs with lock_ released, because the store observers called from here ask
    // isSuppressedHere(), which takes the same lock.
    write();
}

bool SyncEngine::isSuppressedHere() const {
    std::lock_guard guard(lock_);
    // An unset mark equals no thread id. A user's edit on another thread during a suppressed write
    // is therefore still captured.
    return suppressed_ == std::this_thread::get_id();
}

bool SyncEngine::isOn() {
    SyncState state = stores_.store->state();
    return !state.paused && !state.scopes.empty();
}

Json SyncEngine::post(std::string_view path, const Json& body, const std::stop_token& stop) const {
    return stores_.api->postJSON(path, body, requestTimeout, stop);
}

ServerSyncStatus SyncEngine::fetchStatus(std::stop_token stop) {
    Json answer;
    try {
        answer = stores_.api->postJSONObject(ServerSyncStatus::path, Json::object(), requestTimeout,
                                             stop);
    } catch (const APIError& error) {
        // Read as {}, an answer that is no object would drop the other devices' consent.
        if (error.status == 502 && error.code == invalidAnswerCode) {
            throw APIError(502, "sync_unavailable");
        }
        throw;
    }
    ServerSyncStatus status = ServerSyncStatus::parse(answer);
    // Kept for push(), which sizes its batches by the latest limit the service named.
    std::lock_guard guard(lock_);
    maxOps_ = status.maxOps;
    return status;
}

// ---- Runs

void SyncEngine::enable(const std::vector<std::string>& scopes, bool includeExisting,
                        std::stop_token stop) {
    AsyncGate::Pass pass = gate_.acquire(stop);
    runPass(scopes, includeExisting, false, stop);
}

void SyncEngine::setDeviceEnabled(bool enabled, std::stop_token stop) {
    AsyncGate::Pass pass = gate_.acquire(stop);
    // Switching on resumes the scopes kept by the pause, or the present ones when the device was
    // not paused, and falls back to the settings scopes when that list is empty. It passes
    // `resuming`, without which runPass() returns early on a paused store. Switching off changes
    // the local store alone and tells the service nothing.
    if (enabled) {
        SyncState state = stores_.store->state();
        std::vector<std::string> list = state.paused ? state.resumeScopes : state.scopes;
        if (list.empty()) list = syncSettingsScopes();
        runPass(list, false, true, stop);
        return;
    }
    check(stop);
    stores_.store->pause();
}

void SyncEngine::disable(bool deleteRemote, std::stop_token stop) {
    AsyncGate::Pass pass = gate_.acquire(stop);
    // The service is told before the local state changes. If the call throws, sync stays on here
    // and the user can try again.
    post(consentPath, Json{{"enabled", false}, {"deleteRemote", deleteRemote}}, stop);
    check(stop);
    stores_.store->turnOff(deleteRemote, true);
}

void SyncEngine::ensureSettingsScopes(std::stop_token stop) {
    SyncState state = stores_.store->state();
    if (state.paused || state.settingsOff ||
        (contains(state.scopes, "dictionary") && contains(state.scopes, "pref"))) {
        return;
    }
    // The set joins the present scopes with the two settings scopes without repeats: a device with
    // just "memo" asks for "dictionary", "memo" and "pref".
    std::set<std::string> wanted(state.scopes.begin(), state.scopes.end());
    wanted.insert("dictionary");
    wanted.insert("pref");
    AsyncGate::Pass pass = gate_.acquire(stop);
    try {
        runPass(std::vector<std::string>(wanted.begin(), wanted.end()), false, false, stop);
    } catch (const APIError& error) {
        // A 404 is thrown before runPass() adopts anything, so the scopes stay as they were and a
        // later call tries again. Other errors go to the caller.
        if (error.status != 404) throw;
    }
}

// Makes `scopes` the scopes of this device: it reads the status, posts the consent, adopts the
// epoch and seeds the outbox, in that order. The store is not written until the service has
// answered the consent with an epoch, so a failure on the way leaves the stored state as it was.
void SyncEngine::runPass(const std::vector<std::string>& scopes, bool includeExisting,
                         bool resuming, const std::stop_token& stop) {
    check(stop);
    if (stores_.store->isPaused() && !resuming) return;

    ServerSyncStatus status = fetchStatus(stop);
    check(stop);

    // The consent covers the whole account while the store adopts `scopes` alone. With "memo"
    // wanted here and "dictionary" and "pref" consented elsewhere, all three are posted; posting
    // "memo" alone would drop the others' consent.
    std::set<std::string> union_(scopes.begin(), scopes.end());
    union_.insert(status.consentScopes.begin(), status.consentScopes.end());
    Json answer = post(consentPath,
                       Json{{"enabled", true},
                            {"version", 1},
                            {"scopes", std::vector<std::string>(union_.begin(), union_.end())}},
                       stop);
    check(stop);
    {
        std::lock_guard guard(lock_);
        // The consent answer may bring a newer limit than the status did. Without one the earlier
        // value stays, and either is raised to at least 1.
        if (const Json* limits = findMember(answer, "limits")) {
            if (auto value = jsonIntegerMember(*limits, "maxOps")) maxOps_ = *value;
        }
        maxOps_ = std::max<std::int64_t>(maxOps_, 1);
    }
    std::optional<std::int64_t> epoch = jsonIntegerMember(answer, "epoch");
    if (!epoch) throw APIError(502, "sync_unavailable");

    // Must be read before adoptEpoch() takes the new scopes, since the difference tells seed()
    // what to upload for the first time. Going from "pref" to "memo" and "pref" makes "memo" the
    // added one.
    const std::vector<std::string> oldScopes = stores_.store->scopes();
    stores_.store->adoptEpoch(scopes, *epoch);
    if (resuming) {
        // Just a resume decides this flag. It is set when the resumed list lacks "dictionary" or
        // "pref", and it then keeps ensureSettingsScopes() from switching them on again.
        stores_.store->setSettingsOff(
            !(contains(scopes, "dictionary") && contains(scopes, "pref")));
    }
    std::vector<std::string> added;
    for (const std::string& scope : scopes) {
        if (!contains(oldScopes, scope)) added.push_back(scope);
    }
    seed(scopes, added, includeExisting);
}

// Queues what this device already holds for its scopes. Terms go when their scope is new or
// `includeExisting` asks for them, preferences when their scope is new, and memos when
// `includeExisting` asks. Terms and preferences with a known revision are left out; memos are
// queued whatever their revision.
void SyncEngine::seed(const std::vector<std::string>& scopes, const std::vector<std::string>& added,
                      bool includeExisting) {
    SyncStore& store = *stores_.store;
    // Revisions change only inside gated runs, and this is one.
    const SyncState known = store.state();
    if (contains(added, "dictionary") || (includeExisting && contains(scopes, "dictionary"))) {
        std::vector<std::pair<std::string, Json>> terms;
        for (const DictionaryTerm& term : stores_.dictionary->terms()) {
            // A revision above 0 means that the service already holds this term, and later edits
            // reach the outbox through the observer.
            if (known.rev("dictionary", term.id) > 0) continue;
            terms.emplace_back(term.id, SyncPayloads::dictionary(term));
        }
        store.enqueueAll("dictionary", terms);
    }
    if (contains(added, "pref")) {
        const VoicePreferences preferences = stores_.preferences->load();
        for (std::string_view key : SyncPref::voiceKeys) {
            if (known.rev("pref", key) > 0) continue;
            enqueueVoiceKey(key, preferences);
        }
        std::vector<std::string> personal;
        for (std::string_view key : SyncPref::personalKeys) {
            if (known.rev("pref", key) <= 0) personal.emplace_back(key);
        }
        // Goes through the observer's own path, which does nothing when there is no
        // personalization store.
        personalizationChanged(personal);
    }
    replayOffline(scopes);
    if (includeExisting && contains(scopes, "memo")) {
        std::vector<std::pair<std::string, Json>> memos;
        for (const HistoryEntry& entry : stores_.history->entries()) {
            memos.emplace_back(entry.id, SyncPayloads::memo(entry, platformSource_));
        }
        store.enqueueAll("memo", memos);
    }
}

void SyncEngine::syncNow(std::stop_token stop) {
    AsyncGate::Pass pass = gate_.acquire(stop);
    SyncState state = stores_.store->state();
    if (state.paused) return;
    if (!state.scopes.empty()) {
        try {
            // The first push settles local changes, because a pull passes over items that still
            // have one queued. The second sends what the first two steps queued, such as merged
            // terms and conflict copies.
            push(stop);
            pull(stop);
            push(stop);
            stores_.store->setLastError("");
        } catch (const APIError& error) {
            // A handled error lets the run go on to the audio pass. An unhandled one, like a stop
            // or a lost account, leaves here and skips it.
            if (!handleServerError(error.status, error.code)) throw;
        }
    }
    // Runs even with no scope on, since audio deletions may still be pending. It stands outside
    // the try block, so its errors are not taken for errors of the text sync.
    if (std::shared_ptr<SyncAudio> audio = this->audio()) audio->sync(*this, stop);
}

// Answers true when the error is settled by the state it leaves behind: a changed epoch or a
// missing consent turns sync off on this device, while a 404 leaves it on and records the error.
// The codes are tested before the status, so a 404 carrying one of them still turns sync off.
bool SyncEngine::handleServerError(std::int64_t status, const std::string& code) {
    SyncStore& store = *stores_.store;
    if (code == "sync_epoch_changed") {
        store.turnOff(true, true);
        store.setLastError("sync_erased_elsewhere");
        return true;
    }
    if (code == "sync_consent_required") {
        store.turnOff(false, true);
        store.setLastError("sync_revoked_elsewhere");
        return true;
    }
    if (status == 404) {
        store.setLastError("sync_unavailable");
        return true;
    }
    return false;
}

void SyncEngine::push(const std::stop_token& stop) {
    SyncStore& store = *stores_.store;
    const std::string deviceID = store.deviceID();
    // Each round takes a new batch, because results shrink the outbox and local edits may add to
    // it meanwhile. What is left after maxPushRequests rounds waits for the next push.
    for (int requests = 0; requests < maxPushRequests; ++requests) {
        check(stop);
        std::int64_t epoch = 0;
        // The epoch comes out of the same call as the ops, so the request does not pair ops with
        // an epoch read at another moment.
        const std::vector<SyncOp> batch =
            store.takeBatch(static_cast<std::size_t>(maxOps()), &epoch);
        if (batch.empty()) return;

        Json ops = Json::array();
        for (const SyncOp& op : batch) ops.push_back(op.wireObject());
        Json answer =
            post(pushPath, Json{{"deviceId", deviceID}, {"epoch", epoch}, {"ops", std::move(ops)}},
                 stop);
        check(stop);

        // Keyed by op id, so the service may answer in any order. The pointers lead into `answer`,
        // which has to live until the results are applied.
        std::unordered_map<std::string, const Json*> results;
        if (const Json* list = findMember(answer, "results"); list && list->is_array()) {
            for (const Json& result : *list) {
                std::optional<std::string> opID = tolerantField<std::string>(result, "opId");
                if (opID) results.emplace(*opID, &result);  // the first answer of an op counts
            }
        }
        // The ops answered before a result that ends the push; the later ones stay as they are.
        std::vector<std::pair<const SyncOp*, const Json*>> answered;
        // An epoch or consent error ends the push, but the results before it are stored first. If
        // A is applied, B answers "sync_epoch_changed" and C is applied, A is acknowledged, B and
        // C are left as they are, and the throw reaches handleServerError() through syncNow().
        std::optional<APIError> ending;
        for (const SyncOp& op : batch) {
            auto found = results.find(op.opID);
            // An op without a result is passed over and stays queued.
            if (found == results.end()) continue;
            const std::string error = stringOr(*found->second, "error");
            if (error == "sync_epoch_changed") {
                ending = APIError(409, error);
                break;
            }
            if (error == "sync_consent_required") {
                ending = APIError(403, error);
                break;
            }
            answered.emplace_back(&op, found->second);
        }
        bool moved = applyPushResults(answered);
        if (ending) throw *ending;
        // Progress is an outbox that changed: an answer the engine cannot act on (no result,
        // "sync_busy", an unknown status) must not send the same batch again and again.
        if (!moved) {
            // applyPushResults() reports plain outcomes alone, so a settled conflict shows here
            // instead: its op is gone from the outbox. One op of the batch gone is progress
            // enough.
            const SyncState after = store.state();
            moved = std::any_of(batch.begin(), batch.end(), [&](const SyncOp& op) {
                return std::none_of(after.outbox.begin(), after.outbox.end(),
                                    [&](const SyncOp& queued) { return queued.opID == op.opID; });
            });
        }
        // handleServerError() does not settle this code, so it ends the run and reaches the caller
        // of syncNow().
        if (!moved) throw APIError(0, "sync_busy");
    }
}

bool SyncEngine::applyPushResults(
    const std::vector<std::pair<const SyncOp*, const Json*>>& answered) {
    // The plain outcomes of one answer go into the state in one write. Their ops are of items
    // no other op of the batch touches, so settling the conflicts after them changes nothing.
    std::vector<std::pair<const SyncOp*, const Json*>> plain;
    std::vector<std::pair<const SyncOp*, const Json*>> others;
    for (const auto& [op, result] : answered) {
        const std::string status = stringOr(*result, "status");
        const bool hasRev = jsonIntegerMember(*result, "rev").has_value();
        // These outcomes need nothing but an outbox or revision change. A "deleted" with a
        // revision is left out because the local item has to follow, and "sync_busy" because its
        // op must stay queued.
        const bool simple = status == "applied" || status == "duplicate" ||
                            (status == "rejected" && stringOr(*result, "error") != "sync_busy") ||
                            (status == "deleted" && !hasRev);
        (simple ? plain : others).emplace_back(op, result);
    }
    if (!plain.empty()) {
        stores_.store->update([&](SyncState& state) {
            for (const auto& pushed : plain) {
                // Named, not bound: the lambda below captures it, which clang 14 refuses for
                // bindings.
                const auto& op = pushed.first;
                const auto& result = pushed.second;
                const std::string status = stringOr(*result, "status");
                if (status == "applied" || status == "duplicate") {
                    state.acknowledge(*op, jsonIntegerMember(*result, "rev"));
                } else {
                    // A rejected op, or one for an item deleted without a revision, leaves the
                    // outbox and is not sent again. The local item itself is not touched.
                    std::erase_if(state.outbox,
                                  [&](const SyncOp& queued) { return queued.opID == op->opID; });
                }
            }
        });
    }
    for (const auto& [op, result] : others) applyPushResult(*result, *op);
    return !plain.empty();
}

// Asks for pages from the stored cursor on. The cursor is saved after a page has been applied, so
// a page that fails halfway is asked for again, and the revision test then skips the items already
// stored. Paging ends when the service reports no more, when the cursor stands still or at
// maxPullPages.
void SyncEngine::pull(const std::stop_token& stop) {
    SyncStore& store = *stores_.store;
    for (int pages = 0;;) {
        check(stop);
        const SyncState state = store.state();
        Json answer = post(pullPath, Json{{"epoch", state.epoch}, {"since", state.cursor}}, stop);
        check(stop);
        if (const Json* items = findMember(answer, "items"); items && items->is_array()) {
            applyPage(*items);
        }
        std::optional<std::int64_t> cursor = jsonIntegerMember(answer, "cursor");
        // A page without a cursor is an error, since nothing would tell where the next pull
        // starts. Its items have been applied by then and are recognised by their revisions when
        // they come again.
        if (!cursor) throw APIError(502, "sync_invalid_answer");
        // The larger value wins, so an answer cannot move the cursor back: with 50 stored, an
        // answer of 40 leaves 50, and the test below ends the pull.
        store.update(
            [&](SyncState& current) { current.cursor = std::max(current.cursor, *cursor); });

        const Json* hasMore = findMember(answer, "hasMore");
        if (!hasMore || !hasMore->is_boolean() || !hasMore->get<bool>()) return;
        // A page that did not move the cursor would only be asked for again.
        if (*cursor <= state.cursor) return;
        if (++pages >= maxPullPages) return;
    }
}

void SyncEngine::applyPage(const Json& items) {
    SyncStore& store = *stores_.store;
    // The plain memo upserts of a page go into the history in one write and into the state in
    // one more; every other item is applied on its own, in page order, over a fresh read.
    std::optional<SyncState> view;
    // `entries`, `revs` and `pulled` describe the same memos and are filled, filtered and cleared
    // together. An id dropped from one must be dropped from the others.
    std::vector<HistoryEntry> entries;
    std::vector<std::pair<std::string, std::int64_t>> revs;
    std::map<std::string, std::int64_t> pulled;
    // The history's change stamp read before the view's outbox: an entry changed after it is
    // the user's edit, which meets its item as a conflict when pushed.
    std::uint64_t readStamp = 0;
    auto flush = [&] {
        if (entries.empty()) return;
        // A local edit made since the page was read waits in the outbox and meets its item as
        // a conflict, as it would have had it come first.
        const SyncState now = store.state();
        std::set<std::string> edited;
        for (const SyncOp& op : now.outbox) {
            if (op.collection == "memo") edited.insert(op.itemID);
        }
        if (!edited.empty()) {
            std::erase_if(entries, [&](const HistoryEntry& e) { return edited.count(e.id) != 0; });
            std::erase_if(revs, [&](const auto& rev) { return edited.count(rev.first) != 0; });
            std::erase_if(pulled, [&](const auto& memo) { return edited.count(memo.first) != 0; });
            if (entries.empty()) return;
        }
        if (const std::function<void()> hook = beforeMemoWriteHook()) hook();
        // Checked again inside the history's own lock: an edit made after the stamp was read,
        // or made before it but queued only after the outbox reads, is not overwritten either.
        std::vector<std::string> skipped;
        withSuppression(
            [&] { skipped = stores_.history->upsertAllUnchangedSince(entries, readStamp); });
        // A skipped memo also loses its revision and its mark as pulled, which would otherwise
        // claim that the service's text is stored here.
        if (!skipped.empty()) {
            const std::set<std::string> left(skipped.begin(), skipped.end());
            std::erase_if(revs, [&](const auto& rev) { return left.count(rev.first) != 0; });
            std::erase_if(pulled, [&](const auto& memo) { return left.count(memo.first) != 0; });
        }
        // Follows the history write on purpose. A revision recorded for an entry that was not
        // stored would make the next pull skip that memo.
        store.update([&](SyncState& current) {
            for (const auto& [id, rev] : revs) current.revs[SyncState::key("memo", id)] = rev;
            for (const auto& [id, created] : pulled) current.pulledMemos[id] = created;
        });
        entries.clear();
        revs.clear();
        pulled.clear();
    };
    try {
        for (const Json& element : items) {
            std::optional<SyncItem> item = SyncItem::parse(element);
            if (!item) continue;
            if (!view) {
                // The stamp has to be read before the state. The other way round, an edit falling
                // between the two reads would be missing from `view` and yet count as older than
                // the stamp.
                readStamp = stores_.history->changeStamp();
                view = store.state();
            }
            if (!view->hasScope(item->collection)) continue;
            const bool pending =
                std::any_of(view->outbox.begin(), view->outbox.end(), [&](const SyncOp& op) {
                    return op.collection == item->collection && op.itemID == item->id;
                });
            // The local change meets the item as a conflict when it is pushed.
            if (!item->deleted && pending) continue;
            const std::int64_t known = view->rev(item->collection, item->id);
            // Takes an item newer than the known revision, or any item when none is known. With 5
            // known, revision 6 is applied and 5 is skipped.
            if (!(known < item->rev || known <= 0)) continue;

            if (std::optional<HistoryEntry> entry = plainMemo(*item, *view)) {
                // Noted in the view at once, because the store learns of it in flush(). An equal
                // or older copy of the memo later in the page is then skipped.
                view->revs[SyncState::key("memo", item->id)] = item->rev;
                revs.emplace_back(item->id, item->rev);
                pulled[item->id] =
                    jsonIntegerMember(item->payloadObject(), "createdAt").value_or(0);
                entries.push_back(std::move(*entry));
                continue;
            }
            // The gathered memos go in first, which keeps the page order. `view` is dropped
            // afterwards because applyPulled() changes the state it was read from.
            flush();
            applyPulled(*item);
            view.reset();
        }
    } catch (...) {
        // What was applied before the failure keeps its bookkeeping; the page comes again.
        std::exception_ptr failure = std::current_exception();
        // Run through ignoringFailure, so that a second failure here does not take the place of
        // the one being reported.
        ignoringFailure("sync: storing pulled memos", [&] { flush(); });
        std::rethrow_exception(failure);
    }
    flush();
}

// Gives an entry when storing it in the history is all the memo needs. Deletions, tombstoned or
// local-only ids, empty texts and memos that belong to a recording give nothing and go through
// applyMemo() instead.
std::optional<HistoryEntry> SyncEngine::plainMemo(const SyncItem& item, const SyncState& view) {
    if (item.collection != "memo" || item.deleted) return std::nullopt;
    if (view.textTombstones.count(item.id) != 0 || contains(view.localOnly, item.id)) {
        return std::nullopt;
    }
    const Json payload = item.payloadObject();
    const std::string text = stringOr(payload, "text");
    if (text.empty()) return std::nullopt;
    if (stores_.recordings && stores_.recordings->load(item.id)) return std::nullopt;
    return syncedEntry(item.id, text, payload);
}

// ---- Push results

void SyncEngine::applyPushResult(const Json& result, const SyncOp& op) {
    SyncStore& store = *stores_.store;
    const std::string status = stringOr(result, "status");
    const std::optional<std::int64_t> rev = jsonIntegerMember(result, "rev");
    if (status == "applied" || status == "duplicate") {
        store.acknowledge(op, rev);
    } else if (status == "conflict") {
        const Json* item = findMember(result, "item");
        // A conflict without a readable item leaves its op queued. If nothing else in the batch
        // moved, push() then ends with "sync_busy" instead of sending it again.
        if (!item) return;
        if (std::optional<SyncItem> parsed = SyncItem::parse(*item)) resolveConflict(op, *parsed);
    } else if (status == "deleted") {
        store.removeOp(op.opID);
        if (rev) applyServerDeletion(op, *rev);
    } else if (status == "rejected") {
        if (stringOr(result, "error") != "sync_busy") store.removeOp(op.opID);
    }
}

// Settles an item that the service holds as deleted, whether told by a "deleted" answer or by a
// conflict. All queued ops of the item go, since a later one would edit something that is gone. A
// term is removed here as well. A memo edited here keeps its text and becomes local-only; if the
// local op was itself a deletion, there is no text to keep.
void SyncEngine::applyServerDeletion(const SyncOp& op, std::int64_t rev) {
    SyncStore& store = *stores_.store;
    store.removeOps(op.collection, op.itemID);
    store.recordRev(op.collection, op.itemID, rev);
    if (op.collection == "dictionary") {
        ignoringFailure("sync: removing a term deleted on the service",
                        [&] { withSuppression([&] { stores_.dictionary->remove(op.itemID); }); });
    } else if (op.collection == "memo" && !op.deleted) {
        store.update([&](SyncState& state) { addOnce(state.localOnly, op.itemID); });
    }
}

// ---- Pulled items

void SyncEngine::applyPulled(const SyncItem& item) {
    SyncStore& store = *stores_.store;
    // Reads the state again and repeats the tests of applyPage(), because a local change may have
    // been queued since the page's view was read.
    const SyncState state = store.state();
    const bool pending = std::any_of(
        state.outbox.begin(), state.outbox.end(),
        [&](const SyncOp& op) { return op.collection == item.collection && op.itemID == item.id; });
    // The local change meets the item as a conflict when it is pushed.
    if (!item.deleted && pending) return;
    const std::int64_t known = state.rev(item.collection, item.id);
    if (!(known < item.rev || known <= 0)) return;

    if (item.collection == "dictionary") {
        applyTerm(item);
    } else if (item.collection == "memo") {
        applyMemo(item);
    } else if (item.collection == "pref") {
        applyPref(item);
    } else {
        // Leaves before the revision is recorded, so an item of an unknown collection does not
        // count as applied.
        return;
    }
    // Also reached when the item was unusable or the local text was kept, so the same revision is
    // not tried again with the next page.
    store.recordRev(item.collection, item.id, item.rev);
}

void SyncEngine::applyTerm(const SyncItem& item) {
    if (item.deleted) {
        withSuppression([&] {
            // A pulled deletion wins over a queued edit of the same term, whose ops would
            // otherwise go on to the service.
            stores_.store->removeOps("dictionary", item.id);
            ignoringFailure("sync: removing a pulled term",
                            [&] { stores_.dictionary->remove(item.id); });
        });
        return;
    }
    const Json payload = item.payloadObject();
    std::optional<std::string> term = tolerantField<std::string>(payload, "term");
    if (!term) return;
    const std::string aliases = stringOr(payload, "aliases");
    std::optional<DictionaryStore::RemoteMerge> merge;
    withSuppression([&] { merge = stores_.dictionary->mergeRemote(item.id, *term, aliases); });
    if (!merge) return;
    // Must come before settleMerge(), which reads the revisions. When the pulled id is the one
    // dropped, this revision marks it as known to the service, and so its deletion is queued.
    stores_.store->recordRev("dictionary", item.id, item.rev);
    settleMerge(merge->keptID, merge->droppedID, merge->keptChanged);
}

// Follows up a merge that left one term in place of two. The dropped id is deleted on the service
// if it may exist there: it has a revision, or an op for it was attempted and its answer may have
// been lost. Otherwise its queued ops are withdrawn, so a term that was not sent leaves no trace.
void SyncEngine::settleMerge(const std::string& keptID, const std::string& droppedID,
                             bool keptChanged) {
    SyncStore& store = *stores_.store;
    const SyncState state = store.state();
    const bool known =
        state.rev("dictionary", droppedID) > 0 ||
        std::any_of(state.outbox.begin(), state.outbox.end(), [&](const SyncOp& op) {
            return op.collection == "dictionary" && op.itemID == droppedID && op.attempted;
        });
    if (known) {
        store.enqueue("dictionary", droppedID, true, std::nullopt);
    } else {
        store.removeOps("dictionary", droppedID);
    }
    // Queued by hand, because the merge ran under suppression and the observer passed it over.
    if (keptChanged) enqueueTerm(keptID);
}

void SyncEngine::applyPref(const SyncItem& item) {
    const Json payload = item.payloadObject();
    const Json* value = findMember(payload, "value");
    if (!value) return;
    if (SyncPref::isPersonalKey(item.id)) {
        if (!stores_.personalization) return;
        ignoringFailure("sync: applying a personal value", [&] {
            withSuppression([&] {
                stores_.personalization->applySynced(item.id, *value, item.clientUpdatedAt);
            });
        });
    } else if (SyncPref::isVoiceKey(item.id)) {
        ignoringFailure("sync: applying a voice preference",
                        [&] { withSuppression([&] { applyVoicePref(item, *value); }); });
    }
}

// Changes one field of the stored preferences and saves them all. A strength of 9 is held at 5,
// while a value of the wrong type, an unknown style or a language list that is empty after
// normalizing leaves its field as it was.
void SyncEngine::applyVoicePref(const SyncItem& item, const Json& value) {
    VoicePreferences preferences = stores_.preferences->load();
    if (item.id == "polish_strength") {
        if (std::optional<std::int64_t> number = jsonInteger(value)) {
            preferences.strength = std::clamp<std::int64_t>(*number, 1, 5);
        }
    } else if (item.id == "style_mode") {
        if (value.is_string() && contains(VoicePreferences::styles(), value.get<std::string>())) {
            preferences.style = value.get<std::string>();
        }
    } else if (item.id == "speech_languages") {
        if (value.is_array() &&
            std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
            std::vector<std::string> codes =
                LanguageCatalog::normalize(value.get<std::vector<std::string>>());
            if (!codes.empty()) preferences.languages = std::move(codes);
        }
    } else if (item.id == "translation_target") {
        if (value.is_string()) preferences.translationTarget = value.get<std::string>();
    }
    stores_.preferences->save(preferences);
}

void SyncEngine::applyMemo(const SyncItem& item) {
    SyncStore& store = *stores_.store;
    const SyncState state = store.state();
    // A tombstoned memo takes no text from the service, and its queued ops are withdrawn too.
    if (state.textTombstones.count(item.id) != 0) {
        store.removeOps("memo", item.id);
        return;
    }
    if (item.deleted) {
        const bool localEdit =
            std::any_of(state.outbox.begin(), state.outbox.end(), [&](const SyncOp& op) {
                return op.collection == "memo" && op.itemID == item.id && !op.deleted;
            });
        // The memo was deleted elsewhere while an edit of it was still queued here. The edit is
        // not thrown away: the text stays on this device as local-only, and its ops go, so that it
        // is not sent again.
        if (localEdit) {
            store.update([&](SyncState& current) { addOnce(current.localOnly, item.id); });
            store.removeOps("memo", item.id);
            return;
        }
        withSuppression([&] { deleteMemo(item.id); });
        store.removeOps("memo", item.id);
        return;
    }
    if (contains(state.localOnly, item.id)) return;
    const Json payload = item.payloadObject();
    const std::string text = stringOr(payload, "text");
    if (text.empty()) return;
    const std::int64_t created = jsonIntegerMember(payload, "createdAt").value_or(0);
    const std::optional<std::string> heard = tolerantField<std::string>(payload, "heardText");

    bool toRecording = false;
    withSuppression([&] {
        // A memo that belongs to a recording updates that recording's texts and gets no history
        // entry, which would show the same text twice. An empty heard text does not erase the one
        // already there.
        if (stores_.recordings && stores_.recordings->load(item.id)) {
            toRecording = true;
            stores_.recordings->update(item.id, [&](Recording& recording) {
                recording.transcript = text;
                if (heard && !heard->empty()) recording.original = *heard;
            });
            return;
        }
        stores_.history->upsert(syncedEntry(item.id, text, payload));
    });
    if (toRecording) return;
    store.update([&](SyncState& current) { current.pulledMemos[item.id] = created; });
}

// The recording itself stays with its parts; its texts and minutes are cleared. The syncDeleted
// mark keeps recordingChanged() from sending it again.
void SyncEngine::deleteMemo(const std::string& id) {
    stores_.history->remove(id);
    if (stores_.recordings && stores_.recordings->load(id)) {
        stores_.recordings->update(id, [](Recording& recording) {
            recording.syncDeleted = true;
            recording.original.clear();
            recording.transcript.clear();
            recording.minutes.reset();
        });
    }
}

// ---- Conflicts

void SyncEngine::resolveConflict(const SyncOp& op, const SyncItem& item) {
    SyncStore& store = *stores_.store;
    if (item.deleted) {
        applyServerDeletion(op, item.rev);
        return;
    }
    if (op.collection == "dictionary") {
        const std::optional<DictionaryTerm> local = stores_.dictionary->termByID(op.itemID);
        store.removeOps("dictionary", item.id);
        const Json payload = item.payloadObject();
        // The service's wording of the term wins over the local one, while the aliases of both
        // sides are joined, so an alias added on either device survives.
        const std::string term = tolerantField<std::string>(payload, "term")
                                     .value_or(local ? local->term : std::string());
        const std::string serverAliases = stringOr(payload, "aliases");
        const std::string merged =
            DictionaryCSV::mergeAliases(serverAliases, local ? local->aliases : std::string());
        std::optional<DictionaryStore::RemoteMerge> outcome;
        withSuppression([&] { outcome = stores_.dictionary->mergeRemote(item.id, term, merged); });
        store.recordRev("dictionary", item.id, item.rev);
        if (outcome) {
            settleMerge(outcome->keptID, outcome->droppedID, outcome->keptChanged);
            return;
        }
        // Sent back just when the local side added an alias. Otherwise the service already holds
        // this very value.
        if (merged != serverAliases) {
            store.enqueue("dictionary", item.id, false, Json{{"term", term}, {"aliases", merged}});
        }
        return;
    }
    if (op.collection == "memo") {
        resolveMemoConflict(op, item);
        return;
    }
    // Removes the answered op alone. A change of the same preference made while the push was under
    // way is a newer op and has to survive.
    store.removeOp(op.opID);
    store.recordRev("pref", op.itemID, item.rev);
    if (store.hasPendingOp("pref", item.id)) {
        // The newer local change goes next, on top of the service's revision.
        store.update([&](SyncState& state) {
            // Left on its old base revision, the later op would meet the same conflict again.
            for (SyncOp& later : state.outbox) {
                if (later.collection == "pref" && later.itemID == item.id) later.baseRev = item.rev;
            }
        });
        return;
    }
    // With no newer local change waiting, the service's value replaces the local one.
    applyPref(item);
}

// The service's text takes over the memo's id, and a local text that differs is first stored as a
// new history entry, so neither is lost. If that copy cannot be stored, keepLocal() leaves the
// local text in place and cuts the memo off from the service's versions.
void SyncEngine::resolveMemoConflict(const SyncOp& op, const SyncItem& item) {
    SyncStore& store = *stores_.store;
    const Json payload = item.payloadObject();
    const std::optional<std::string> serverText = tolerantField<std::string>(payload, "text");
    auto adopt = [&] {
        applyMemo(item);
        // Queued edits of the memo go as well: they were made to the text that has just been
        // replaced.
        store.removeOps("memo", item.id);
        store.recordRev("memo", item.id, item.rev);
    };

    if (std::optional<HistoryEntry> local = stores_.history->entry(op.itemID)) {
        if (serverText && local->text == *serverText) return adopt();
        // The copy has to come before adopt(), which overwrites the entry that this text comes
        // from.
        if (!addConflictCopy(local->text, local->source, local->createdAt, local->heardText)) {
            return keepLocal("memo", item.id, item.rev);
        }
        return adopt();
    }

    const SyncState state = store.state();
    std::optional<Recording> recording;
    if (stores_.recordings) recording = stores_.recordings->load(op.itemID);
    // Without a live recording there is no local text to save, and for a tombstoned or local-only
    // memo applyMemo() writes nothing. In these cases adopt() mostly settles the queue and the
    // revision.
    if (!recording || recording->syncDeleted || state.textTombstones.count(item.id) != 0 ||
        contains(state.localOnly, item.id)) {
        return adopt();
    }
    const std::string localText =
        recording->transcript.empty() ? recording->partText() : recording->transcript;
    // Nothing can be lost here: the local text is empty or the same, or the service's text is
    // missing or empty, which applyMemo() does not write.
    if (localText.empty() || !serverText || serverText->empty() || localText == *serverText) {
        return adopt();
    }
    std::optional<std::string> heard;
    if (!recording->original.empty()) heard = recording->original;
    // A copy made from a recording gets this device's source and the present time, while one made
    // from a history entry keeps the entry's own.
    if (!addConflictCopy(localText, platformSource_, clock_(), heard)) {
        return keepLocal("memo", item.id, item.rev);
    }
    adopt();
}

bool SyncEngine::addConflictCopy(const std::string& text, const std::string& source, Date createdAt,
                                 const std::optional<std::string>& heardText) {
    // Not silenced: the history reports the copy after its lock, and it travels as a new memo.
    const HistoryEntry copy = stores_.history->add(text, source, createdAt, heardText);
    // Looked up again because the entry that add() returns does not tell whether the history kept
    // it. The callers overwrite the local text when this answers true.
    return stores_.history->entry(copy.id).has_value();
}

// Ends a conflict in favour of this device. The recorded revision keeps the next pull from
// offering the same version, and the local-only mark keeps later ones from overwriting the text.
void SyncEngine::keepLocal(const std::string& collection, const std::string& id, std::int64_t rev) {
    SyncStore& store = *stores_.store;
    store.removeOps(collection, id);
    store.recordRev(collection, id, rev);
    store.update([&](SyncState& state) { addOnce(state.localOnly, id); });
}

// ---- Change capture

void SyncEngine::enqueueTerm(const std::string& id) {
    // Read again by id, so the op carries the term as it is now. A term that is gone by then
    // queues nothing.
    if (std::optional<DictionaryTerm> term = stores_.dictionary->termByID(id)) {
        stores_.store->enqueue("dictionary", id, false, SyncPayloads::dictionary(*term));
    }
}

void SyncEngine::enqueueHistory(const std::string& id) {
    if (std::optional<HistoryEntry> entry = stores_.history->entry(id)) {
        stores_.store->enqueue("memo", id, false, SyncPayloads::memo(*entry, platformSource_));
    }
}

void SyncEngine::enqueueVoiceKey(std::string_view key, const VoicePreferences& preferences,
                                 std::optional<std::int64_t> at) {
    stores_.store->enqueue("pref", key, false,
                           Json{{"value", SyncPayloads::prefValue(key, preferences)}}, at);
}

void SyncEngine::enqueuePersonal(const std::string& key) {
    // The callers make sure that there is a personalization store; this method does not test for
    // one.
    std::optional<PersonalizationStore::SyncedValue> synced =
        stores_.personalization->syncedValue(key);
    if (!synced) return;
    // A cleared value travels as null, not as a deletion.
    Json value = synced->kind == PersonalizationStore::SyncedValue::Kind::cleared || !synced->object
                     ? Json(nullptr)
                     : *synced->object;
    // The op takes the time kept with the value, so a change queued late does not pass for a new
    // one.
    stores_.store->enqueue("pref", key, false, Json{{"value", std::move(value)}}, synced->ms);
}

void SyncEngine::dictionaryChanged(const std::string& id, bool removed) {
    // Suppression belongs to a thread, so this test relies on the store reporting a change on the
    // thread that made it. The other observers rely on it too.
    if (isSuppressedHere()) return;
    if (removed) {
        stores_.store->enqueue("dictionary", id, true, std::nullopt);
        return;
    }
    enqueueTerm(id);
}

void SyncEngine::historyChanged(const std::string& id, bool removed) {
    if (isSuppressedHere()) return;
    if (removed) {
        stores_.store->enqueue("memo", id, true, std::nullopt);
        return;
    }
    enqueueHistory(id);
}

void SyncEngine::preferencesChanged(const VoicePreferences& previous,
                                    const VoicePreferences& current) {
    if (isSuppressedHere()) return;
    for (std::string_view key : SyncPref::voiceKeys) {
        // Compared in the form in which they travel, so a save that changes one preference queues
        // one op, not one for each key.
        if (SyncPayloads::prefValue(key, previous) != SyncPayloads::prefValue(key, current)) {
            enqueueVoiceKey(key, current);
        }
    }
}

void SyncEngine::personalizationChanged(const std::vector<std::string>& keys) {
    if (isSuppressedHere() || !stores_.personalization) return;
    for (const std::string& key : keys) {
        if (!SyncPref::isPersonalKey(key)) continue;
        enqueuePersonal(key);
    }
}

void SyncEngine::recordingChanged(const Recording& recording) {
    // An unfinished recording or one without a transcript has no memo to send yet. One marked
    // syncDeleted is held back, or a memo deleted by a pull would be created again.
    if (recording.state != RecordingState::ready || recording.syncDeleted ||
        !recording.hasTranscript()) {
        return;
    }
    stores_.store->enqueue("memo", recording.id, false,
                           SyncPayloads::recordingMemo(recording, platformSource_));
}

void SyncEngine::recordingDeleted(const std::string& id) {
    // Text and audio are deleted separately: the memo's deletion waits in the outbox, and the
    // audio's is noted by the audio service if one is attached. Later runs send both.
    stores_.store->enqueue("memo", id, true, std::nullopt);
    if (std::shared_ptr<SyncAudio> audio = this->audio()) audio->scheduleDelete(id);
}

void SyncEngine::recordTextTombstones(const std::vector<std::string>& memoIDs) {
    stores_.store->recordTextTombstones(memoIDs);
}

// Turns the changes noted offline into ops. A note holds no content, so the present state supplies
// it: a term or memo noted as changed but gone by now is queued as a deletion. Preferences are
// sent with their present value and are not deleted.
void SyncEngine::replayOffline(const std::vector<std::string>& scopes) {
    SyncStore& store = *stores_.store;
    for (const OfflineChange& change : store.takeOffline(scopes)) {
        if (change.collection == "dictionary") {
            if (!change.deleted && stores_.dictionary->termByID(change.itemID)) {
                enqueueTerm(change.itemID);
            } else {
                store.enqueue("dictionary", change.itemID, true, std::nullopt);
            }
        } else if (change.collection == "memo") {
            if (change.deleted) {
                store.enqueue("memo", change.itemID, true, std::nullopt);
                continue;
            }
            if (stores_.recordings) {
                // The recording is looked for before the history, because its memo is built from
                // the recording. One that recordingChanged() holds back queues nothing, and it is
                // not taken for a deleted memo.
                if (std::optional<Recording> recording = stores_.recordings->load(change.itemID)) {
                    recordingChanged(*recording);
                    continue;
                }
            }
            if (stores_.history->entry(change.itemID)) {
                enqueueHistory(change.itemID);
            } else {
                store.enqueue("memo", change.itemID, true, std::nullopt);
            }
        } else if (change.collection == "pref") {
            if (SyncPref::isPersonalKey(change.itemID)) {
                if (stores_.personalization) enqueuePersonal(change.itemID);
            } else if (SyncPref::isVoiceKey(change.itemID)) {
                enqueueVoiceKey(change.itemID, stores_.preferences->load());
            }
        }
    }
}

}  // namespace dovra
