/*
 * Keeps each unfinished request as two sealed files and guards them against concurrent use,
 * account changes and interrupted writes. Changes take the writer's turn of one lock, check the
 * erased and closed flags, then replace or delete whole files. Files are written audio first and
 * removed record first, so an interruption leaves at worst audio without a record, which
 * sweepOrphans later clears. Listing runs without the lock and takes the turn only for its
 * deletions, checking again before it discards a damaged record.
 */
#include "stores/PendingJobStore.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Log.hpp"
#include "platform/APIError.hpp"
#include "storage/AccountPaths.hpp"
#include "storage/SecureBox.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace dovra {

namespace {

// The whole file, or nothing when it cannot be opened or read to its end; unlike a missing
// or unreadable file, an empty or short one is returned as it is.
std::optional<Bytes> readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes bytes;
    struct stat info {};
    // The size is only a hint for the reservation; the loop below reads until the end whatever it
    // says.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            // Bytes read so far are dropped, so a read error cannot pass for a damaged record,
            // which list would delete.
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    ::close(fd);
    return bytes;
}

// Throws when the seal does not open, the text is no JSON or the fields do not fit; each caller
// catches and decides whether the file stays.
PendingJob decodeJob(const SecureBox& box, const Bytes& sealed) {
    const Bytes plain = box.open(sealed);
    return PendingJob::fromJson(parseJson(stringOf(plain)));
}

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a link does not count as a regular file; nor
    // does a path whose status cannot be read.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

std::chrono::system_clock::time_point fileTime(const std::filesystem::path& path, bool& ok) {
    struct stat info {};
    // lstat gives the time of the entry itself, not of a link's target. When it fails, the
    // returned time means nothing and `ok` must be checked.
    ok = ::lstat(path.c_str(), &info) == 0;
    if (!ok) return {};
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

bool PendingJobStore::folderUsable() const {
    if (AccountPaths::isOwnFolder(directory_)) return true;
    log::warn("pending jobs: the store folder is not a folder of the account; left alone");
    return false;
}

PendingJobStore::PendingJobStore(const std::filesystem::path& accountDirectory,
                                 std::shared_ptr<const SecureBox> box)
    : directory_(accountDirectory / folderName), box_(std::move(box)) {}

// "v1.1700000000000.ab" becomes "v1_1700000000000_ab". Both files of a job share this stem, which
// is how sweepOrphans pairs them.
std::string PendingJobStore::fileStem(std::string_view requestID) {
    std::string stem(requestID);
    std::replace(stem.begin(), stem.end(), '.', '_');
    return stem;
}

std::filesystem::path PendingJobStore::jobPath(std::string_view requestID) const {
    return directory_ / (fileStem(requestID) + jobExtension);
}

std::filesystem::path PendingJobStore::audioPath(std::string_view requestID) const {
    return directory_ / (fileStem(requestID) + audioExtension);
}

void PendingJobStore::save(const PendingJob& job, const Bytes& audio) {
    StoreLock::Writing writing(lock_);
    // Checked once the writer's turn is held: close and removeAll need the same turn, so neither
    // flag can change before both files are written.
    if (erased_ || closed_) throw APIError::accountChanged();
    if (!folderUsable()) {
        throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                "the pending jobs folder is not a folder of the account");
    }
    // The job's own write flushes the folder for both files.
    const Bytes sealed = box_->seal(audio);
    lock_.outsideState([&] { writeAtomicallyBeforeAnother(audioPath(job.requestID), sealed); });
    writeJobLocked(job);
}

// Errors pass through: save hands them to its caller, while rewrite swallows them.
void PendingJobStore::writeJobLocked(const PendingJob& job) const {
    const std::string text = dumpSorted(job.toJson());
    const Bytes sealed = box_->seal(bytesOf(text));
    lock_.outsideState([&] { writeAtomically(jobPath(job.requestID), sealed); });
}

// A damaged record is only logged and left in place here; deleting it is left to list.
std::optional<PendingJob> PendingJobStore::loadLocked(const std::string& requestID) const {
    const std::optional<Bytes> sealed = readFile(jobPath(requestID));
    if (!sealed) return std::nullopt;
    try {
        return decodeJob(*box_, *sealed);
    } catch (...) {
        log::info("pending job unreadable: {}", log::currentFailure());
        return std::nullopt;
    }
}

// Loads, changes and writes back under a single writer's turn, so two changes to the same job
// cannot overwrite each other. `change` returns false to say nothing needs writing.
template <typename Change>
void PendingJobStore::rewrite(const std::string& requestID, Change change) {
    StoreLock::Writing writing(lock_);
    if (erased_ || closed_ || !folderUsable()) return;
    std::optional<PendingJob> job = loadLocked(requestID);
    // A job that is already gone is not created anew, so a late mark cannot bring back a removed
    // request.
    if (!job) return;
    if (!change(*job)) return;
    ignoringFailure("pending job rewrite", [&] { writeJobLocked(*job); });
}

void PendingJobStore::markSent(const std::string& requestID) {
    rewrite(requestID, [](PendingJob& job) {
        job.sent = true;
        return true;
    });
}

void PendingJobStore::markAutoBlocked(const std::string& requestID) {
    rewrite(requestID, [](PendingJob& job) {
        job.autoBlocked = true;
        return true;
    });
}

