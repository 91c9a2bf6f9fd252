/*
 * Keeps one account's sync state in a file and makes each change as a load, an edit and a write of
 * the whole state under one lock. A local edit enters through enqueue, is handed out by takeBatch
 * and leaves through acknowledge or a removal. Edits whose scope is off are noted as offline
 * changes until takeOffline collects them. Most changes log a failed write and go on, while
 * takeBatch, turnOff and pause throw it. Once the store is closed or erased, writes are refused.
 */
#include "sync/SyncStore.hpp"

#include "foundation/Log.hpp"
#include "foundation/PathRegistry.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "storage/SecureBox.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

namespace dovra {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<Bytes> payloadBytes(const std::optional<Json>& payload) {
    if (!payload) return std::nullopt;
    try {
        return bytesOf(dumpSorted(*payload));
    } catch (const std::exception&) {
        // Content that cannot be written still leaves a change worth announcing.
        log::warn("sync: a payload could not be written: {}", log::currentFailure());
        return std::nullopt;
    }
}

}  // namespace

// recovery_ is built from file_.url, so file_ must stay declared before recovery_ in the class:
// members are initialized in declaration order.
SyncStore::SyncStore(Made, const std::filesystem::path& accountDirectory,
                     std::shared_ptr<const SecureBox> box, ClockFunction clock)
    : file_{accountDirectory / fileName, std::move(box)},
      clock_(std::move(clock)),
      recovery_(file_.url) {}

std::int64_t SyncStore::nowMs() const { return clock_().millisecondsSince1970(); }

// The caller holds the lock. An erased store yields a fresh state without touching the file, and
// an unreadable file also reads as fresh, with recovery_ told so that it knows before the next
// write. `madeDevice` reports that the returned id is not in the file yet.
SyncState SyncStore::readLocked(bool* madeDevice) {
    SyncState state;
    if (!erased_) {
        try {
            if (std::optional<Json> json = file_.loadIfPresent()) state = SyncState::decode(*json);
            recovery_.noteReadable();
        } catch (const std::exception&) {
            log::warn("sync: the stored sync state is unreadable: {}", log::currentFailure());
            state = SyncState();
            recovery_.noteUnreadable();
        }
    }
    if (state.deviceID.empty()) {
        state.deviceID = newUuidLowercase();
        if (madeDevice != nullptr) *madeDevice = true;
    }
    return state;
}

// May write, so it is called under StoreLock::Writing, not under a plain guard.
SyncState SyncStore::loadLocked() {
    bool madeDevice = false;
    SyncState state = readLocked(&madeDevice);
    if (madeDevice) {
        try {
            writeLocked(state);
        } catch (const std::exception&) {
            // The id still serves this call; the next load makes another.
            log::warn("sync: the new device id was not stored: {}", log::currentFailure());
        }
    }
    return state;
}

void SyncStore::writeLocked(const SyncState& state) {
    if (erased_ || closed_) throw APIError::accountChanged();
    recovery_.beforeWrite();
    // The record is complete before the save starts, so the save does not depend on the state
    // object.
    const Json record = state.coded();
    lock_.outsideState([&] { file_.save(record); });
}

// An exception from `change` itself passes to the caller before anything is written, so the file
// keeps its former content. A failed write is just logged; an operation whose caller must learn of
// it calls writeLocked directly instead.
void SyncStore::change(const std::function<void(SyncState&)>& change) {
    StoreLock::Writing writing(lock_);
    SyncState state = loadLocked();
    change(state);
    try {
        writeLocked(state);
    } catch (const std::exception&) {
        log::warn("sync: a change of the sync state was not stored: {}", log::currentFailure());
    }
}

// ---- Reading

SyncState SyncStore::state() {
    {
        // The common read needs just this guard. It ends with the block, before the writing lock
        // is taken, and the second load then picks up an id that another thread may have stored in
        // between.
        std::lock_guard guard(lock_);
        bool madeDevice = false;
        SyncState state = readLocked(&madeDevice);
        // A closed or erased store returns its unsaved id here, because writeLocked would refuse
        // to store it.
        if (!madeDevice || erased_ || closed_) return state;
    }
    // The first read stores the new device id, which is a write.
    StoreLock::Writing writing(lock_);
    return loadLocked();
}

