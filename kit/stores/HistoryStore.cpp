/*
 * Keeps the history list in memory and in a sealed file, with recordings beside it. Adding,
 * upserting, removing and editing take the writer's turn, change a copy of the cached list and
 * hand it to save, which writes the file before replacing the cache. Audio work and the callback
 * follow once the lock is free. Stamps record when each entry last changed, so a caller can read
 * changeStamp, work on what it read, and write back through upsertAllUnchangedSince without
 * undoing newer edits. Recover and erase bypass save because they must work while the file is
 * unreadable.
 */
#include "stores/HistoryStore.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryStoreError.hpp"

#include <unicode/uloc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace dovra {
namespace {

// A total order even for a NaN date, which would otherwise break the sort's contract (such an
// entry cannot be encoded anyway, so its save fails).
double orderKey(const HistoryEntry& entry) {
    double seconds = entry.createdAt.secondsSince2001;
    // NaN compares false with everything, so it would seem equal to entries that differ among
    // themselves; minus infinity puts it at the end of the newest-first order.
    return std::isnan(seconds) ? -std::numeric_limits<double>::infinity() : seconds;
}

}  // namespace

// Scope guard around the report of one change. It is created under the lock once the save has
// succeeded, but its destructor takes the lock itself, so it must outlive the locked block. The
// store must outlive it in turn.
class HistoryStore::Reporting {
public:
    Reporting(HistoryStore& store, std::string id) : store_(store), id_(std::move(id)) {
        store_.touchLocked(id_);
        ++store_.reporting_[id_];
    }
    ~Reporting() {
        std::lock_guard guard(store_.lock_);
        // Reports of one id can overlap: the first to end takes the count from 2 to 1 and the id
        // stays, the last takes it to 0 and erases it. Erasing matters because
        // upsertAllUnchangedSince tests for presence, not for the number.
        if (auto found = store_.reporting_.find(id_);
            found != store_.reporting_.end() && --found->second == 0) {
            store_.reporting_.erase(found);
        }
        store_.touchLocked(id_);
    }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;

private:
    HistoryStore& store_;
    const std::string id_;
};

// Members are initialised in declaration order, so file_ copies `box` before audio_ moves from it;
// declaring them the other way round could leave file_ with a null box.
HistoryStore::HistoryStore(const std::filesystem::path& accountFolder,
                           std::shared_ptr<const SecureBox> box, int limit,
                           std::function<bool()> isCurrent)
    : file_{accountFolder / fileName, box},
      limit_(limit),
      isCurrent_(std::move(isCurrent)),
      audio_(std::make_shared<DictationAudioArchive>(accountFolder / audioFolderName,
                                                     std::move(box))) {}

HistoryStore::~HistoryStore() = default;

// The reference points into cache_, so it holds only until the lock is released or the cache is
// replaced. Callers copy what they need before either happens.
const std::vector<HistoryEntry>& HistoryStore::cachedEntries() {
    static const std::vector<HistoryEntry> kNone;
    if (!swept_) {
        // Set before the sweep, so the sweep is attempted once per store even if it throws.
        swept_ = true;
        sweepStaleTemporaries(file_.url.parent_path(), "", staleTemporaryAge,
                              std::chrono::system_clock::now());
    }
    if (cache_) return *cache_;
    try {
        std::optional<Json> stored = file_.loadIfPresent();
        // A missing file is an empty history, not an unreadable one.
        cache_ = stored ? historyEntriesFromJson(*stored) : std::vector<HistoryEntry>{};
        return *cache_;
    } catch (const std::exception&) {
        // Left uncached so every later access tries the file again; only recover and erase
        // clear the mark.
        if (!unreadable_)
            log::warn("history: the stored list is unreadable: {}", log::currentFailure());
        // Raised after the test above, so repeated failed loads log a single warning until the
        // mark is cleared.
        unreadable_ = true;
        return kNone;
    }
}

void HistoryStore::save(std::vector<HistoryEntry> list) {
    // close() sets its flag under the same writer's turn, so a save either finishes before the
    // closing or is refused here. isCurrent_ runs with the lock held and should return quickly.
    if (closed_ || (isCurrent_ && !isCurrent_())) throw APIError::accountChanged();
    if (unreadable_) throw HistoryStoreError(HistoryStoreError::Kind::unreadableArchive);
    // Encoding and sealing come first, so an entry that cannot be encoded fails before the file is
    // touched.
    const std::string text = historyEntriesJsonText(list);
    const Bytes sealed =
        file_.box->seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    lock_.outsideState([&] { writeAtomically(file_.url, std::span<const std::uint8_t>(sealed)); });
    cache_ = std::move(list);
}

// With a limit of 3, dates 10, 30, 20, 5 become 30, 20, 10 and the answer is true. Stability makes
// the position a caller gives a new entry decide ties.
bool HistoryStore::sortAndTrim(std::vector<HistoryEntry>& list) const {
    std::stable_sort(list.begin(), list.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
        return orderKey(a) > orderKey(b);
    });
    // A negative limit counts as 0; cast directly, -1 would become a huge number and nothing would
    // be cut.
    const std::size_t keep = static_cast<std::size_t>(std::max(limit_, 0));
    if (list.size() <= keep) return false;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    return true;
}

