#pragma once

#include "foundation/Date.hpp"
#include "foundation/StoreLock.hpp"
#include "storage/SealedFile.hpp"
#include "stores/HistoryEntry.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovra {

class DictationAudioArchive;
class SecureBox;

// One account's history: at most `limit` entries, newest first, in "history.sealed" of the
// account folder, plus the account's dictation audio archive ("dictation-audio"), kept in
// step: audio of an entry that leaves the history goes with it.
//
// A file that exists but cannot be read makes the store unreadable: reads give nothing and no
// save overwrites the file until recover() sets it aside or erase() removes it. After close()
// every change that saves fails with APIError::accountChanged(); reading stays possible.
//
// Any thread may call it. One lock guards the cache and the flags; a change holds the writer's
// turn throughout and lets go of that lock while its file is flushed, so reads meanwhile see the
// last saved list and never wait for the disk. The archive and the change callback are called
// only after both are released, so a callback may call back in.
class HistoryStore {
public:
    static constexpr int defaultLimit = 500;
    static constexpr const char* fileName = "history.sealed";
    static constexpr const char* audioFolderName = "dictation-audio";

    // (entry id, removed). Called on the thread that made the change, with no lock held.
    using ChangeCallback = std::function<void(const std::string& id, bool removed)>;

    // Nothing is created on disk. `isCurrent`, when given, is asked before every save; once it
    // returns false saves fail with APIError::accountChanged(), as after close().
    HistoryStore(const std::filesystem::path& accountFolder, std::shared_ptr<const SecureBox> box,
                 int limit = defaultLimit, std::function<bool()> isCurrent = {});
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // The first entry with `id`.
    std::optional<HistoryEntry> entry(const std::string& id);
    // All entries for a query that is blank once trimmed; else those whose text contains the
    // trimmed query ignoring case under the user's locale. Newest first.
    std::vector<HistoryEntry> entries(const std::string& query = {});

    // Adds a new entry with a fresh lower-case UUID, sorts and trims the history, and then,
    // outside the lock, archives `audio` (empty = none) when archiving is on, removes the
    // audio of entries cut, and reports the id. Returns the entry even when it was itself cut.
    // Throws APIError (account_changed), HistoryStoreError (unreadableArchive), or the write's
    // error; then nothing else happens.
    HistoryEntry add(const std::string& text, const std::string& source, Date createdAt,
                     const std::optional<std::string>& heardText = std::nullopt,
                     std::span<const std::uint8_t> audio = {});
    // Replaces every entry with the entry's id (keeping a stored heard text when the new one
    // has none), sorts, trims, saves. Reports nothing. Throws as add.
    void upsert(const HistoryEntry& entry);
    // upsert of each entry in turn, with one sort, trim and save. Throws as add.
    void upsertAll(const std::vector<HistoryEntry>& entries);

    // A stamp of this store's changes: every change of an entry (added, replaced, edited,
    // removed) gives that entry a stamp above every earlier one, and erase and recover give all
    // of them one. Kept in memory for this object only.
    std::uint64_t changeStamp();
    // upsertAll of the entries not changed since `stamp` (changeStamp() read earlier), as one
    // step under the lock: a write made on what was read then never overwrites an edit made
    // since. An entry whose change is still being reported counts as changed too, and its
    // stamp moves again once the report has ended: what the report's listener keeps of it (a
    // sync change queued) may be read only after `stamp`. Answers the ids left out. Throws as
    // add.
    std::vector<std::string> upsertAllUnchangedSince(const std::vector<HistoryEntry>& entries,
                                                     std::uint64_t stamp);
    // Removes every entry with `id` and saves (also when there was none), then removes its
    // audio and reports it removed. Throws as add.
    void remove(const std::string& id);
    // Replaces the text of the first entry with `id`, if any, saves, and reports it. Throws as
    // add.
    void updateText(const std::string& id, const std::string& text);

    bool isUnreadable();
    // The path of "history.sealed" while the store is unreadable.
    std::optional<std::filesystem::path> unreadableFileURL();
    // Copies the unreadable file to "history-recovery-<uuid>.sealed" beside it, starts an
    // empty history, and returns the copy's path. Throws HistoryStoreError when the history
    // is readable, or the file system's or sealing error (leaving the store as it was).
    std::filesystem::path recover();
    // Removes the file (failures ignored), empties the history, clears the unreadable state,
    // and removes the audio folder. Does not close the store.
    void erase();
    // Refuses all later saves, then closes the archive (its folder removed). Final.
    void close();

    void setOnChange(ChangeCallback callback);
    ChangeCallback onChange() const;

    const std::shared_ptr<DictationAudioArchive>& audio() const { return audio_; }
    const std::filesystem::path& fileURL() const { return file_.url; }
    int limit() const { return limit_; }

private:
    // Lock held. The cached list, loading it first when needed (the first time also removing
    // the temporary files interrupted writes left); an empty list while the file is
    // unreadable.
    const std::vector<HistoryEntry>& cachedEntries();
    // Writer's turn and lock held (the lock let go during the flush). Refuses when closed or
    // unreadable; the cache changes only when the write succeeded.
    void save(std::vector<HistoryEntry> list);
    // Stable, newest first; cuts the oldest beyond the limit. Whether anything was cut.
    bool sortAndTrim(std::vector<HistoryEntry>& list) const;
    void pruneAudio();
    void notify(const std::string& id, bool removed);
    // Lock held. Marks the entry changed now / every entry changed now / the entry's stamp.
    void touchLocked(const std::string& id);
    // Made with the lock held: marks the entry changed and its change being reported until it
    // goes (after the report), when the entry is marked changed again.
    class Reporting;
    void touchAllLocked();
    std::uint64_t stampLocked(const std::string& id) const;
    // Lock held. upsertAll's change, saved; whether entries were cut.
    bool upsertLocked(const std::vector<HistoryEntry>& entries);

    const SealedFile file_;
    const int limit_;
    const std::function<bool()> isCurrent_;
    const std::shared_ptr<DictationAudioArchive> audio_;

    mutable StoreLock lock_;
    std::optional<std::vector<HistoryEntry>> cache_;
    bool unreadable_ = false;
    bool closed_ = false;
    bool swept_ = false;
    ChangeCallback onChange_;
    std::uint64_t stamp_ = 0;     // the latest stamp given
    std::uint64_t allStamp_ = 0;  // of every entry without one of its own
    std::unordered_map<std::string, std::uint64_t> stamps_;
    // Entries whose change is being reported, with how many reports are under way.
    std::unordered_map<std::string, int> reporting_;
};

}  // namespace dovra
