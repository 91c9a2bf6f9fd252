#pragma once

#include "foundation/StoreLock.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SealedFile.hpp"
#include "stores/DictionaryTerm.hpp"

#include <cstddef>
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

// One account's custom dictionary, newest first, in "dictionary.sealed" of the account folder.
// Validates local edits, merges pulled terms, and formats the prompt text requests carry.
// Any thread may call it; one lock guards the cached list, and every read-modify-write of the
// file holds the writer's turn and lets go of that lock while it flushes, so a read meanwhile
// gets the last saved list. The change callback runs after both are released.
class DictionaryStore {
public:
    // The outcome of merging a pulled term into a local entry for the same word.
    struct RemoteMerge {
        std::string keptID;
        std::string droppedID;
        bool keptChanged = false;  // the kept entry's aliases changed: it must be pushed again

        bool operator==(const RemoteMerge&) const = default;
    };

    // (term id, removed): after every successful local change.
    using ChangeCallback = std::function<void(const std::string& id, bool removed)>;

    // The most UTF-16 units the list's prompt lines (one more per line) may take.
    static constexpr std::size_t promptBudget = 1000;
    static constexpr std::size_t maxTermCharacters = 100;
    static constexpr std::size_t maxAliasCharacters = 300;

    // Touches no file.
    DictionaryStore(const std::filesystem::path& accountDirectory,
                    std::shared_ptr<const SecureBox> box);
    DictionaryStore(const DictionaryStore&) = delete;
    DictionaryStore& operator=(const DictionaryStore&) = delete;

    std::vector<DictionaryTerm> terms();
    // The cached list without waiting and without a copy: null while nothing is cached yet or
    // another call holds the lock (a first read may be on the disk). Lets the main thread look
    // between reads; on null it reads in the pool.
    std::shared_ptr<const std::vector<DictionaryTerm>> cachedTerms() const;
    std::optional<DictionaryTerm> termByID(std::string_view id);

    // Adds a term, or edits the entry `id` (moving it to the front). Returns nothing on
    // success, else the user-visible text of the refusal ("dictionary.empty", ".no_tabs",
    // ".too_long", ".changed", ".duplicate", ".full"); throws the sealing or writing error,
    // and APIError "account_changed" once the account was closed or erased.
    std::optional<std::string> upsert(std::string_view term, std::string_view aliases,
                                      const std::optional<std::string>& id = std::nullopt,
                                      const std::optional<DictionaryTerm>& expected = std::nullopt);
    // Deletes every entry with that id and rewrites the file even when there was none. Throws
    // as upsert does.
    void remove(std::string_view id);
    // Applies one term pulled by sync; no validation, no callback. Never throws: a failed or
    // refused write, like a merge without a merge outcome, gives nothing.
    std::optional<RemoteMerge> mergeRemote(std::string_view id, std::string_view term,
                                           std::string_view aliases);

    // The list's prompt text within `budget` UTF-16 units.
    std::string promptText(std::size_t budget);

    ChangeCallback onChange() const;
    void setOnChange(ChangeCallback callback);

    // Deletes the file (ignoring failure) and empties the list, without the callback.
    void clear();
    // The account's data was erased: from now on writes fail with "account_changed", so none
    // brings the account folder back. Reading still works.
    void markErased();
    bool isErased() const;
    // The account was closed: writes fail as after erasure, so a store held past its account
    // (a window, an import, a sync observer) cannot write its stale list over the file a later
    // account of the same user keeps. Reading still works. Waits for a write under way.
    void close();

    const SealedFile& file() const { return file_; }

private:
    using List = std::vector<DictionaryTerm>;

    std::shared_ptr<const List> loadLocked();
    void saveLocked(List list);

    SealedFile file_;
    mutable StoreLock lock_;
    std::shared_ptr<const List> cache_;
    ChangeCallback onChange_;
    RecoveryCopy recovery_;
    bool erased_ = false;
    bool closed_ = false;
    bool swept_ = false;
};

}  // namespace dovra
