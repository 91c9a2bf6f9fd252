/*
 * Keeps one sealed audio file per id in a folder, and treats a flag file in that folder as the
 * on/off switch, looked up on disk at each check. A save takes the lock twice: first to check the
 * flag and note the generation, then, after sealing without the lock, to compare the generation
 * and write. Operations that change the folder take the writer's turn, so each waits for a write
 * under way and then sees its result. Ids reach the disk only through fileName, which lets prune
 * compare directory entries with ids.
 */
#include "stores/DictationAudioArchive.hpp"
#include "foundation/Ascii.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Log.hpp"
#include "storage/AccountPaths.hpp"
#include "storage/HexDigest.hpp"
#include "storage/SecureBox.hpp"

#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace dovra {
namespace {

constexpr std::string_view kSealedSuffix = ".sealed";
constexpr std::size_t kMaxPlainIdLength = 96;

// Neither a dot nor a slash passes, so an id such as "../x" can't lead out of the folder; fileName
// hashes it instead.
bool isPlainId(std::string_view id) {
    if (id.empty() || id.size() > kMaxPlainIdLength) return false;
    for (char c : id) {
        if (!isAsciiAlphanumeric(c) && c != '_' && c != '-') return false;
    }
    return true;
}

bool endsWithSealed(const std::string& name) {
    // The size test must come first: for a name shorter than the suffix the subtraction below
    // would wrap round. "enabled.flag" doesn't match, which is why the flag outlives the removals.
    return name.size() >= kSealedSuffix.size() &&
           name.compare(name.size() - kSealedSuffix.size(), kSealedSuffix.size(), kSealedSuffix) ==
               0;
}

std::optional<Bytes> readFile(const std::filesystem::path& path) {
    // Opening at the end makes tellg give the size. An empty file yields empty Bytes, not nullopt.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    Bytes content(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(content.data()), size)) return std::nullopt;
    return content;
}

}  // namespace

DictationAudioArchive::DictationAudioArchive(std::filesystem::path folder,
                                             std::shared_ptr<const SecureBox> box)
    : folder_(std::move(folder)), box_(std::move(box)) {}

std::string DictationAudioArchive::fileName(std::string_view id) {
    std::string name = isPlainId(id) ? std::string(id) : hexDigest(id);
    name += kSealedSuffix;
    return name;
}

bool DictationAudioArchive::folderUsable() const {
    if (AccountPaths::isOwnFolder(folder_)) return true;
    log::warn("audio archive: the folder is not a folder of the account; left alone");
    return false;
}

void DictationAudioArchive::sweepOnceLocked() const {
    if (swept_) return;
    if (!folderUsable()) return;
    // Set only after the folder has passed the check, so a refused folder leaves the sweep to a
    // later call.
    swept_ = true;
    sweepStaleTemporaries(folder_, "", staleTemporaryAge, std::chrono::system_clock::now());
}

bool DictationAudioArchive::flagExists() const {
    if (!folderUsable()) return false;
    // A lookup that fails counts as no flag, so archiving then reads as off.
    std::error_code ignored;
    return std::filesystem::exists(folder_ / flagFileName, ignored);
}

bool DictationAudioArchive::isEnabled() const {
    std::lock_guard guard(lock_);
    sweepOnceLocked();
    return !invalidated_ && flagExists();
}

void DictationAudioArchive::setEnabled(bool on) {
    StoreLock::Writing writing(lock_);
    sweepOnceLocked();
    if (invalidated_) return;
    // Raised even when the switch already stands at this value, and before anything below can
    // throw, so a failed switch still supersedes saves in flight.
    ++generation_;
    if (on) {
        if (!folderUsable()) {
            throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                    "the audio archive folder is not a folder of the account");
        }
        lock_.outsideState([&] { writeAtomically(folder_ / flagFileName, std::string_view("1")); });
    } else {
        std::error_code ignored;
        std::filesystem::remove(folder_ / flagFileName, ignored);
    }
}