// Each of these getters reads the whole state again, so two calls may see different states. Take
// state() once when several fields must agree.
std::string SyncStore::deviceID() { return state().deviceID; }
std::vector<std::string> SyncStore::scopes() { return state().scopes; }
std::int64_t SyncStore::epoch() { return state().epoch; }
bool SyncStore::hasScopes() { return !state().scopes.empty(); }
bool SyncStore::settingsOff() { return state().settingsOff; }
std::string SyncStore::lastError() { return state().lastError; }
std::size_t SyncStore::pendingCount() { return state().outbox.size(); }
bool SyncStore::isPaused() { return state().paused; }
std::vector<std::string> SyncStore::resumeScopes() { return state().resumeScopes; }

std::int64_t SyncStore::rev(std::string_view collection, std::string_view itemID) {
    return state().rev(collection, itemID);
}

bool SyncStore::hasPendingOp(std::string_view collection, std::string_view itemID) {
    SyncState current = state();
    return std::any_of(current.outbox.begin(), current.outbox.end(), [&](const SyncOp& op) {
        return op.collection == collection && op.itemID == itemID;
    });
}

bool SyncStore::hasTextTombstone(std::string_view memoID) {
    SyncState current = state();
    return current.textTombstones.find(std::string(memoID)) != current.textTombstones.end();
}

// ---- Changing

namespace {

// Queues one change inside an already loaded state. The checks run in order: memos that must not
// travel are ignored, changes of a scope that is off go to the offline map, and the rest join the
// outbox.
void enqueueInto(SyncState& state, std::string_view collection, std::string_view itemID,
                 bool deleted, const std::optional<Json>& payload, std::int64_t time) {
    const std::string key = SyncState::key(collection, itemID);
    // Without this check, an edit would send out a memo kept on this device, or bring back one
    // whose text was removed.
    if (collection == "memo" && (contains(state.localOnly, itemID) ||
                                 state.textTombstones.count(std::string(itemID)) != 0)) {
        return;
    }
    if (!state.hasScope(collection)) {
        // A paused device does not seed memos again on resume, so even a memo the service
        // never had must be remembered to reach it.
        bool pausedMemo =
            state.paused && collection == "memo" && contains(state.resumeScopes, collection);
        // With the scope off, an item at revision 5 is remembered and one at revision 0 is
        // dropped, unless it is a memo of a paused device that will resume memos.
        if (state.rev(collection, itemID) >= 1 || pausedMemo) state.offline[key] = deleted;
        return;
    }
    // The op queued below carries the change now; a leftover offline entry would have it replayed
    // a second time.
    state.offline.erase(key);
    std::optional<Bytes> bytes = payloadBytes(payload);
    // Raises zero and negative times to 1, the smallest time an op may carry.
    if (time < 2) time = 1;

    // Two edits before a push become one op, which keeps its id, base revision and place in the
    // queue. An attempted op is passed over, since the service may already hold that content under
    // its id; the new edit then gets an op of its own behind it.
    for (auto op = state.outbox.rbegin(); op != state.outbox.rend(); ++op) {
        if (op->collection == collection && op->itemID == itemID && !op->attempted) {
            op->deleted = deleted;
            op->payload = std::move(bytes);
            op->clientUpdatedAt = time;
            return;
        }
    }
    state.outbox.push_back(SyncOp{newUuidLowercase(), std::string(collection), std::string(itemID),
                                  state.rev(collection, itemID), deleted, std::move(bytes), time,
                                  false});
}

}  // namespace

void SyncStore::enqueue(std::string_view collection, std::string_view itemID, bool deleted,
                        const std::optional<Json>& payload,
                        std::optional<std::int64_t> clientUpdatedAt) {
    change([&](SyncState& state) {
        enqueueInto(state, collection, itemID, deleted, payload, clientUpdatedAt.value_or(nowMs()));
    });
}

// Loads and writes once for the whole list, and gives all its items the same time.
void SyncStore::enqueueAll(std::string_view collection,
                           const std::vector<std::pair<std::string, Json>>& items) {
    if (items.empty()) return;
    change([&](SyncState& state) {
        const std::int64_t now = nowMs();
        for (const auto& [itemID, payload] : items) {
            enqueueInto(state, collection, itemID, false, payload, now);
        }
    });
}

