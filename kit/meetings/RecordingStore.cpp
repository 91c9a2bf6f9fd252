/*
 * Keeps meeting recordings on disk under an account's folder: one folder per recording with a
 * sealed JSON record and its parts' sealed audio, and a sealed index beside them so that a listing
 * need not open every record. The records are the truth and the index a cache of summary rows: a
 * change reads the record afresh, writes it, then refreshes its row, and listings repair rows that
 * are missing or stale. Audio is written before the record that names it, and marked gone in the
 * record before its files are removed, so an interruption leaves files that removeLeftovers can
 * sweep. Changes such as update and appendPart refuse a closed or erased store, while reads go on
 * answering.
 */
#include "meetings/RecordingStore.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/PathRegistry.hpp"
#include "foundation/ReadWholeFile.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "storage/SecureBox.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace dovra {
namespace {

constexpr double kSecondsPerDay = 86'400;

// The span points into `text` and copies nothing, so the string has to outlive it; the callers
// keep the JSON text in a local until it is sealed.
std::span<const std::uint8_t> bytesOfText(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Removes a file or a folder tree; absence is no error.
void removeFromDisk(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // Turned into an exception because deleteRecording and removeAudio tell from a throw that
    // something stayed on disk.
    if (error) throw std::filesystem::filesystem_error("cannot remove", path, error);
}

// A missing file and one whose time cannot be read both give nullopt. listLocked treats that
// differently on each side: without a record time the row is left alone, without an index time
// every listed record is read again.
std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return time;
}

// A total order even for a NaN date.
double orderKey(const RecordingSummary& row) {
    // NaN compares false with everything, which would break the ordering std::stable_sort
    // requires. As minus infinity such a row sorts after every dated one in a newest-first list.
    const double seconds = row.createdAt.secondsSince2001;
    return std::isnan(seconds) ? -std::numeric_limits<double>::infinity() : seconds;
}

// The expiry passes touch only these two states; any other counts as work still going on and keeps
// the recording from being cleaned up.
bool isSettled(RecordingState state) {
    return state == RecordingState::ready || state == RecordingState::failed;
}

// Leaves every other field at its default; the callers then set what distinguishes their part,
// `pending` for a new local one and `remote` for one from the cloud.
RecordingPart newPart(std::string file, std::int64_t startMs, std::int64_t ms) {
    RecordingPart part;
    part.file = std::move(file);
    part.startMs = startMs;
    part.ms = ms;
    return part;
}

}  // namespace

// The sort is stable, so rows with the same date keep the order they came in.
void sortNewestFirst(std::vector<RecordingSummary>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RecordingSummary& a, const RecordingSummary& b) {
                         return orderKey(a) > orderKey(b);
                     });
}

// `box_` copies the pointer because `index_` moves the parameter away. Members are initialised in
// the order the class declares them, not the order written here, so `root_` and `box_` must stay
// declared before `index_`.
RecordingStore::RecordingStore(Made, const std::filesystem::path& accountFolder,
                               std::shared_ptr<const SecureBox> box,
                               std::shared_ptr<const Clock> clock)
    : root_(accountFolder / folderName),
      box_(box),
      index_{root_ / indexFileName, std::move(box)},
      clock_(std::move(clock)),
      removal_(removeFromDisk) {
    if (!box_) throw std::invalid_argument("RecordingStore needs a box");
    if (!clock_) throw std::invalid_argument("RecordingStore needs a clock");
}

std::shared_ptr<RecordingStore> RecordingStore::shared(const std::filesystem::path& accountFolder,
                                                       std::shared_ptr<const SecureBox> box,
                                                       std::shared_ptr<const Clock> clock) {
    return PathRegistry<RecordingStore>::instance().open(
        accountFolder / folderName,
        [&](const std::filesystem::path&) {
            // The lambda holds references and moves `box` and `clock` out of them, so it is good
            // for one run, within this call.
            return std::make_shared<RecordingStore>(Made{}, accountFolder, std::move(box),
                                                    std::move(clock));
        },
        [](RecordingStore& store) { return !store.isClosed(); });
}

// An id becomes a folder name under the root, so only hex digits and hyphens pass: no slash or dot
// can lead the path elsewhere. Case is accepted as it comes and not normalised, so ids are
// compared exactly. folderNames uses the same test to pass over entries that are not recordings.
bool RecordingStore::isValidID(std::string_view id) {
    if (id.empty() || id.size() > maxIDLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '-';
    });
}