// Saving in two stages keeps slow sealing from blocking readers and writers; the price is that the
// checks have to be repeated before the write.
bool DictationAudioArchive::save(std::span<const std::uint8_t> audio, const std::string& id) {
    if (audio.empty() || audio.size() > maxAudioBytes) return false;

    std::uint64_t noted = 0;
    std::function<void()> hook;
    {
        std::lock_guard guard(lock_);
        sweepOnceLocked();
        if (invalidated_ || !flagExists()) return false;
        noted = generation_;
        // Copied so that it can run without the lock; a hook that calls setEnabled would otherwise
        // wait for the lock held here.
        hook = beforeSealHook_;
    }
    if (hook) hook();

    Bytes sealed;
    try {
        sealed = box_->seal(audio);
    } catch (...) {
        log::warn("audio archive: sealing failed: {}", log::currentFailure());
        return false;
    }

    StoreLock::Writing writing(lock_);
    // Switched, emptied or closed while sealing: this audio belongs to a choice the user undid.
    if (invalidated_ || generation_ != noted) return false;
    // The generation alone isn't enough: the flag file can vanish from disk without a call to this
    // class. Conversely, off and on again during sealing takes the generation from 3 to 5, so the
    // save is dropped although the flag is back.
    if (!flagExists()) return false;
    try {
        // The state lock is let go for the flush but the writer's turn is kept, so a deleteAll or
        // close called now runs after this file is in place and removes it too.
        lock_.outsideState(
            [&] { writeAtomically(fileFor(id), std::span<const std::uint8_t>(sealed)); });
        return true;
    } catch (...) {
        log::warn("audio archive: writing failed: {}", log::currentFailure());
        return false;
    }
}

bool DictationAudioArchive::hasAudio(const std::string& id) const {
    std::lock_guard guard(lock_);
    sweepOnceLocked();
    if (!folderUsable()) return false;
    std::error_code ignored;
    // Tells only that the file exists; load can still return nothing if it can't be read or
    // opened.
    return std::filesystem::exists(fileFor(id), ignored);
}

std::optional<Bytes> DictationAudioArchive::load(const std::string& id) const {
    std::lock_guard guard(lock_);
    sweepOnceLocked();
    if (!folderUsable()) return std::nullopt;
    // A missing or unreadable file ends here without a log line; only one that was read but can't
    // be opened is logged below.
    std::optional<Bytes> sealed = readFile(fileFor(id));
    if (!sealed) return std::nullopt;
    try {
        return box_->open(*sealed);
    } catch (...) {
        log::warn("audio archive: an entry cannot be opened: {}", log::currentFailure());
        return std::nullopt;
    }
}

void DictationAudioArchive::remove(const std::string& id) {
    StoreLock::Writing writing(lock_);
    sweepOnceLocked();
    if (!folderUsable()) return;
    std::error_code ignored;
    std::filesystem::remove(fileFor(id), ignored);
}

// `keep` holds file names, not ids. Null removes all sealed files, and so does an empty set.
void DictationAudioArchive::removeSealedFiles(const std::set<std::string>* keep) {
    if (!folderUsable()) return;
    // Paths are collected first because removing entries during a directory iteration may or may
    // not show up in it. If listing breaks off, those found so far are still removed.
    std::vector<std::filesystem::path> doomed;
    std::error_code error;
    std::filesystem::directory_iterator it(folder_, error);
    // A folder that is missing or cannot be listed holds nothing to remove.
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!endsWithSealed(name)) continue;
        if (keep != nullptr && keep->count(name) != 0) continue;
        doomed.push_back(it->path());
    }
    for (const std::filesystem::path& path : doomed) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

void DictationAudioArchive::prune(const std::set<std::string>& keep) {
    std::set<std::string> names;
    // Ids are turned into names because a hashed name can't be turned back into its id.
    for (const std::string& id : keep) names.insert(fileName(id));
    StoreLock::Writing writing(lock_);
    sweepOnceLocked();
    removeSealedFiles(&names);
}

void DictationAudioArchive::deleteAll() {
    StoreLock::Writing writing(lock_);
    ++generation_;
    removeSealedFiles(nullptr);
    if (!folderUsable()) return;
    // Whatever their age: a temporary file holds audio too, and none can be a save under way,
    // since saves write in the writer's turn.
    sweepStaleTemporaries(folder_, "", std::chrono::seconds(0),
                          std::chrono::system_clock::time_point::max());
    // The sweep above covers what the first access would have removed, so that one is no longer
    // needed.
    swept_ = true;
}

// Leaves invalidated_ alone, so unlike after close a later setEnabled isn't ignored.
void DictationAudioArchive::removeFolder() {
    StoreLock::Writing writing(lock_);
    ++generation_;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void DictationAudioArchive::close() {
    StoreLock::Writing writing(lock_);
    // save tests this mark after sealing, so the generation needn't be raised here.
    invalidated_ = true;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void DictationAudioArchive::setBeforeSealHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    beforeSealHook_ = std::move(hook);
}

}  // namespace dovra