std::optional<HistoryEntry> HistoryStore::entry(const std::string& id) {
    std::lock_guard guard(lock_);
    for (const HistoryEntry& candidate : cachedEntries()) {
        if (candidate.id == id) return candidate;
    }
    return std::nullopt;
}

std::vector<HistoryEntry> HistoryStore::entries(const std::string& query) {
    std::vector<HistoryEntry> all;
    {
        std::lock_guard guard(lock_);
        // Copied so that the search below runs without the lock and a long history does not hold
        // up other callers.
        all = cachedEntries();
    }
    const std::string needle = trimWhitespacesAndNewlines(query);
    if (needle.empty()) return all;
    const char* locale = uloc_getDefault();
    std::vector<HistoryEntry> found;
    for (HistoryEntry& candidate : all) {
        if (containsCaseInsensitive(candidate.text, needle, locale)) {
            found.push_back(std::move(candidate));
        }
    }
    return found;
}

HistoryEntry HistoryStore::add(const std::string& text, const std::string& source, Date createdAt,
                               const std::optional<std::string>& heardText,
                               std::span<const std::uint8_t> audio) {
    HistoryEntry made(newUuidLowercase(), text, createdAt, source, heardText);
    bool cut = false;
    // Declared outside the locked block so that it ends after the callback has returned, with the
    // lock free for its destructor.
    std::optional<Reporting> reporting;
    {
        StoreLock::Writing writing(lock_);
        const std::vector<HistoryEntry>& current = cachedEntries();
        std::vector<HistoryEntry> list;
        list.reserve(current.size() + 1);
        // In front, so that among equal times the new entry comes first.
        list.push_back(made);
        list.insert(list.end(), current.begin(), current.end());
        cut = sortAndTrim(list);
        save(std::move(list));
        reporting.emplace(*this, made.id);
    }
    // Saved before the pruning: with a limit of 2 and stored dates 30 and 20, an entry dated 10 is
    // cut at once, and the pruning that follows finds its id gone from the list.
    if (!audio.empty() && audio_->isEnabled()) audio_->save(audio, made.id);
    if (cut) pruneAudio();
    notify(made.id, false);
    return made;
}

void HistoryStore::upsert(const HistoryEntry& entry) { upsertAll({entry}); }

void HistoryStore::upsertAll(const std::vector<HistoryEntry>& entries) {
    // Returns before any check, so an empty batch neither rewrites the file nor throws on a closed
    // store.
    if (entries.empty()) return;
    bool cut = false;
    {
        StoreLock::Writing writing(lock_);
        cut = upsertLocked(entries);
    }
    if (cut) pruneAudio();
}

std::uint64_t HistoryStore::changeStamp() {
    std::lock_guard guard(lock_);
    return stamp_;
}

std::vector<std::string> HistoryStore::upsertAllUnchangedSince(
    const std::vector<HistoryEntry>& entries, std::uint64_t stamp) {
    std::vector<std::string> skipped;
    bool cut = false;
    {
        StoreLock::Writing writing(lock_);
        std::vector<HistoryEntry> unchanged;
        unchanged.reserve(entries.size());
        for (const HistoryEntry& entry : entries) {
            // Strictly greater: with a stamp of 7, an entry last changed at 7 was already part of
            // what the caller read and may be replaced, while one changed at 8 is skipped.
            if (stampLocked(entry.id) > stamp || reporting_.count(entry.id) != 0) {
                skipped.push_back(entry.id);
            } else {
                unchanged.push_back(entry);
            }
        }
        // When every entry was skipped nothing is saved, so the save's refusals cannot arise
        // either.
        if (!unchanged.empty()) cut = upsertLocked(unchanged);
    }
    if (cut) pruneAudio();
    return skipped;
}

bool HistoryStore::upsertLocked(const std::vector<HistoryEntry>& entries) {
    std::vector<HistoryEntry> list = cachedEntries();
    list.reserve(list.size() + entries.size());
    for (const HistoryEntry& entry : entries) {
        HistoryEntry incoming = entry;
        auto stored = std::find_if(list.begin(), list.end(),
                                   [&](const HistoryEntry& e) { return e.id == incoming.id; });
        // Must come before the erase, which invalidates `stored`. If an id occurs twice in the
        // batch, the later entry wins and can inherit the heard text of the earlier one.
        if (!incoming.heardText && stored != list.end()) incoming.heardText = stored->heardText;
        std::erase_if(list, [&](const HistoryEntry& e) { return e.id == incoming.id; });
        // At the end, so that among equal times it comes last.
        list.push_back(std::move(incoming));
    }
    const bool cut = sortAndTrim(list);
    save(std::move(list));
    // Stamped only after the save, so a failed write does not make unchanged entries look edited.
    for (const HistoryEntry& entry : entries) touchLocked(entry.id);
    return cut;
}

