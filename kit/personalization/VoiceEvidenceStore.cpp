/*
 * Keeps sealed dictation clips in a folder under the account directory, beside one record of their
 * state, has a service compare them with a stored reference voice, and learns pairs from the
 * confirmed clips it submits. A clip enters through keepDictation; upkeep then prunes, checks
 * speakers and refreshes the profile, and status and learnedPairs read the resulting observations.
 * Apart from switching on and full removal, record changes go through update, which reads the
 * record again under lock_ and saves only real differences. epoch_ rises on close and on removal,
 * so long work notes it first and a later write with the old value is cancelled. Clips are kept
 * only once setEnabled(true) and then setReference have succeeded.
 */
#include "personalization/VoiceEvidenceStore.hpp"

#include "audio/AudioSplitter.hpp"
#include "foundation/AtomicWrite.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "foundation/PathRegistry.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ReadWholeFile.hpp"
#include "personalization/PersonalizationError.hpp"
#include "personalization/PersonalizationService.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "platform/APIError.hpp"
#include "storage/SecureBox.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace dovra {
namespace {

constexpr std::size_t kMaxIdLength = 64;
// 16000 * 2 gives 32000 bytes for each second of minClipSeconds. refreshProfile compares the
// decoded PCM with this, so a clip one byte short is refused.
constexpr std::int64_t kMinClipBytes = 16000 * 2 * VoiceEvidence::minClipSeconds;

// keepDictation builds a file name as id + ".audio", so the id may hold only hex digits and
// dashes. A slash or a dot would let the name point outside the evidence folder. An empty id and
// one of 65 characters both fail.
bool isEvidenceId(const std::string& id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '-';
    });
}

// Confirmed for the speaker check and eligible for the refresh, on the stored fields alone.
bool isConfirmedShape(const KeptDictation& entry) {
    // Both length bounds are inclusive. An entry marked profiled no longer passes, which is how a
    // clip that was submitted or refused drops out of later refreshes.
    return entry.complete && entry.ms >= VoiceEvidence::minKeptMs &&
           entry.ms <= VoiceEvidence::maxKeptMs && entry.isUsable() && !entry.profiled;
}

// Collects the ids whose observations may count. The exists callback is asked only for usable
// entries, and callers pass memoExists, so an entry whose memo is gone adds nothing.
std::set<std::string> usableIds(const EvidenceState& state,
                                const std::function<bool(const std::string&)>& exists) {
    std::set<std::string> ids;
    for (const KeptDictation& entry : state.kept) {
        if (entry.isUsable() && exists(entry.id)) ids.insert(entry.id);
    }
    return ids;
}

// Filters the observations down to those that may be learned from. Callers build the id set with
// usableIds first; an observation whose kept entry has gone is left out even when its time is
// still good.
std::vector<EvidenceObservation> matchedObservations(const EvidenceState& state,
                                                     const std::set<std::string>& ids,
                                                     std::int64_t now) {
    std::vector<EvidenceObservation> matched;
    for (const EvidenceObservation& observation : state.observations) {
        // Times up to one day ahead of now are accepted, which tolerates a clock that was moved
        // back. At the old end the limit is strict: an observation windowMs - 1 old counts, one
        // exactly windowMs old does not. pruneState uses the same limits, so both agree on what is
        // still live.
        if (!observation.id.empty() && observation.at >= 0 &&
            observation.at <= now + VoiceEvidence::dayMs &&
            now - observation.at <= VoiceEvidence::windowMs - 1 && ids.contains(observation.id)) {
            matched.push_back(observation);
        }
    }
    return matched;
}

}  // namespace

// The message text is the same whatever kind is passed, so a handler that must tell kinds apart
// has to read the kind.
VoiceEvidenceError::VoiceEvidenceError(Kind kind)
    : std::runtime_error("VoiceEvidenceError.notReady"), kind_(kind) {}

std::shared_ptr<VoiceEvidenceStore> VoiceEvidenceStore::make(
    const std::filesystem::path& accountDirectory, std::shared_ptr<const SecureBox> box,
    std::shared_ptr<PersonalizationStore> personalization, std::function<bool()> isCurrent,
    std::function<Date()> clock, TimeZone zone, std::shared_ptr<const PrivateTempDir> temporary) {
    // personalization is copied here, not moved, because setOnReset is still called on it below.
    std::shared_ptr<VoiceEvidenceStore> store(new VoiceEvidenceStore(
        accountDirectory, std::move(box), personalization, std::move(isCurrent), std::move(clock),
        std::move(zone), std::move(temporary)));
    // The store holds the personalization store by shared pointer. A strong pointer in the reset
    // callback would close a cycle and neither would be freed, so the callback holds a weak one
    // and does nothing once the store is gone.
    std::weak_ptr<VoiceEvidenceStore> weak = store;
    personalization->setOnReset([weak] {
        if (auto evidence = weak.lock()) evidence->removeAllReporting();
    });
    return store;
}