// Hands out the oldest ops, one per item at most. With A1, A2, B1 queued and a limit of 2, the
// batch is A1 and B1; A2 waits, because its base revision depends on the answer to A1. Ops stay in
// the outbox until they are acknowledged or removed, so an unanswered one comes again under the
// same id. `epoch` comes from the same load as the batch.
std::vector<SyncOp> SyncStore::takeBatch(std::size_t limit, std::int64_t* epoch) {
    StoreLock::Writing writing(lock_);
    SyncState state = loadLocked();
    if (epoch != nullptr) *epoch = state.epoch;
    std::vector<SyncOp> batch;
    std::set<std::string> seen;
    bool marked = false;
    for (SyncOp& op : state.outbox) {
        if (batch.size() >= limit) break;
        if (!seen.insert(SyncState::key(op.collection, op.itemID)).second) continue;
        if (!op.attempted) {
            op.attempted = true;
            marked = true;
        }
        batch.push_back(op);
    }
    // The marks must be stored before the ops are sent. If the write fails, it throws and no batch
    // goes out, so an op that was sent never looks unsent after a restart. A batch of retries
    // alone changes nothing and skips the write.
    if (marked) writeLocked(state);
    return batch;
}

void SyncStore::acknowledge(const SyncOp& op, std::optional<std::int64_t> rev) {
    change([&](SyncState& state) { state.acknowledge(op, rev); });
}

// Moves the entries of the given collections out of the offline map and leaves those of other
// collections for a later call.
std::vector<OfflineChange> SyncStore::takeOffline(const std::vector<std::string>& collections) {
    std::vector<OfflineChange> taken;
    change([&](SyncState& state) {
        for (auto entry = state.offline.begin(); entry != state.offline.end();) {
            const std::string& key = entry->first;
            std::size_t colon = key.find(':');
            // A key without a colon names no item and is discarded.
            if (colon == std::string::npos) {
                entry = state.offline.erase(entry);
                continue;
            }
            std::string collection = key.substr(0, colon);
            if (!contains(collections, collection)) {
                ++entry;
                continue;
            }
            // `key` refers into the map entry, so both parts are copied out before the erase below
            // destroys it.
            taken.push_back(
                OfflineChange{std::move(collection), key.substr(colon + 1), entry->second});
            entry = state.offline.erase(entry);
        }
    });
    return taken;
}

// Removes what would still send or track these memos, in the same write that adds the tombstones;
// from then on enqueueInto ignores their changes. The recorded revisions stay, and an id given
// again takes the newer time.
void SyncStore::recordTextTombstones(const std::vector<std::string>& memoIDs) {
    if (memoIDs.empty()) return;
    const std::int64_t now = nowMs();
    change([&](SyncState& state) {
        for (const std::string& id : memoIDs) {
            state.textTombstones[id] = now;
            std::erase_if(state.outbox, [&](const SyncOp& op) {
                return op.collection == "memo" && op.itemID == id;
            });
            state.offline.erase(SyncState::key("memo", id));
            state.pulledMemos.erase(id);
            state.cloudAudioChecked.erase(id);
        }
    });
}

void SyncStore::removeOp(std::string_view opID) {
    change([&](SyncState& state) {
        std::erase_if(state.outbox, [&](const SyncOp& op) { return op.opID == opID; });
    });
}

// Drops attempted ops as well, and records no revision.
void SyncStore::removeOps(std::string_view collection, std::string_view itemID) {
    change([&](SyncState& state) {
        std::erase_if(state.outbox, [&](const SyncOp& op) {
            return op.collection == collection && op.itemID == itemID;
        });
    });
}

// Sets the base for ops queued from now on. Ops already waiting keep theirs, unlike after
// acknowledge.
void SyncStore::recordRev(std::string_view collection, std::string_view itemID, std::int64_t rev) {
    change([&](SyncState& state) { state.revs[SyncState::key(collection, itemID)] = rev; });
}