void HistoryStore::touchLocked(const std::string& id) { stamps_[id] = ++stamp_; }

// Dropping the single stamps makes stampLocked fall back to the new common one: with a stamp of 3
// for one entry and 5 the latest, every id now answers 6, including ids no longer in the list.
void HistoryStore::touchAllLocked() {
    stamps_.clear();
    allStamp_ = ++stamp_;
}

std::uint64_t HistoryStore::stampLocked(const std::string& id) const {
    auto found = stamps_.find(id);
    return found == stamps_.end() ? allStamp_ : found->second;
}

void HistoryStore::remove(const std::string& id) {
    std::optional<Reporting> reporting;
    {
        StoreLock::Writing writing(lock_);
        const std::vector<HistoryEntry>& current = cachedEntries();
        std::vector<HistoryEntry> list;
        list.reserve(current.size());
        for (const HistoryEntry& stored : current) {
            if (stored.id != id) list.push_back(stored);
        }
        // Saved before the recording is touched, so a failed write leaves both the entry and its
        // audio in place.
        save(std::move(list));
        // The stamp outlives the entry, so a batch based on an older reading is skipped for this
        // id instead of bringing it back.
        reporting.emplace(*this, id);
    }
    audio_->remove(id);
    notify(id, true);
}

void HistoryStore::updateText(const std::string& id, const std::string& text) {
    std::optional<Reporting> reporting;
    {
        StoreLock::Writing writing(lock_);
        const std::vector<HistoryEntry>& current = cachedEntries();
        auto found = std::find_if(current.begin(), current.end(),
                                  [&](const HistoryEntry& stored) { return stored.id == id; });
        // An unknown id ends here, with no save and no report.
        if (found == current.end()) return;
        std::vector<HistoryEntry> list = current;
        // The iterator belongs to the cached list, so its offset is used to find the same entry in
        // the copy. The date stays as it was, so no new sort is needed.
        list[static_cast<std::size_t>(found - current.begin())].text = text;
        save(std::move(list));
        reporting.emplace(*this, id);
    }
    notify(id, false);
}

bool HistoryStore::isUnreadable() {
    std::lock_guard guard(lock_);
    // Called for its side effect: until a load has been tried, the mark says nothing about the
    // file.
    cachedEntries();
    return unreadable_;
}

std::optional<std::filesystem::path> HistoryStore::unreadableFileURL() {
    std::lock_guard guard(lock_);
    cachedEntries();
    if (!unreadable_) return std::nullopt;
    return file_.url;
}

std::filesystem::path HistoryStore::recover() {
    StoreLock::Writing writing(lock_);
    cachedEntries();
    if (!unreadable_) throw HistoryStoreError(HistoryStoreError::Kind::unreadableArchive);

    // Byte for byte: the copy stays sealed as it was, for whoever can still open it. Written
    // whole or not at all, so a full disk leaves no truncated copy behind.
    const std::filesystem::path copy = lock_.outsideState([&] {
        // The copy must exist before the empty list overwrites the original, or a failure in
        // between could lose the only data.
        std::filesystem::path made = RecoveryCopy::copyAside(file_.url);
        try {
            // Not through save(): neither the closed nor the unreadable mark stops a recovery.
            file_.save(Json::array());
        } catch (...) {
            std::error_code ignored;
            // The error-code form does not throw on a file system failure, so the caller gets the
            // original error.
            std::filesystem::remove(made, ignored);
            throw;
        }
        return made;
    });
    // Reached only when both the copy and the empty file were written.
    cache_ = std::vector<HistoryEntry>{};
    unreadable_ = false;
    touchAllLocked();
    return copy;
}

void HistoryStore::erase() {
    {
        StoreLock::Writing writing(lock_);
        file_.remove();
        // An empty list rather than no cache, so the next read does not go back to the disk.
        cache_ = std::vector<HistoryEntry>{};
        unreadable_ = false;
        touchAllLocked();
    }
    audio_->removeFolder();
}

void HistoryStore::close() {
    {
        // Waits for a change under way; any save that gets its turn afterwards sees the flag.
        StoreLock::Writing writing(lock_);
        closed_ = true;
    }
    audio_->close();
}

void HistoryStore::setOnChange(ChangeCallback callback) {
    std::lock_guard guard(lock_);
    onChange_ = std::move(callback);
}

HistoryStore::ChangeCallback HistoryStore::onChange() const {
    std::lock_guard guard(lock_);
    return onChange_;
}

// Call it without the lock, since entries() takes it. The ids to keep come from the list as it
// stands now, not from what the caller cut.
void HistoryStore::pruneAudio() {
    std::set<std::string> keep;
    for (const HistoryEntry& kept : entries()) keep.insert(kept.id);
    audio_->prune(keep);
}

void HistoryStore::notify(const std::string& id, bool removed) {
    // Works on a copy, so a callback may replace itself through setOnChange while it is still
    // running.
    ChangeCallback callback = onChange();
    if (callback) callback(id, removed);
}

}  // namespace dovra