// Opens the store through a registry keyed by the record's path, so callers for one account can
// share one lock, epoch and cache. The last callback answers false for a closed store. The
// arguments captured by reference are moved from only if the registry calls the factory.
std::shared_ptr<VoiceEvidenceStore> VoiceEvidenceStore::shared(
    const std::filesystem::path& accountDirectory, std::shared_ptr<const SecureBox> box,
    std::shared_ptr<PersonalizationStore> personalization, std::function<bool()> isCurrent,
    std::function<Date()> clock, TimeZone zone, std::shared_ptr<const PrivateTempDir> temporary) {
    return PathRegistry<VoiceEvidenceStore>::instance().open(
        accountDirectory / fileName,
        [&](const std::filesystem::path&) {
            return make(accountDirectory, std::move(box), std::move(personalization),
                        std::move(isCurrent), std::move(clock), std::move(zone),
                        std::move(temporary));
        },
        [](VoiceEvidenceStore& store) { return !store.isClosed(); });
}

bool VoiceEvidenceStore::isClosed() const {
    // The callback runs before lock_ is taken, so it is not called under the store's lock from
    // here.
    if (isCurrent_ && !isCurrent_()) return true;
    std::lock_guard guard(lock_);
    return closed_;
}

// Needs lock_ held, since closed_ is read directly. isClosed is the variant for callers without
// the lock.
bool VoiceEvidenceStore::openLocked() const { return !closed_ && isCurrent_(); }

void VoiceEvidenceStore::close() {
    StoreLock::Writing writing(lock_);
    // Raising the epoch makes unforced writes still in progress fail in update with
    // CancellationError. closed_ is never set back, so the object stays shut for good.
    ++epoch_;
    closed_ = true;
    cache_.reset();
}

// recovery_ reads file_.url, and box is copied into file_ before it is moved into box_, so file_
// has to be initialised before both. Member declaration order decides that, not the order of this
// list. Until the hooks are set, every memo counts as existing and audio is held for
// maxRetentionDays.
VoiceEvidenceStore::VoiceEvidenceStore(const std::filesystem::path& accountDirectory,
                                       std::shared_ptr<const SecureBox> box,
                                       std::shared_ptr<PersonalizationStore> personalization,
                                       std::function<bool()> isCurrent, std::function<Date()> clock,
                                       TimeZone zone,
                                       std::shared_ptr<const PrivateTempDir> temporary)
    : file_{accountDirectory / fileName, box},
      recovery_(file_.url),
      folder_(accountDirectory / folderName),
      box_(std::move(box)),
      personalization_(std::move(personalization)),
      isCurrent_(std::move(isCurrent)),
      clock_(std::move(clock)),
      zone_(std::move(zone)),
      memoExists_([](const std::string&) { return true; }),
      retentionDays_([] { return VoiceEvidence::maxRetentionDays; }),
      temporary_(std::move(temporary)) {}

void VoiceEvidenceStore::setMemoExists(std::function<bool(const std::string&)> memoExists) {
    std::lock_guard guard(hooksLock_);
    memoExists_ = std::move(memoExists);
}

void VoiceEvidenceStore::setRetentionDays(std::function<int()> retentionDays) {
    std::lock_guard guard(hooksLock_);
    retentionDays_ = std::move(retentionDays);
}

bool VoiceEvidenceStore::memoExists(const std::string& id) const {
    // The hook is copied under hooksLock_ and called after the lock is released. It may therefore
    // take its own locks or even replace the hook without deadlock. An empty hook counts as "the
    // memo exists".
    std::function<bool(const std::string&)> exists;
    {
        std::lock_guard guard(hooksLock_);
        exists = memoExists_;
    }
    return !exists || exists(id);
}

int VoiceEvidenceStore::retentionWindowDays() const {
    std::function<int()> days;
    {
        std::lock_guard guard(hooksLock_);
        days = retentionDays_;
    }
    const int d = days ? days() : VoiceEvidence::maxRetentionDays;
    // Only 1 to 29 days are accepted from the hook. A value of 7 is used as it is, while 0, -1 or
    // 30 fall back to maxRetentionDays.
    return d >= 1 && d <= 29 ? d : VoiceEvidence::maxRetentionDays;
}

// The exact opposite of the test in markAudioExpired. With a window of 7 days, a clip exactly 7
// days old is still inside, and one millisecond older is outside. Change both together, or a clip
// could be read after it was due to expire.
bool VoiceEvidenceStore::insideRetention(const KeptDictation& entry) const {
    return entry.createdMs >= nowMs() - retentionWindowDays() * VoiceEvidence::dayMs;
}

std::uint64_t VoiceEvidenceStore::currentEpoch() const {
    std::lock_guard guard(lock_);
    return epoch_;
}

std::int64_t VoiceEvidenceStore::nowMs(std::optional<Date> date) const {
    return date.value_or(clock_()).millisecondsSince1970();
}

// Needs lock_ held and does not throw for a damaged record: the caller gets an empty state, which
// carries no consent, so the feature reads as switched off. A missing file gives the same empty
// state but counts as readable. recovery_ remembers which of the two it was.
EvidenceState VoiceEvidenceStore::readLocked() const {
    try {
        std::optional<Json> json = file_.loadIfPresent();
        EvidenceState state = json ? EvidenceState::fromJson(*json) : EvidenceState{};
        recovery_.noteReadable();
        return state;
    } catch (const std::exception&) {
        // Damaged or foreign: nothing stored, and no consent. Every read finds it again: said
        // once.
        if (!recovery_.pending())
            log::warn("voice evidence: the record is unreadable: {}", log::currentFailure());
        recovery_.noteUnreadable();
    }
    return EvidenceState{};
}