namespace {
constexpr std::string_view kPartPrefix = "part-";
constexpr std::string_view kPartSuffix = ".audio";
}  // namespace

std::string RecordingStore::partFileName(std::int64_t number) {
    return std::string(kPartPrefix) + std::to_string(number) + std::string(kPartSuffix);
}

// The inverse of partFileName for numbers from zero up: "part-12.audio" gives 12. Leading zeros
// are accepted, so "part-007.audio" gives 7 although partFileName would write "part-7.audio".
std::optional<std::int64_t> RecordingStore::partNumberOf(std::string_view file) {
    // Prefix and suffix take 5 + 6 = 11 characters, so a name needs at least 12 to hold a digit.
    // The length test comes first and also keeps the two from overlapping in a short name.
    if (file.size() <= kPartPrefix.size() + kPartSuffix.size() || !file.starts_with(kPartPrefix) ||
        !file.ends_with(kPartSuffix)) {
        return std::nullopt;
    }
    const std::string_view digits =
        file.substr(kPartPrefix.size(), file.size() - kPartPrefix.size() - kPartSuffix.size());
    // Eighteen digits reach at most 999,999,999,999,999,999, below the int64 limit of about
    // 9.22e18, so the sum below cannot overflow.
    if (digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// Part names come out of the stored record and are joined to the recording's folder. A slash or a
// dot name would point outside that folder, and an embedded NUL would cut the path short when it
// reaches the system.
bool RecordingStore::isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void RecordingStore::setRemovalForTesting(Removal removal) {
    std::lock_guard guard(lock_);
    // An empty function puts the real removal back.
    removal_ = removal ? std::move(removal) : Removal(removeFromDisk);
}

void RecordingStore::markErased() {
    // Takes the writer's lock, so the flag changes between two writes and not in the middle of
    // one; a write that starts afterwards meets it in refuseWhenErased.
    StoreLock::Writing writing(lock_);
    erased_ = true;
}

void RecordingStore::close() {
    StoreLock::Writing writing(lock_);
    closed_ = true;
}

bool RecordingStore::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_ || erased_;
}

// To be called with the lock held, before anything is read or written for a change. Both flags
// give the same account-changed error, so a caller cannot tell closing from erasing.
void RecordingStore::refuseWhenErased() const {
    if (erased_ || closed_) throw APIError::accountChanged();
}

// ---- Records and the index, lock held.

std::optional<Recording> RecordingStore::readRecord(const std::string& id) const {
    // Every failure, whether reading, unsealing or parsing, ends as nullopt, the same answer as
    // for no record. Code that must tell the two apart, as addCloudRecording must, loads the file
    // itself.
    try {
        std::optional<Json> stored =
            SealedFile{folderOf(id) / recordFileName, box_}.loadIfPresent();
        if (!stored) return std::nullopt;
        Recording recording = recordingFromJson(*stored);
        // The folder's name is the id: a record that says otherwise (copied, or written by
        // hand) would list under an id no folder has, and be added again at every listing.
        recording.id = id;
        return recording;
    } catch (const std::exception&) {
        log::warn("recordings: a record reads as absent: {}", log::currentFailure());
        return std::nullopt;
    }
}

void RecordingStore::writeRecord(const Recording& recording) {
    const std::string text = recordingJsonText(recording);
    // Sealing is done before the disk write, so a failure to seal leaves the old record in place.
    const Bytes sealed = box_->seal(bytesOfText(text));
    lock_.outsideState([&] {
        writeAtomically(folderOf(recording.id) / recordFileName,
                        std::span<const std::uint8_t>(sealed));
    });
    // Runs after the record is on disk. If the index cannot be written this throws although the
    // change itself is stored, so an error here does not mean that nothing was saved.
    refreshIndexRow(recording);
}

RecordingStore::IndexRead RecordingStore::readIndex() const {
    IndexRead read;
    try {
        std::optional<Json> stored = index_.loadIfPresent();
        // No index yet: the rows are empty and the state stays at its default, which callers can
        // tell from both `read` and `unreadable`.
        if (!stored) return read;
        read.rows = recordingSummariesFromJson(*stored);
        read.state = IndexState::read;
    } catch (const std::exception&) {
        log::warn("recordings: the index is unreadable: {}", log::currentFailure());
        read.rows.clear();
        read.state = IndexState::unreadable;
    }
    return read;
}

void RecordingStore::writeIndex(const std::vector<RecordingSummary>& rows) const {
    const std::string text = recordingSummariesJsonText(rows);
    const Bytes sealed = box_->seal(bytesOfText(text));
    lock_.outsideState([&] { writeAtomically(index_.url, std::span<const std::uint8_t>(sealed)); });
}

std::vector<std::string> RecordingStore::folderNames() const {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(root_, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        if (isValidID(name)) names.push_back(std::move(name));
    }
    // A missing root is simply a store without recordings. Any other error is logged, and the
    // names gathered before it are still returned.
    if (error && error != std::errc::no_such_file_or_directory) {
        log::warn("recordings: the folder cannot be listed: {}", error.message());
    }
    // Directory order is unspecified; sorting makes scans repeatable, and with them the order of
    // rows that share a date.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<RecordingSummary> RecordingStore::scanFolders() const {
    std::vector<RecordingSummary> rows;
    for (const std::string& name : folderNames()) {
        if (std::optional<Recording> recording = readRecord(name)) rows.emplace_back(*recording);
    }
    return rows;
}

void RecordingStore::refreshIndexRow(const Recording& recording) {
    // With no index at all the rows start empty and the new index holds this one recording. The
    // others come back at the next listing, which finds their folders without rows.
    IndexRead read = readIndex();
    // An index that exists but cannot be read would lose every other row: the folders say
    // which recordings there are.
    if (read.state == IndexState::unreadable) read.rows = scanFolders();
    std::vector<RecordingSummary>& rows = read.rows;
    // Drops the old row before adding the new one, so a recording has one row here even if the
    // index listed it twice.
    std::erase_if(rows, [&](const RecordingSummary& row) { return row.id == recording.id; });
    rows.emplace_back(recording);
    writeIndex(rows);
}

// ---- Operations.

std::vector<RecordingSummary> RecordingStore::summaries() {
    std::vector<RecordingSummary> rows;
    {
        std::lock_guard guard(lock_);
        // False means the index already matches what was found, so the usual listing ends here
        // without asking for the writer's lock.
        if (!listLocked(rows)) {
            sortNewestFirst(rows);
            return rows;
        }
    }
    // Mended only when no write is under way, so a listing never waits for one's flush: a
    // recording's write puts its own row in the index, and a later listing mends what is left.
    StoreLock::Writing writing(lock_, std::try_to_lock);
    // The lock was let go since the first pass, so the list is built again before it is written;
    // otherwise a change made in between could be overwritten with old rows. If a writer is busy,
    // the rows of the first pass are returned as they are.
    if (writing.owns() && listLocked(rows) && !erased_ && !closed_) {
        // The rows are right whether or not they can be saved, so a failed write does not fail the
        // listing.
        ignoringFailure("recordings: mending the index", [&] { writeIndex(rows); });
    }
    sortNewestFirst(rows);
    return rows;
}

// Fills `rows` and answers whether the index on disk should be rewritten with them. It writes
// nothing itself and needs the lock held.
bool RecordingStore::listLocked(std::vector<RecordingSummary>& rows) const {
    IndexRead read = readIndex();
    if (read.state != IndexState::read) {
        rows = scanFolders();
        sortNewestFirst(rows);
        // An empty list is not written, so the next listing looks again.
        return !rows.empty();
    }

    // A record is written before its row: a row that never made it (the program ended between
    // the two writes, or the index write failed) is missing or stale. Missing rows are found by
    // their folders; a row is read again from its record when the record is not older than the
    // index. Only those records are opened.
    const std::optional<std::filesystem::file_time_type> indexTime = modificationTime(index_.url);
    std::map<std::string, std::size_t> listed;
    // emplace keeps the first position for an id that appears twice, so the first of such rows is
    // the one refreshed.
    for (std::size_t i = 0; i < read.rows.size(); ++i) listed.emplace(read.rows[i].id, i);
    bool changed = false;
    for (const std::string& name : folderNames()) {
        auto row = listed.find(name);
        if (row == listed.end()) {
            if (std::optional<Recording> recording = readRecord(name)) {
                read.rows.emplace_back(*recording);
                changed = true;
            }
            continue;
        }
        const std::optional<std::filesystem::file_time_type> recordTime =
            modificationTime(folderOf(name) / recordFileName);
        // Only a strictly older record is skipped. File times can be coarse: a record and an index
        // both stamped 10:00:05 leave open which came first, so the record is read; with the index
        // at 10:00:06 it is not.
        if (!recordTime || (indexTime && *recordTime < *indexTime)) continue;
        if (std::optional<Recording> recording = readRecord(name)) {
            RecordingSummary fresh(*recording);
            // A record read again merely because the times are equal usually matches its row;
            // comparing avoids rewriting the index for nothing.
            if (fresh != read.rows[row->second]) {
                read.rows[row->second] = std::move(fresh);
                changed = true;
            }
        }
    }
    rows = std::move(read.rows);
    return changed;
}

std::optional<Recording> RecordingStore::load(const std::string& id) {
    if (!isValidID(id)) return std::nullopt;
    std::lock_guard guard(lock_);
    return readRecord(id);
}

std::optional<Bytes> RecordingStore::partAudio(const std::string& id, int index) {
    if (!isValidID(id)) return std::nullopt;
    std::lock_guard guard(lock_);
    std::optional<Recording> recording = readRecord(id);
    if (!recording || index < 0 || static_cast<std::size_t>(index) >= recording->parts.size()) {
        return std::nullopt;
    }
    const RecordingPart& part = recording->parts[static_cast<std::size_t>(index)];
    // The mark in the record outranks the file: once removeAudio has set it, the audio counts as
    // gone even if its file is still there.
    if (part.audioUnavailable || !isPlainFileName(part.file)) return std::nullopt;
    const Bytes sealed = readWholeFile(folderOf(id) / part.file);
    // Sealed data is never shorter than the box's own overhead, so a smaller file is treated as no
    // audio without trying to open it.
    if (sealed.size() < SecureBox::overhead) return std::nullopt;
    try {
        return box_->open(sealed);
    } catch (const std::exception&) {
        log::warn("recordings: part audio does not open: {}", log::currentFailure());
        return std::nullopt;
    }
}

// Reading, changing and writing happen under one writer's lock, so two updates cannot lose each
// other's changes. `mutation` runs with that lock held, and if it throws nothing is written.
// Nullopt stands for an invalid id as well as for an absent or unreadable record.
std::optional<Recording> RecordingStore::update(const std::string& id, const Mutation& mutation) {
    if (!isValidID(id)) return std::nullopt;
    StoreLock::Writing writing(lock_);
    refuseWhenErased();
    std::optional<Recording> recording = readRecord(id);
    if (!recording) return std::nullopt;
    mutation(*recording);
    // The id names the folder: a change never moves a recording elsewhere.
    recording->id = id;
    writeRecord(*recording);
    return recording;
}

std::optional<Recording> RecordingStore::updatePart(const std::string& id, int index,
                                                    const PartMutation& mutation) {
    // An index out of range changes no part, yet the record is still written and returned; the
    // result alone does not show that the part existed.
    return update(id, [&](Recording& recording) {
        if (index >= 0 && static_cast<std::size_t>(index) < recording.parts.size()) {
            mutation(recording.parts[static_cast<std::size_t>(index)]);
        }
    });
}

Recording RecordingStore::create(const std::string& title, RecordingSource source,
                                 std::optional<Date> createdAt, RecordingState state) {
    StoreLock::Writing writing(lock_);
    refuseWhenErased();
    // The id has to pass isValidID, which a UUID's hex digits and hyphens do; otherwise load and
    // folderNames would not find the recording again.
    Recording recording(newUuidLowercase(), title, createdAt.value_or(clock_->date()), source,
                        state);
    writeRecord(recording);
    return recording;
}

int RecordingStore::appendPart(const std::string& id, std::span<const std::uint8_t> audio,
                               std::int64_t startMs, std::int64_t ms) {
    if (!isValidID(id) || audio.empty() || audio.size() > RecordingLimits::maxPartBytes) {
        throw APIError(400, "invalid_part");
    }
    StoreLock::Writing writing(lock_);
    refuseWhenErased();
    std::optional<Recording> recording = readRecord(id);
    if (!recording) throw APIError(404, "not_found");
    if (recording->parts.size() >= RecordingLimits::maxParts) throw APIError(413, "too_many_parts");
    // The count before adding is the new part's index: with parts 0 to 2 present, the next is 3,
    // stored in part-3.audio and returned to the caller.
    const int number = static_cast<int>(recording->parts.size());
    std::string file = partFileName(number);
    const Bytes sealed = box_->seal(audio);
    // The audio goes first, so the record never names a file that was not written. If the record
    // write then fails, the file stays unnamed until a retry writes the same name or
    // removeLeftovers sweeps it.
    lock_.outsideState(
        [&] { writeAtomically(folderOf(id) / file, std::span<const std::uint8_t>(sealed)); });
    RecordingPart part = newPart(std::move(file), startMs, ms);
    part.pending = true;
    recording->parts.push_back(std::move(part));
    writeRecord(*recording);
    return number;
}

Recording RecordingStore::addCloudRecording(
    const std::string& id, const std::string& title, Date createdAt, const std::string& text,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& parts) {
    if (!isValidID(id)) throw APIError(400, "invalid_memo");
    StoreLock::Writing writing(lock_);
    refuseWhenErased();

    // Nothing is replaced: what is there may hold transcripts or audio of this device.
    std::optional<Json> stored;
    // Loads the file directly instead of through readRecord, which would report an unreadable
    // record as absent and let it be overwritten. A readable one is returned unchanged, whatever
    // title or text was passed, so adding the same recording again does no harm to it.
    try {
        stored = SealedFile{folderOf(id) / recordFileName, box_}.loadIfPresent();
        if (stored) return recordingFromJson(*stored);
    } catch (const std::exception&) {
        log::warn("recordings: a cloud recording meets an unreadable record: {}",
                  log::currentFailure());
        throw APIError(409, "recording_exists");
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> sorted = parts;
    // Start times are running totals, so the parts must be in number order first. Given (2, 3000)
    // and (1, 5000), part 1 starts at 0 and part 2 at 5000.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Recording recording(id, title, createdAt, RecordingSource::cloud, RecordingState::ready);
    std::int64_t startMs = 0;
    for (const auto& [number, ms] : sorted) {
        // The file is named after the cloud's part number, not the position in the list, so
        // partNumberOf can get that number back from the name. No audio is written here;
        // writePartAudio supplies it later.
        RecordingPart part = newPart(partFileName(number), startMs, ms);
        part.remote = true;
        recording.parts.push_back(std::move(part));
        // The lengths come from outside, and a plain sum of very large ones would overflow, which
        // is undefined for signed integers.
        startMs = saturatingAdd(startMs, ms);
    }
    recording.original = text;
    recording.transcript = text;
    writeRecord(recording);
    return recording;
}

// Stores audio for a part the record already names and leaves the record and the index as they
// are. The size limit is its own, separate from the one appendPart applies.
void RecordingStore::writePartAudio(const std::string& id, int index,
                                    std::span<const std::uint8_t> audio) {
    if (!isValidID(id) || audio.empty() || audio.size() > maxDownloadedPartBytes) {
        throw APIError(400, "invalid_part");
    }
    StoreLock::Writing writing(lock_);
    refuseWhenErased();
    std::optional<Recording> recording = readRecord(id);
    if (!recording || index < 0 || static_cast<std::size_t>(index) >= recording->parts.size()) {
        throw APIError(404, "not_found");
    }
    const std::string& file = recording->parts[static_cast<std::size_t>(index)].file;
    if (!isPlainFileName(file)) throw APIError(404, "not_found");
    const Bytes sealed = box_->seal(audio);
    lock_.outsideState(
        [&] { writeAtomically(folderOf(id) / file, std::span<const std::uint8_t>(sealed)); });
}

void RecordingStore::deleteRecording(const std::string& id) {
    // The id becomes a path that is removed with everything below it, so this check has to come
    // before any use of it.
    if (!isValidID(id)) return;
    StoreLock::Writing writing(lock_);
    refuseWhenErased();
    // The row goes only with the record: a folder that stays keeps its row.
    removal_(folderOf(id));
    IndexRead read = readIndex();
    if (read.state == IndexState::unreadable) read.rows = scanFolders();
    std::erase_if(read.rows, [&](const RecordingSummary& row) { return row.id == id; });
    // The recording is already gone at this point, so a failed index write is not reported as a
    // failed deletion.
    ignoringFailure("recordings: writing the index after a deletion",
                    [&] { writeIndex(read.rows); });
}

void RecordingStore::removeAudio(const std::string& id) {
    // The marks are stored before any file is touched. If that write throws, all audio is still
    // there; if the program ends after it, partAudio already answers none and the files are left
    // for removeLeftovers. update takes the writer's lock itself, so it has to return before the
    // lock is taken below.
    std::optional<Recording> marked = update(id, [](Recording& recording) {
        for (RecordingPart& part : recording.parts) part.audioUnavailable = true;
        recording.audioExpired = true;
    });
    if (!marked) return;

    StoreLock::Writing writing(lock_);
    // One file that cannot be removed does not keep the others: the loop goes through all parts,
    // and the first failure is thrown at the end.
    std::exception_ptr first;
    for (const RecordingPart& part : marked->parts) {
        if (!isPlainFileName(part.file)) continue;
        try {
            removal_(folderOf(id) / part.file);
        } catch (const std::exception&) {
            log::warn("recordings: a part's audio cannot be removed: {}", log::currentFailure());
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void RecordingStore::removeAll() {
    // Tests neither flag, so it also runs on a store already marked erased or closed, where the
    // other changes are refused.
    StoreLock::Writing writing(lock_);
    ignoringFailure("recordings: removing the folder", [&] { removal_(root_); });
}

void RecordingStore::removeLeftovers(std::chrono::system_clock::time_point now) {
    StoreLock::Writing writing(lock_);
    if (erased_) return;
    sweepStaleTemporaries(root_, "", staleTemporaryAge, now);
    std::size_t removed = 0;
    for (const std::string& id : folderNames()) {
        const std::filesystem::path folder = folderOf(id);
        std::error_code error;
        // symlink_status does not follow links, so a link named like a recording is passed over
        // instead of having its target swept.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)))
            continue;
        sweepStaleTemporaries(folder, "", staleTemporaryAge, now);
        // Stays empty when the folder has no record or the record says its audio has expired; then
        // every part file old enough counts as unnamed.
        std::set<std::string, std::less<>> named;
        if (std::filesystem::exists(
                std::filesystem::symlink_status(folder / recordFileName, error))) {
            std::optional<Recording> recording = readRecord(id);
            // An unreadable record may name any of them.
            if (!recording) continue;
            if (!recording->audioExpired) {
                for (const RecordingPart& part : recording->parts) named.insert(part.file);
            }
        }
        removed += sweepUnnamedFiles(
            folder, kPartSuffix, [&](std::string_view name) { return named.contains(name); },
            staleTemporaryAge, now);
    }
    if (removed > 0) log::info("recordings: removed {} unnamed part files", removed);
}

int RecordingStore::expireAudio(int days, std::optional<Date> now) {
    // A retention below one day switches expiry off instead of removing everything.
    if (days < 1) return 0;
    const Date current = now.value_or(clock_->date());
    // With 30 days the cutoff lies 2,592,000 seconds before now; a recording made exactly then is
    // kept, since only earlier ones qualify.
    const double cutoff = current.secondsSince2001 - static_cast<double>(days) * kSecondsPerDay;
    int removed = 0;
    for (const RecordingSummary& row : summaries()) {
        // Written as a negated "less than" so that a NaN date, which compares false, counts as not
        // expired. Recordings already marked are passed over, so a file that could not be removed
        // in an earlier pass is left to removeLeftovers.
        if (!(row.createdAt.secondsSince2001 < cutoff) || row.audioExpired || !row.hasAudio ||
            row.pending || !isSettled(row.state)) {
            continue;
        }
        // A failure is confined to its recording: it is not counted and the pass goes on.
        if (ignoringFailure("recordings: expiring audio", [&] { removeAudio(row.id); })) {
            ++removed;
        }
    }
    return removed;
}

std::vector<std::string> RecordingStore::deleteExpired(int days, std::optional<Date> now,
                                                       const SkipTest& skip) {
    if (days < 1) return {};
    const Date current = now.value_or(clock_->date());
    const double cutoff = current.secondsSince2001 - static_cast<double>(days) * kSecondsPerDay;
    std::vector<std::string> deleted;
    for (const RecordingSummary& row : summaries()) {
        if (!(row.createdAt.secondsSince2001 < cutoff) || row.pending || !isSettled(row.state)) {
            continue;
        }
        // Asked after the cheap tests on the row and without the store's lock held.
        if (skip && skip(row.id)) continue;
        // The row may be stale: the record decides.
        std::optional<Recording> recording = load(row.id);
        // An absent or unreadable record is left alone, and so is one holding a job, even if the
        // row showed nothing pending. The date is tested again because the row's may be out of
        // date.
        if (!recording || recording->job || !(recording->createdAt.secondsSince2001 < cutoff)) {
            continue;
        }
        if (ignoringFailure("recordings: deleting an expired recording",
                            [&] { deleteRecording(row.id); })) {
            // Only ids whose deletion went through are returned, so the caller can clean up after
            // exactly those.
            deleted.push_back(row.id);
        }
    }
    return deleted;
}

}  // namespace dovra
