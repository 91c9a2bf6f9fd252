#pragma once

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"
#include "foundation/StoreLock.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SealedFile.hpp"
#include "sync/SyncOp.hpp"
#include "sync/SyncState.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class SecureBox;

// A change remembered while its scope was off.
struct OfflineChange {
    std::string collection;
    std::string itemID;
    bool deleted = false;

    bool operator==(const OfflineChange&) const = default;
};

// One account's sync state in "sync.sealed". Nothing is kept in memory: every operation takes
// the lock, reads and opens the file, and a change writes the whole state back before it
// returns, so the file is the only truth. A change holds the writer's turn throughout and lets
// go of the lock while it flushes, so a read meanwhile finds the last acknowledged state. Any
// thread may call it; the lock is not re-entrant, so a change given to update() must not call
// the store.
//
// A file that cannot be read gives a fresh state (with a new device id); the unreadable bytes
// are first kept beside it as "sync-recovery-<uuid>.sealed". Changing operations swallow a
// failed write (the change is lost, the file unchanged) except where noted.
class SyncStore {
    // Only shared() makes one, so no caller can open a second object on the same file.
    struct Made {
        explicit Made() = default;
    };

public:
    using ClockFunction = std::function<Date()>;
    static constexpr const char* fileName = "sync.sealed";

    // Touches no file. Made only by shared().
    SyncStore(Made, const std::filesystem::path& accountDirectory,
              std::shared_ptr<const SecureBox> box, ClockFunction clock);
    SyncStore(const SyncStore&) = delete;
    // The process's one store of this account folder (see PathRegistry): two objects on one
    // file would drop each other's writes. Once that store is closed the next call makes a new
    // one. The only way to make one.
    static std::shared_ptr<SyncStore> shared(const std::filesystem::path& accountDirectory,
                                             std::shared_ptr<const SecureBox> box,
                                             ClockFunction clock);
    SyncStore& operator=(const SyncStore&) = delete;

    // ---- Reading. Each writes only to store a newly made device id.
    SyncState state();
    std::string deviceID();
    std::vector<std::string> scopes();
    std::int64_t epoch();
    bool hasScopes();
    bool settingsOff();
    std::string lastError();
    std::size_t pendingCount();
    bool isPaused();
    std::vector<std::string> resumeScopes();
    std::int64_t rev(std::string_view collection, std::string_view itemID);
    bool hasPendingOp(std::string_view collection, std::string_view itemID);
    bool hasTextTombstone(std::string_view memoID);

    // ---- Changing.

    // Records one local change: replaces the item's unsent op in place, or appends a new one
    // (baseRev = the known revision). With the collection's scope off, a change of a synced item
    // is remembered in offline instead, and so is a memo change of any item while paused.
    // A memo kept local or removed by text retention queues nothing. clientUpdatedAt defaults to
    // now; values below 2 become 1.
    void enqueue(std::string_view collection, std::string_view itemID, bool deleted,
                 const std::optional<Json>& payload,
                 std::optional<std::int64_t> clientUpdatedAt = std::nullopt);
    // enqueue of each (item id, payload) in turn as a change now, in one write: turning sync on
    // queues a whole history, and a write per item made that grow with the square of its size.
    void enqueueAll(std::string_view collection,
                    const std::vector<std::pair<std::string, Json>>& items);

    // The next ops to push, oldest first, at most one per item and at most `limit`, marked
    // attempted in the same locked step: a change arriving while they are on the wire queues a
    // new op behind them instead of rewriting one already sent. Throws the write's error (then
    // nothing may be sent) and APIError "account_changed" once erased. `epoch`, when given,
    // gets the epoch read in the same step.
    std::vector<SyncOp> takeBatch(std::size_t limit, std::int64_t* epoch = nullptr);

    // The service took the op ("applied" or "duplicate"): it leaves the outbox, and with a
    // revision that is recorded and the item's later ops, which were made against the op's
    // baseRev, now build on it, so this device never conflicts with its own edit.
    void acknowledge(const SyncOp& op, std::optional<std::int64_t> rev);

    // Removes and returns the remembered changes of those collections in key order; a key
    // without a colon is dropped.
    std::vector<OfflineChange> takeOffline(const std::vector<std::string>& collections);
    // Memo ids whose text the local retention removed: their memo work is forgotten and no
    // later change of them is queued. An empty list does nothing.
    void recordTextTombstones(const std::vector<std::string>& memoIDs);
    void removeOp(std::string_view opID);
    void removeOps(std::string_view collection, std::string_view itemID);
    // Sets the item's revision, also when lower than the stored one.
    void recordRev(std::string_view collection, std::string_view itemID, std::int64_t rev);
    // After a consent: a different non-zero epoch wipes the old one's bookkeeping; a new scope
    // restarts the pull; then the list and the epoch are taken over and sync is on.
    void adoptEpoch(const std::vector<std::string>& scopes, std::int64_t epoch);
    // Turns sync off on this device. Without `erased` every dropped op is remembered in offline
    // for a later enable; with it the epoch's bookkeeping goes. Throws a failed write.
    void turnOff(bool erased, bool settingsOff);
    void setScopes(const std::vector<std::string>& scopes);
    // Pauses: the scopes are saved for the resume (a second pause keeps the first's) and every
    // queued op is remembered in offline. Throws a failed write.
    void pause();
    void setSettingsOff(bool flag);
    void setLastError(std::string_view code);
    // Runs `change` on the state under the lock and writes it. `change` must not call the store.
    void update(const std::function<void(SyncState&)>& change);

    // From now on nothing is written, so no late change brings the account folder back.
    void markErased();
    // Marks the store erased, then deletes "sync.sealed" (a missing file or failure ignored).
    void erase();
    // The account closed: from now on nothing is written (changes are dropped, takeBatch and
    // the other throwing changes fail with "account_changed"); reading still works. Final.
    void close();
    bool isClosed();

    const SealedFile& file() const { return file_; }

private:
    // The lock held. The stored state; a new device id when it has none (`madeDevice` set).
    SyncState readLocked(bool* madeDevice = nullptr);
    // The writer's turn held. readLocked, storing a new device id.
    SyncState loadLocked();
    // The writer's turn held. Throws the failure of the copy, the sealing or the write, or
    // "account_changed" once erased.
    void writeLocked(const SyncState& state);
    // Load, change, write; a failed write is logged and dropped.
    void change(const std::function<void(SyncState&)>& change);
    std::int64_t nowMs() const;

    SealedFile file_;
    ClockFunction clock_;
    StoreLock lock_;
    RecoveryCopy recovery_;
    bool erased_ = false;
    bool closed_ = false;
};

}  // namespace dovra