EvidenceState VoiceEvidenceStore::state() const {
    std::lock_guard guard(lock_);
    return readLocked();
}

std::optional<KeptDictation> VoiceEvidenceStore::keptEntry(const std::string& id) const {
    const EvidenceState current = state();
    for (const KeptDictation& entry : current.kept) {
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

bool VoiceEvidenceStore::isEnabled() const {
    return state().consent == VoiceEvidence::consentVersion;
}

// Each part takes its own look at the state, so the answer is a snapshot that may be outdated by
// the next statement. Work that writes later must also carry an epoch, which update checks under
// the lock.
bool VoiceEvidenceStore::isAllowed() const {
    return !isClosed() && personalization_->isConsented() && isEnabled();
}

bool VoiceEvidenceStore::isActive() const { return isAllowed() && state().reference.has_value(); }

// Used around slow steps such as service calls. Switching off and on again in the meantime leaves
// isAllowed true but raises the epoch, so work begun under the earlier consent still stops.
bool VoiceEvidenceStore::allowedAt(std::uint64_t epoch) const {
    return isAllowed() && currentEpoch() == epoch;
}

// Switching off deletes the record and all clips, not just the consent, and throws if the deletion
// fails. Switching on needs personalization consent and an existing analysis, and leaves the rest
// of the record as it was.
void VoiceEvidenceStore::setEnabled(bool on) {
    if (!on) {
        removeAllReporting();
        return;
    }
    if (!isCurrent_()) throw PersonalizationError(PersonalizationError::Kind::accountChanged);
    if (!personalization_->isConsented() || !personalization_->analysis())
        throw VoiceEvidenceError(VoiceEvidenceError::Kind::notReady);
    StoreLock::Writing writing(lock_);
    // The account check above ran without the lock, so the store may have been closed since. It is
    // repeated here, where nothing can close the store before the record is read.
    if (!openLocked()) throw PersonalizationError(PersonalizationError::Kind::accountChanged);
    EvidenceState current = readLocked();
    current.consent = VoiceEvidence::consentVersion;
    recovery_.beforeWrite();
    // The JSON is built before outsideState is entered, so the save works on its own copy and does
    // not touch shared state.
    const Json record = current.toJson();
    lock_.outsideState([&] { file_.save(record); });
    cache_.reset();
}

// Needs lock_ held for writing. Both deletions are attempted even if the first fails, and only the
// first error is put into failure; a null failure means errors are dropped. The record goes first,
// so an interruption leaves clips that no record names instead of a record naming clips that are
// gone.
void VoiceEvidenceStore::removeLocked(std::exception_ptr* failure) noexcept {
    ++epoch_;
    cache_.reset();
    std::error_code error;
    std::filesystem::remove(file_.url, error);
    // Something already missing is the wanted result, so it is not reported as a failure.
    if (error && error != std::errc::no_such_file_or_directory && failure && !*failure) {
        *failure = std::make_exception_ptr(
            std::filesystem::filesystem_error("cannot remove", file_.url, error));
    }
    error.clear();
    std::filesystem::remove_all(folder_, error);
    if (error && error != std::errc::no_such_file_or_directory && failure && !*failure) {
        *failure = std::make_exception_ptr(
            std::filesystem::filesystem_error("cannot remove", folder_, error));
    }
}

void VoiceEvidenceStore::removeAll() noexcept {
    StoreLock::Writing writing(lock_);
    removeLocked(nullptr);
}

void VoiceEvidenceStore::removeAllReporting() {
    std::exception_ptr failure;
    {
        StoreLock::Writing writing(lock_);
        removeLocked(&failure);
    }
    // Rethrown after the write lock is released, so handlers may call back into the store.
    if (failure) std::rethrow_exception(failure);
}

// The single path for record edits made after consent. The change callback gets a fresh copy read
// under the lock, so it must find its entry again and not rely on an earlier snapshot. force skips
// only the epoch test; a closed store or a changed account still throws. Ordinary edits do not
// raise epoch_, so several updates can share one starting epoch.
void VoiceEvidenceStore::update(std::uint64_t epoch, bool force, const Change& change) {
    StoreLock::Writing writing(lock_);
    if (!force && epoch != epoch_) throw CancellationError();
    if (!openLocked()) throw PersonalizationError(PersonalizationError::Kind::accountChanged);
    EvidenceState current = readLocked();
    // A second copy is kept to detect a change that changed nothing, such as updateKept with an id
    // that is no longer there.
    const EvidenceState read = current;
    change(current);
    // Nothing to write: a record that could not be read stays as it is.
    if (current == read) return;
    recovery_.beforeWrite();
    const Json record = current.toJson();
    lock_.outsideState([&] { file_.save(record); });
    // The cached pairs were learned from the previous record, so they are dropped once the new one
    // is saved.
    cache_.reset();
}

// Marks clips older than the cutoff and hands their file names back, leaving deletion to the
// caller. If update throws before the callback runs, files stays empty and nothing is deleted. The
// entry itself stays, because its observations still need it.
void VoiceEvidenceStore::markAudioExpired(std::uint64_t epoch, bool force, std::int64_t cutoff,
                                          std::vector<std::string>& files) {
    update(epoch, force, [&](EvidenceState& current) {
        for (KeptDictation& entry : current.kept) {
            if (!entry.audioExpired && entry.createdMs < cutoff) {
                entry.audioExpired = true;
                files.push_back(entry.file);
            }
        }
    });
}

void VoiceEvidenceStore::storeReference(std::uint64_t epoch, bool force, const Bytes& wav,
                                        bool& stored) {
    update(epoch, force, [&](EvidenceState& current) {
        // Consent is tested again on the fresh record, since it may have been withdrawn after the
        // caller looked. stored is set before the save, so it means something only if update
        // returns without throwing.
        if (current.consent != VoiceEvidence::consentVersion) return;
        current.reference = wav;
        stored = true;
    });
}

void VoiceEvidenceStore::markProfiled(std::uint64_t epoch, bool force, const std::string& id) {
    updateKept(epoch, force, id, [](KeptDictation& entry) { entry.profiled = true; });
}

// Sets the two values refreshProfile reads next time: the day blocks a second attempt on the same
// day, and the id sends this entry to the back of the queue.
void VoiceEvidenceStore::markTried(std::uint64_t epoch, bool force, const std::string& id,
                                   std::int64_t day) {
    update(epoch, force, [&](EvidenceState& current) {
        current.last = id;
        current.triedDay = day;
    });
}

void VoiceEvidenceStore::markChecked(std::uint64_t epoch, bool force, std::int64_t ms) {
    update(epoch, force, [&](EvidenceState& current) { current.checkedAt = ms; });
}

// The id sets come from a snapshot taken by pruneExpired, but the removal is applied to the fresh
// record, so entries added in between survive.
void VoiceEvidenceStore::pruneState(std::uint64_t epoch, bool force,
                                    const std::set<std::string>& removeIds, std::int64_t now,
                                    const std::set<std::string>& keepIds) {
    update(epoch, force, [&](EvidenceState& current) {
        std::erase_if(current.kept,
                      [&](const KeptDictation& entry) { return removeIds.contains(entry.id); });
        std::erase_if(current.observations, [&](const EvidenceObservation& observation) {
            return observation.id.empty() || observation.at < 0 ||
                   observation.at > now + VoiceEvidence::dayMs ||
                   now - observation.at >= VoiceEvidence::windowMs ||
                   !keepIds.contains(observation.id);
        });
    });
}

// If no entry has this id the record stays unchanged, and update then writes nothing.
void VoiceEvidenceStore::updateKept(std::uint64_t epoch, bool force, const std::string& id,
                                    const EntryChange& change) {
    update(epoch, force, [&](EvidenceState& current) {
        for (KeptDictation& entry : current.kept) {
            if (entry.id == id) {
                change(entry);
                return;
            }
        }
    });
}

// The observation, the profiled mark and the refresh time go into one update, so they are saved
// together. Split up, a failure in between could leave a submitted clip eligible for another
// refresh.
void VoiceEvidenceStore::recordRefresh(std::uint64_t epoch, bool force, const std::string& id,
                                       std::int64_t at,
                                       const std::vector<VoiceEvidence::Pair>& pairs,
                                       std::int64_t now) {
    update(epoch, force, [&](EvidenceState& current) {
        current.observations =
            VoiceEvidence::mergeObservation(std::move(current.observations), id, at, pairs, now);
        for (KeptDictation& entry : current.kept) {
            if (entry.id == id) {
                entry.profiled = true;
                break;
            }
        }
        current.refreshedAt = now;
    });
}

// Best effort: errors are ignored. A clip that stays behind without a record entry can be
// collected later by removeLeftovers.
void VoiceEvidenceStore::removeAudioFile(const std::string& name) const noexcept {
    std::error_code ignored;
    std::filesystem::remove(folder_ / name, ignored);
}

// Returns true only if both the sealed clip and its entry were stored and the store was still
// active with the same epoch afterwards. Failures are logged and reported as false, so a caller
// can go on without this clip.
bool VoiceEvidenceStore::keepDictation(const std::string& id, const Bytes& audio, std::int64_t ms,
                                       bool complete, Date createdAt) {
    if (!complete || audio.empty() || audio.size() > VoiceEvidence::maxAudioBytes ||
        ms < VoiceEvidence::minKeptMs || ms > VoiceEvidence::maxKeptMs || !isEvidenceId(id)) {
        return false;
    }
    try {
        if (!isActive() || !memoExists(id)) return false;
        expireAudio(nowMs());
        // Noted before the file is written. If the evidence is removed while the clip is being
        // sealed, the update below is cancelled and the new clip is deleted again.
        const std::uint64_t epoch0 = currentEpoch();
        const std::string name = id + ".audio";
        try {
            // The evidence folder may be made, the account folder never: an account that is
            // gone stays gone.
            const std::filesystem::path account = folder_.parent_path();
            if (!std::filesystem::is_directory(account)) return false;
            // mkdir makes a single level only, unlike create_directories, so it cannot bring back
            // a missing account folder. EEXIST is the usual case from the second clip on.
            if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
                throw std::system_error(errno, std::generic_category(), "evidence folder");
            // The file is written before the record names it, so a saved entry does not point at a
            // clip that was never written.
            writeAtomically(folder_ / name, box_->seal(audio));
            const std::int64_t created = nowMs(createdAt);
            update(epoch0, false, [&](EvidenceState& current) {
                // Keeping the same id again replaces the old entry. The new one starts without a
                // share or any checked or profiled mark, so the clip is judged afresh.
                std::erase_if(current.kept,
                              [&](const KeptDictation& entry) { return entry.id == id; });
                KeptDictation entry;
                entry.id = id;
                entry.createdMs = created;
                entry.ms = ms;
                entry.file = name;
                entry.complete = true;
                current.kept.push_back(std::move(entry));
            });
            if (isActive() && currentEpoch() == epoch0) return true;
        } catch (const std::exception&) {
            log::info("voice evidence: a dictation was not kept: {}", log::currentFailure());
        }
        // Reached when the update failed or when access ended right after it. In both cases the
        // clip must not stay on disk.
        removeAudioFile(name);
    } catch (const std::exception&) {
        log::info("voice evidence: a dictation was not kept: {}", log::currentFailure());
    }
    return false;
}

// Returns how many entries were newly marked. Entries marked earlier are skipped, so a second call
// with the same time normally returns 0.
int VoiceEvidenceStore::expireAudio(std::int64_t now) {
    const std::int64_t cutoff = now - retentionWindowDays() * VoiceEvidence::dayMs;
    std::vector<std::string> files;
    ignoringFailure(
        "voice evidence: expiring audio",
        [&] { markAudioExpired(currentEpoch(), false, cutoff, files); }, LogLevel::Info);
    for (const std::string& file : files) removeAudioFile(file);
    return static_cast<int>(files.size());
}

// Removes entries whose memo is gone or that are older than windowMs, drops observations that lost
// their entry or their time window, then expires audio. It works from a snapshot so that the memo
// hook runs without lock_. The result counts the dropped observations: 5 observations with 3 still
// matching give 2.
int VoiceEvidenceStore::pruneExpired(std::optional<Date> date) {
    const std::int64_t now = nowMs(date);
    const EvidenceState current = state();
    std::vector<KeptDictation> removed;
    std::set<std::string> removeIds;
    for (const KeptDictation& entry : current.kept) {
        if (!memoExists(entry.id) || entry.createdMs < now - VoiceEvidence::windowMs) {
            removed.push_back(entry);
            removeIds.insert(entry.id);
        }
    }
    std::set<std::string> keepIds;
    for (const KeptDictation& entry : current.kept) {
        // An entry that is not usable stays in the record but does not protect its observations.
        if (!removeIds.contains(entry.id) && entry.isUsable()) keepIds.insert(entry.id);
    }
    std::size_t matched = 0;
    for (const EvidenceObservation& observation : current.observations) {
        if (!observation.id.empty() && observation.at >= 0 &&
            observation.at <= now + VoiceEvidence::dayMs &&
            now - observation.at < VoiceEvidence::windowMs && keepIds.contains(observation.id)) {
            ++matched;
        }
    }
    const auto dropped = static_cast<int>(current.observations.size() - matched);
    if (!removed.empty() || dropped > 0) {
        ignoringFailure(
            "voice evidence: pruning",
            [&] { pruneState(currentEpoch(), false, removeIds, now, keepIds); }, LogLevel::Info);
        for (const KeptDictation& entry : removed) removeAudioFile(entry.file);
    }
    expireAudio(now);
    return dropped > 0 ? dropped : 0;
}

void VoiceEvidenceStore::removeLeftovers(std::chrono::system_clock::time_point now) {
    // Held through the whole sweep, so the record cannot be rewritten between reading the names
    // and deleting files.
    std::lock_guard guard(lock_);
    sweepStaleTemporaries(folder_, "", staleTemporaryAge, now);
    // This read also sets the pending flag tested next, so it has to come first.
    const EvidenceState current = readLocked();
    // An unreadable record may name any of them.
    if (recovery_.pending()) return;
    // The transparent comparator lets the sweep look up a string_view without building a string
    // for each file. Expired entries are left out, so a clip whose earlier deletion failed is
    // treated as unnamed.
    std::set<std::string, std::less<>> named;
    for (const KeptDictation& entry : current.kept) {
        if (!entry.audioExpired) named.insert(entry.file);
    }
    const std::size_t removed = sweepUnnamedFiles(
        folder_, ".audio", [&](std::string_view name) { return named.contains(name); },
        staleTemporaryAge, now);
    if (removed > 0) log::info("voice evidence: removed {} unnamed clips", removed);
}

// Stores the reference voice as WAV and answers whether it was taken. It returns false without
// consent, for PCM that referenceWAV refuses, and when the write fails or is cancelled. A caller
// that recorded for a while can pass the epoch from its start, so that a removal in between voids
// the result.
bool VoiceEvidenceStore::setReference(const Bytes& pcm, std::optional<std::uint64_t> epoch) {
    try {
        const std::uint64_t e = epoch.value_or(currentEpoch());
        if (!isCurrent_() || !personalization_->isConsented()) return false;
        if (state().consent != VoiceEvidence::consentVersion) return false;
        const std::optional<Bytes> wav = VoiceEvidence::referenceWAV(pcm, 16000);
        if (!wav) return false;
        bool stored = false;
        storeReference(e, false, *wav, stored);
        return stored;
    } catch (const std::exception&) {
        return false;
    }
}

// Without evidence consent all fields keep their defaults; with consent but no access only the
// first is true. Otherwise the fields say whether a reference is still needed, how many
// observations count, on how many days they fall, and whether pairs were learned. Three
// observations on two days in zone_ give 3 and 2.
VoiceEvidenceStatus VoiceEvidenceStore::status() const {
    if (state().consent != VoiceEvidence::consentVersion) return {};
    if (!isAllowed()) return {true, false, 0, 0, false};
    const EvidenceState current = state();
    const std::int64_t now = nowMs();
    const auto exists = [this](const std::string& id) { return memoExists(id); };
    const std::vector<EvidenceObservation> matched =
        matchedObservations(current, usableIds(current, exists), now);
    std::set<std::int64_t> days;
    for (const EvidenceObservation& observation : matched)
        days.insert(VoiceEvidence::dayIndex(observation.at, zone_));
    const auto pairs = VoiceEvidence::learnPairs(matched, now, 0, zone_);
    return {true, !current.reference.has_value(), static_cast<int>(matched.size()),
            static_cast<int>(days.size()), !pairs.empty()};
}

// The sort is stable, so entries with the same creation time keep their record order and repeated
// runs visit them alike.
std::vector<KeptDictation> VoiceEvidenceStore::keptNewestFirst(std::vector<KeptDictation> kept) {
    std::stable_sort(kept.begin(), kept.end(), [](const KeptDictation& a, const KeptDictation& b) {
        return a.createdMs > b.createdMs;
    });
    return kept;
}

// A missing, unreadable or unopenable clip gives nullopt, and callers skip the entry without
// marking it.
std::optional<Bytes> VoiceEvidenceStore::openKeptAudio(const KeptDictation& entry) const {
    try {
        return box_->open(readWholeFile(folder_ / entry.file));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs the periodic work in a fixed order: prune, check speakers, refresh the profile. Pruning
// comes first and runs even when the feature is inactive. An error in the speaker check ends the
// run before the refresh, which depends on confirmed entries.
void VoiceEvidenceStore::upkeep(const PersonalizationService& service,
                                const std::vector<std::string>& languages,
                                const std::string& language, ClipDecoder decoder,
                                std::optional<Date> date, std::stop_token stop) {
    try {
        const std::int64_t now = nowMs(date);
        pruneExpired(date);
        if (!isActive()) return;
        if (!VoiceEvidence::isWithin(state().checkedAt, now, VoiceEvidence::dayMs)) {
            // The time is saved before the checks start, so a run that fails halfway is not
            // repeated at once but waits out the day.
            markChecked(currentEpoch(), false, now);
            checkSpeakers(service, languages, VoiceEvidence::speakerChecksPerRun, stop);
        }
    } catch (const std::exception&) {
        log::info("voice evidence: speaker check ended: {}", log::currentFailure());
        return;
    }
    ignoringFailure(
        "voice evidence: profile refresh",
        [&] { refreshProfile(service, language, nowMs(date), std::move(decoder), stop); },
        LogLevel::Info);
}

// Makes two passes over the kept clips, newest first. Those longer than maxShortMs are sent first;
// shorter ones are sent only if no longer clip was confirmed. All writes carry the starting epoch,
// so a reset cancels them.
void VoiceEvidenceStore::checkSpeakers(const PersonalizationService& service,
                                       const std::vector<std::string>& languages, int limit,
                                       std::stop_token stop) {
    const std::uint64_t epoch0 = currentEpoch();
    const EvidenceState initial = state();
    if (!initial.reference) return;
    const Bytes& reference = *initial.reference;
    int checks = 0;
    bool confirmed = false;
    std::vector<std::string> shortCandidates;

    // Sends one entry's audio; answers whether the pass must stop here.
    enum class Next { goOn, stop };
    auto ask = [&](const KeptDictation& entry, const Bytes& audio, bool full) -> Next {
        // Sets the checked mark even when there is no share, so that a clip the service could not
        // judge is not sent again. Full and short checks use separate fields.
        auto record = [&](std::optional<double> share) {
            updateKept(epoch0, false, entry.id, [&](KeptDictation& kept) {
                if (full) {
                    kept.checked = true;
                    kept.share = share;
                } else {
                    kept.shortChecked = true;
                    kept.shortShare = share;
                }
            });
        };
        std::optional<double> share;
        try {
            share = service.speakers(audio, reference, languages, stop);
        } catch (const APIError& error) {
            // Too many requests: nothing is recorded, so the clip can be sent in a later run.
            if (error.status == 429) return Next::stop;
            // A rejected status concerns this clip, so it is marked and the pass goes on. Other
            // errors leave the clip unmarked and end the run through upkeep.
            if (!VoiceEvidence::isRejectedStatus(error.status)) throw;
            if (!allowedAt(epoch0)) return Next::stop;
            record(std::nullopt);
            if (auto fresh = keptEntry(entry.id); fresh && isConfirmedShape(*fresh)) {
                // One confirmed short clip is enough and ends the pass. After a confirmed long
                // clip the pass goes on, but the short pass is no longer needed.
                if (!full) return Next::stop;
                confirmed = true;
            }
            return Next::goOn;
        }
        if (!allowedAt(epoch0)) return Next::stop;
        record(share);
        // Only answered requests count. With a limit of 3, two answers and one rejection leave
        // room for one more request.
        ++checks;
        if (auto fresh = keptEntry(entry.id); fresh && isConfirmedShape(*fresh)) {
            if (!full) return Next::stop;
            confirmed = true;
        }
        return Next::goOn;
    };

    for (const KeptDictation& entry : keptNewestFirst(initial.kept)) {
        if (checks >= limit) return;
        if (!isAllowed()) return;
        if (!memoExists(entry.id)) continue;
        // A clip confirmed in an earlier run also makes the short pass needless, but only while
        // its audio can still be opened and so be used for a refresh.
        if (isConfirmedShape(entry) && !entry.audioExpired && insideRetention(entry) &&
            openKeptAudio(entry)) {
            confirmed = true;
        }
        if (entry.ms <= VoiceEvidence::maxShortMs) {
            if (entry.complete && entry.ms >= VoiceEvidence::minKeptMs && !entry.share &&
                !entry.shortShare && !entry.checked && !entry.shortChecked && !entry.audioExpired &&
                insideRetention(entry) && openKeptAudio(entry)) {
                // Only the id is kept. The first pass may take long, so the second one reads the
                // entry again before using it.
                shortCandidates.push_back(entry.id);
            }
            continue;
        }
        if (entry.share || entry.checked || entry.audioExpired) continue;
        if (!insideRetention(entry)) continue;
        const std::optional<Bytes> audio = openKeptAudio(entry);
        if (!audio) continue;
        if (audio->size() > VoiceEvidence::maxAudioBytes) {
            // Marked without being sent, because its size will not change and it would be opened
            // again in each run.
            updateKept(epoch0, false, entry.id, [](KeptDictation& kept) { kept.checked = true; });
            continue;
        }
        // Access is tested again right before the audio is handed to the service, since consent
        // may have ended since the loop began.
        if (!allowedAt(epoch0)) return;
        if (ask(entry, *audio, true) == Next::stop) return;
    }
    if (confirmed) return;
    for (const std::string& id : shortCandidates) {
        if (checks >= limit) return;
        if (!isAllowed()) return;
        const std::optional<KeptDictation> entry = keptEntry(id);
        if (!entry) continue;
        if (!entry->complete || entry->ms < VoiceEvidence::minKeptMs ||
            entry->ms > VoiceEvidence::maxShortMs || entry->share || entry->checked ||
            entry->shortShare || entry->shortChecked) {
            continue;
        }
        if (entry->audioExpired || !insideRetention(*entry)) continue;
        const std::optional<Bytes> audio = openKeptAudio(*entry);
        if (!audio) continue;
        if (!allowedAt(epoch0)) return;
        if (ask(*entry, *audio, false) == Next::stop) return;
    }
}

// Submits at most one confirmed clip and records what came back. It returns true only when an
// observation was recorded. An attempt already made on the same day in zone_, or a refresh within
// refreshIntervalMs, ends it early.
bool VoiceEvidenceStore::refreshProfile(const PersonalizationService& service,
                                        const std::string& language, std::int64_t now,
                                        ClipDecoder decoder, std::stop_token stop) {
    const std::uint64_t epoch0 = currentEpoch();
    if (!isAllowed()) return false;
    const EvidenceState initial = state();
    const std::int64_t today = VoiceEvidence::dayIndex(now, zone_);
    if (initial.triedDay && *initial.triedDay == today) return false;
    if (VoiceEvidence::isWithin(initial.refreshedAt, now, VoiceEvidence::refreshIntervalMs))
        return false;
    std::set<std::string> observed;
    for (const EvidenceObservation& observation : initial.observations)
        observed.insert(observation.id);
    const std::vector<KeptDictation> order = keptNewestFirst(initial.kept);
    if (!decoder) {
        decoder = [this](const Bytes& audio, int seconds, std::stop_token token) {
            return decodeClip(audio, seconds, std::move(token));
        };
    }

    std::optional<KeptDictation> chosen;
    Bytes pcm;
    for (int walk = 0; walk < 2 && !chosen; ++walk) {
        for (const KeptDictation& entry : order) {
            // The first walk skips the entry tried last and the second visits only that one. With
            // last = B and order A, B, C the visits are A, C, then B, so one failing clip cannot
            // block the others.
            if ((walk == 0) == (entry.id == initial.last)) continue;
            if (!memoExists(entry.id)) continue;
            if (!isConfirmedShape(entry)) continue;
            if (observed.contains(entry.id)) continue;
            if (entry.audioExpired || !insideRetention(entry)) continue;
            const std::optional<Bytes> audio = openKeptAudio(entry);
            if (!audio) continue;
            std::optional<Bytes> decoded;
            try {
                decoded = decoder(*audio, VoiceEvidence::maxClipSeconds, stop);
            } catch (const CancellationError&) {
                // The time limit, not the clip: nothing is marked, the entry stays usable.
                throw;
            } catch (const std::exception&) {
                log::info("voice evidence: a kept dictation did not decode: {}",
                          log::currentFailure());
            }
            // Must come before the length test: a decoder stopped early may return too little
            // audio, and the clip would then be marked as spent for no fault of its own.
            checkCancelled(stop);
            if (!decoded || static_cast<std::int64_t>(decoded->size()) < kMinClipBytes) {
                // A clip that is too short or does not decode is marked profiled, so later runs
                // pass it over, and the walk moves on to the next.
                markProfiled(epoch0, false, entry.id);
                continue;
            }
            chosen = entry;
            pcm = std::move(*decoded);
            break;
        }
    }
    if (!chosen) return false;
    if (!isAllowed()) return false;
    // Saved before the request, so if the submission fails there is no second attempt that day and
    // the next one starts with other clips.
    markTried(epoch0, false, chosen->id, today);
    const Bytes wav = makeWAV(pcm, 16000);
    pcm.clear();
    std::optional<Json> profile;
    try {
        profile = service.submitRecordings(wav, language, stop);
    } catch (const APIError& error) {
        // A rejection rules out this clip for good. Any other error is passed on, leaving the clip
        // eligible on another day.
        if (!VoiceEvidence::isRejectedStatus(error.status)) throw;
        markProfiled(epoch0, false, chosen->id);
        return false;
    }
    if (!profile) return false;
    // The request ran without the lock, so consent, memo and entry are all tested again. A result
    // for a clip deleted in the meantime is discarded.
    if (!allowedAt(epoch0) || !memoExists(chosen->id)) return false;
    const std::optional<KeptDictation> fresh = keptEntry(chosen->id);
    if (!fresh || !isConfirmedShape(*fresh)) return false;
    // The observation is dated by when the dictation was made, not by now, so it leaves the window
    // together with its clip. now sets the refresh time.
    recordRefresh(epoch0, false, fresh->id, fresh->createdMs, VoiceEvidence::parseSwaps(*profile),
                  now);
    return true;
}

// readPCM takes a path, so the opened clip is written to a temporary file for the time of
// decoding.
Bytes VoiceEvidenceStore::decodeClip(const Bytes& audio, int seconds, std::stop_token stop) const {
    std::shared_ptr<const PrivateTempDir> temporary = temporary_;
    if (!temporary) temporary = std::make_shared<PrivateTempDir>();
    const std::filesystem::path file = temporary->createFile("dovra-evidence-", ".m4a");
    // Created before the write, so the file is deleted on every way out, including exceptions. It
    // is declared after temporary and is therefore destroyed first, while the directory object
    // still exists.
    struct Remove {
        std::filesystem::path file;
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    } remove{file};
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(audio.data()),
                  static_cast<std::streamsize>(audio.size()));
        // Flushed before the test, so that a write error still held in the buffer, such as a full
        // disk, shows up here. The inner scope closes the file before readPCM opens it.
        out.flush();
        if (!out) throw std::system_error(EIO, std::generic_category(), "writing a clip");
    }
    return AudioSplitter::readPCM(file, seconds, std::move(stop));
}

// Returns the pairs learned from the current observations, reusing the cached result for up to
// learnedPairsSeconds within one epoch. An inactive store gives an empty list even if a cached one
// exists.
std::vector<VoiceEvidence::Pair> VoiceEvidenceStore::learnedPairs() {
    if (!isActive()) return {};
    const Date t = clock_();
    EvidenceState current;
    std::uint64_t e = 0;
    {
        std::lock_guard guard(lock_);
        if (cache_ && cache_->epoch == epoch_ &&
            (cache_->at > t ||
             t.secondsSince2001 - cache_->at.secondsSince2001 < learnedPairsSeconds)) {
            return cache_->pairs;
        }
        // Epoch and record are taken under one lock so they belong together. Learning then runs
        // without it, because memoExists calls a hook that may take its own time and locks.
        e = epoch_;
        current = readLocked();
    }
    const std::int64_t now = nowMs(t);
    const auto exists = [this](const std::string& id) { return memoExists(id); };
    std::vector<VoiceEvidence::Pair> pairs = VoiceEvidence::learnPairs(
        matchedObservations(current, usableIds(current, exists), now), now, 0, zone_);
    std::lock_guard guard(lock_);
    // If the evidence was removed or the store closed during learning, the epoch differs and the
    // result is not cached, since it comes from a record that is gone.
    if (epoch_ == e) cache_ = Cache{e, t, pairs};
    return pairs;
}

}  // namespace dovra