void SyncStore::adoptEpoch(const std::vector<std::string>& scopes, std::int64_t epoch) {
    change([&](SyncState& state) {
        // Revisions, cursor and queued ops have meaning just within their epoch, so a different
        // one discards them. Epoch 0 means none was adopted yet, and the first adoption clears
        // nothing. The device id and the text tombstones survive.
        if (state.epoch != 0 && state.epoch != epoch) {
            state.epoch = 0;
            state.cursor = 0;
            state.outbox.clear();
            state.localOnly.clear();
            state.revs.clear();
            state.pulledMemos.clear();
            state.cloudAudioChecked.clear();
            state.offline.clear();
        }
        // Must run before the new scopes are stored. Going from "dictionary" to "dictionary" and
        // "memo" restarts the pull at 0, since the cursor may have passed memos while they were
        // not wanted; dropping a scope keeps the position.
        if (std::any_of(scopes.begin(), scopes.end(),
                        [&](const std::string& scope) { return !state.hasScope(scope); })) {
            state.cursor = 0;
        }
        state.applyScopes(scopes);
        state.scopes = scopes;
        state.epoch = epoch;
        state.settingsOff = false;
        state.lastError.clear();
        state.paused = false;
        state.resumeScopes.clear();
    });
}

// Writes directly, so a failure reaches the caller. With `erased`, the bookkeeping tied to the
// service's copy goes too, while the device id and the text tombstones stay in both cases.
void SyncStore::turnOff(bool erased, bool settingsOff) {
    StoreLock::Writing writing(lock_);
    SyncState state = loadLocked();
    if (!erased) {
        // Kept for a later enable, which replays them with the content of that time.
        state.applyScopes({}, true);
    }
    state.scopes.clear();
    state.outbox.clear();
    state.resumeScopes.clear();
    state.paused = false;
    state.settingsOff = settingsOff;
    if (erased) {
        state.epoch = 0;
        state.cursor = 0;
        state.revs.clear();
        state.localOnly.clear();
        state.pulledMemos.clear();
        state.cloudAudioChecked.clear();
        state.offline.clear();
    }
    writeLocked(state);
}

// Leaves the epoch and the cursor alone, whereas adoptEpoch restarts the pull when a scope is
// added.
void SyncStore::setScopes(const std::vector<std::string>& scopes) {
    change([&](SyncState& state) {
        state.applyScopes(scopes);
        state.scopes = scopes;
    });
}

void SyncStore::pause() {
    StoreLock::Writing writing(lock_);
    SyncState state = loadLocked();
    // Saved on the first pause alone: a second one would find the scopes already empty and
    // overwrite the list needed to resume.
    if (!state.paused) state.resumeScopes = state.scopes;
    state.paused = true;
    // Remembers each waiting op, even of items the service never had, before the outbox is
    // emptied.
    state.applyScopes({}, true);
    state.scopes.clear();
    writeLocked(state);
}

void SyncStore::setSettingsOff(bool flag) {
    change([&](SyncState& state) { state.settingsOff = flag; });
}

void SyncStore::setLastError(std::string_view code) {
    change([&](SyncState& state) { state.lastError = std::string(code); });
}

// Edits made to several fields in one call reach the file in a single write.
void SyncStore::update(const std::function<void(SyncState&)>& changeState) { change(changeState); }

// Stores are looked up by file path, so users of one account directory share a store and its lock.
// `box` and `clock` are used just when a new store is made.
std::shared_ptr<SyncStore> SyncStore::shared(const std::filesystem::path& accountDirectory,
                                             std::shared_ptr<const SecureBox> box,
                                             ClockFunction clock) {
    return PathRegistry<SyncStore>::instance().open(
        accountDirectory / fileName,
        [&](const std::filesystem::path&) {
            return std::make_shared<SyncStore>(Made{}, accountDirectory, std::move(box),
                                               std::move(clock));
        },
        [](SyncStore& store) { return !store.isClosed(); });
}

// Stops writes but not reads, which still load the file.
void SyncStore::close() {
    StoreLock::Writing writing(lock_);
    closed_ = true;
}

bool SyncStore::isClosed() {
    std::lock_guard guard(lock_);
    return closed_ || erased_;
}

// Cuts this store off from its file without removing it: reads give a fresh state and writes
// throw.
void SyncStore::markErased() {
    StoreLock::Writing writing(lock_);
    erased_ = true;
}

void SyncStore::erase() {
    StoreLock::Writing writing(lock_);
    // Set before the removal, so even if that throws, this store no longer reads or rewrites the
    // file.
    erased_ = true;
    file_.remove();
    recovery_.noteReadable();
}

}  // namespace dovra