void PendingJobStore::attachDeviceText(const std::optional<std::string>& deviceRequestID,
                                       const std::optional<std::string>& deviceText,
                                       const std::string& requestID) {
    // Text without a device request id is dropped before the comparison, so clearing an already
    // clear job counts as no change.
    const std::optional<std::string> text = deviceRequestID ? deviceText : std::nullopt;
    rewrite(requestID, [&](PendingJob& job) {
        // Equal values skip the sealing and the file write.
        if (job.deviceRequestID == deviceRequestID && job.deviceText == text) return false;
        job.deviceRequestID = deviceRequestID;
        job.deviceText = text;
        return true;
    });
}

std::optional<Bytes> PendingJobStore::audio(const std::string& requestID) {
    // Takes the plain lock, not the writer's turn, so it can run while a writer has let go of the
    // lock to flush. closed_ is not asked, so audio stays readable after close.
    std::lock_guard guard(lock_);
    if (erased_ || !folderUsable()) return std::nullopt;
    const std::optional<Bytes> sealed = readFile(audioPath(requestID));
    if (!sealed) return std::nullopt;
    try {
        return box_->open(*sealed);
    } catch (...) {
        log::info("pending audio unreadable: {}", log::currentFailure());
        return std::nullopt;
    }
}

void PendingJobStore::remove(const std::string& requestID) {
    StoreLock::Writing writing(lock_);
    if (erased_ || !folderUsable()) return;
    std::error_code ignored;
    // The record goes first: were the audio removed first, an interruption would leave a record
    // that lists as a job but has no audio.
    std::filesystem::remove(jobPath(requestID), ignored);
    std::filesystem::remove(audioPath(requestID), ignored);
}

void PendingJobStore::discardDamaged(const std::filesystem::path& path, const Bytes& seen) {
    StoreLock::Writing writing(lock_);
    // The caller read the file without the lock, so the state is checked again here.
    if (erased_ || !folderUsable()) return;
    // A save may have put a good record in its place since it was read.
    if (readFile(path) != seen) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::vector<PendingJob> PendingJobStore::list(Date now) {
    std::vector<PendingJob> kept;
    if (erased_ || !folderUsable()) return kept;
    // Paths are gathered before any is handled, because the loop below deletes from the same
    // folder. If the scan stops on an error, the records found so far are still processed.
    std::vector<std::filesystem::path> records;
    std::error_code error;
    std::filesystem::directory_iterator it(directory_, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (it->path().extension() == jobExtension && isRegularFile(it->path())) {
            records.push_back(it->path());
        }
    }
    for (const std::filesystem::path& path : records) {
        const std::optional<Bytes> sealed = readFile(path);
        if (!sealed) {
            log::info("pending job skipped: cannot read it");
            continue;
        }
        PendingJob job;
        try {
            job = decodeJob(*box_, *sealed);
        } catch (...) {
            log::warn("pending job discarded: {}", log::currentFailure());
            // Takes the writer's turn itself, as does remove below, so list must not be called
            // with the lock held.
            discardDamaged(path, *sealed);
            continue;
        }
        // A job exactly 604,800 seconds old is kept; one second more and it goes.
        if (now.secondsSince2001 - job.createdAt.secondsSince2001 > expirySeconds) {
            remove(job.requestID);
            continue;
        }
        kept.push_back(std::move(job));
    }
    // Jobs created at the same time keep the order in which the folder gave them.
    std::stable_sort(kept.begin(), kept.end(), [](const PendingJob& a, const PendingJob& b) {
        return a.createdAt < b.createdAt;
    });
    return kept;
}

void PendingJobStore::close() {
    StoreLock::Writing writing(lock_);
    // Only save and rewrite look at this flag, and nothing sets it back; reading, listing and
    // removing go on.
    closed_ = true;
}

void PendingJobStore::removeAll() {
    StoreLock::Writing writing(lock_);
    // Set before the deletion and never reset, so the store stays erased even if some files could
    // not be deleted.
    erased_ = true;
    std::error_code ignored;
    // folderUsable is not needed here: if the folder is a link, remove_all deletes the link and
    // not what it points to.
    std::filesystem::remove_all(directory_, ignored);
}

void PendingJobStore::sweepOrphans(Date now) {
    // save writes the audio before its record; holding the turn keeps this scan from falling
    // between the two.
    StoreLock::Writing writing(lock_);
    if (erased_ || !folderUsable()) return;
    const auto age = std::chrono::seconds(static_cast<std::int64_t>(expirySeconds));
    const auto bound = now.toSystem() - age;
    sweepStaleTemporaries(directory_, "", age, now.toSystem());

    std::set<std::string> stems;
    std::vector<std::filesystem::path> sounds;
    std::error_code error;
    std::filesystem::directory_iterator it(directory_, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::path& path = it->path();
        // Any entry with the record extension protects its audio, even one that cannot be read or
        // decoded.
        if (path.extension() == jobExtension) stems.insert(path.stem().string());
        if (path.extension() == audioExtension && isRegularFile(path)) sounds.push_back(path);
    }
    // After a broken scan a record may have been missed, and its audio would look like an orphan,
    // so nothing is removed.
    if (error) return;
    for (const std::filesystem::path& path : sounds) {
        if (stems.contains(path.stem().string())) continue;
        bool ok = false;
        const auto modified = fileTime(path, ok);
        // With now at day 10 the bound is day 3: audio last changed on day 2 is removed, on day 4
        // kept. Audio whose time cannot be read is kept too.
        if (!ok || modified >= bound) continue;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

}  // namespace dovra
