#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"
#include "foundation/StoreLock.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingSummary.hpp"
#include "storage/SealedFile.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra {

class Clock;
class SecureBox;

// One account's meeting recordings in the folder "recordings" of the account folder: per
// recording a folder named by its id holding "meta.sealed" (the Recording) and the sealed audio
// of its parts, plus "index.sealed", the list of summary rows. Every file is sealed with the
// installation's box. No cache: each operation reads and writes whole files.
//
// A file that cannot be read, opened or decoded reads as absent and stays on disk. A record
// always has the id its folder is named by. The index loses no rows: a listing adds the rows
// of recording folders the index lacks and reads a row again from a record not older than the
// index (a row refresh cut short), and a row refresh or deletion that finds the index present
// but unreadable rebuilds the list from the folders first.
//
// Any thread may call it. One lock (not recursive) serialises all file work, except that a
// change holds the writer's turn throughout and lets go of the lock while it flushes, so reads
// meanwhile find the files as the last acknowledged write left them; ids and sizes are tested
// before it is taken. The mutation handed to update runs under it and must not call the
// store. After markErased or close every write fails with APIError 401 "account_changed" and
// nothing is created on disk.
class RecordingStore {
    // Only shared() makes one, so no caller can open a second object on the same file.
    struct Made {
        explicit Made() = default;
    };

public:
    static constexpr const char* folderName = "recordings";
    static constexpr const char* indexFileName = "index.sealed";
    static constexpr const char* recordFileName = "meta.sealed";
    static constexpr std::size_t maxIDLength = 64;
    static constexpr std::size_t maxDownloadedPartBytes = 3'000'000;

    // Changes a record in place, under the store's lock; may throw, and then nothing is written.
    using Mutation = std::function<void(Recording&)>;
    using PartMutation = std::function<void(RecordingPart&)>;
    // Whether text retention must leave a recording alone; called without the lock held.
    using SkipTest = std::function<bool(const std::string& id)>;
    // Removes a file or a folder with everything in it; a path that does not exist is no error,
    // any other failure throws. Replaceable for tests, since a test run as root cannot make a
    // removal fail through permissions.
    using Removal = std::function<void(const std::filesystem::path&)>;

    // Touches no file. Made only by shared().
    RecordingStore(Made, const std::filesystem::path& accountFolder,
                   std::shared_ptr<const SecureBox> box, std::shared_ptr<const Clock> clock);
    RecordingStore(const RecordingStore&) = delete;
    // The process's one store of this account folder (see PathRegistry): two objects on one
    // file would drop each other's writes. Once that store is closed the next call makes a new
    // one. The only way to make one.
    static std::shared_ptr<RecordingStore> shared(const std::filesystem::path& accountFolder,
                                                  std::shared_ptr<const SecureBox> box,
                                                  std::shared_ptr<const Clock> clock);
    RecordingStore& operator=(const RecordingStore&) = delete;

    // 1 to 64 characters, each a hexadecimal digit (either case) or "-".
    static bool isValidID(std::string_view id);
    // "part-<number>.audio".
    static std::string partFileName(std::int64_t number);
    // N of a part file named "part-N.audio" (N a decimal number without sign), else nothing.
    static std::optional<std::int64_t> partNumberOf(std::string_view fileName);

    // Newest first; rows of equal date in index order. An unreadable index is rebuilt from the
    // folders (and written when not empty).
    std::vector<RecordingSummary> summaries();
    std::optional<Recording> load(const std::string& id);
    // The opened audio of part `index`, unless the part is marked unavailable or its file is
    // missing or does not open.
    std::optional<Bytes> partAudio(const std::string& id, int index);
    // Applies `mutation` to the stored record, writes it and refreshes its row; returns the
    // record as written, or nothing for an invalid id or no readable record. The record keeps
    // its id whatever the mutation does. Throws the mutation's error (nothing written) or the
    // write's.
    std::optional<Recording> update(const std::string& id, const Mutation& mutation);
    // As update, the mutation applied to part `index` only when there is one.
    std::optional<Recording> updatePart(const std::string& id, int index,
                                        const PartMutation& mutation);
    // A new recording with a fresh lower-case UUID, created at `createdAt` or the clock's now.
    Recording create(const std::string& title, RecordingSource source,
                     std::optional<Date> createdAt, RecordingState state);
    // Seals `audio` as the next part's file and appends the part; returns its index. Throws
    // APIError 400 "invalid_part" (invalid id, empty or over 1,000,000 bytes), 404 "not_found",
    // 413 "too_many_parts" (already 2,000 parts), or the write's error.
    int appendPart(const std::string& id, std::span<const std::uint8_t> audio, std::int64_t startMs,
                   std::int64_t ms);
    // The local recording of a memo whose audio lies in the cloud: parts sorted by number,
    // laid end to end, all remote; state ready; both texts `text`. An existing readable record
    // is returned unchanged; an existing unreadable one stays and the call throws APIError 409
    // "recording_exists". Throws 400 "invalid_memo" for an invalid id.
    Recording addCloudRecording(const std::string& id, const std::string& title, Date createdAt,
                                const std::string& text,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& parts);
    // Seals downloaded audio under part `index`'s file; the record is not changed. Throws
    // APIError 400 "invalid_part" (invalid id, empty or over 3,000,000 bytes) or 404
    // "not_found" (no record, no such part).
    void writePartAudio(const std::string& id, int index, std::span<const std::uint8_t> audio);
    // Removes the recording's folder, then its row. Nothing for an invalid id. A removal that
    // fails for any reason but absence throws and leaves the row; a failure to write the index
    // afterwards is only logged.
    void deleteRecording(const std::string& id);
    // Marks every part's audio unavailable and the recording's audio expired (through update),
    // then removes the part files. Throws the update's error (nothing removed), or, after trying
    // every part, the first part file it could not remove.
    void removeAudio(const std::string& id);
    // Removes the whole folder; a failure is only logged.
    void removeAll();
    // Removes the audio of the ready or failed recordings without a job created before
    // `now` (or the clock's now) minus `days`; nothing below 1 day. Answers how many.
    int expireAudio(int days, std::optional<Date> now = std::nullopt);
    // Deletes the ready or failed recordings without a job created before the cutoff, but
    // those `skip` names; nothing below 1 day. Answers the ids deleted, in list order.
    std::vector<std::string> deleteExpired(int days, std::optional<Date> now, const SkipTest& skip);

    // Removes what killed writes left once older than the temporaries' bound: temporaries in the
    // folder and in each recording's folder, and part audio that no record names (a part's audio
    // is written before the record that adds it) or whose recording's audio expired. A folder
    // whose record is unreadable keeps its audio. Never throws.
    void removeLeftovers(std::chrono::system_clock::time_point now);

    // The account's erasure: from now on every write fails with APIError 401 "account_changed".
    void markErased();
    // The account's close: writes fail as after markErased; reading stays possible. Final.
    void close();
    bool isClosed() const;

    const std::filesystem::path& root() const { return root_; }
    void setRemovalForTesting(Removal removal);

private:
    enum class IndexState { missing, unreadable, read };
    struct IndexRead {
        IndexState state = IndexState::missing;
        std::vector<RecordingSummary> rows;
    };

    std::filesystem::path folderOf(const std::string& id) const { return root_ / id; }
    // Lock held, for all below; the writes with the writer's turn, flushing with the lock let
    // go.
    void refuseWhenErased() const;
    std::optional<Recording> readRecord(const std::string& id) const;
    void writeRecord(const Recording& recording);
    IndexRead readIndex() const;
    void writeIndex(const std::vector<RecordingSummary>& rows) const;
    // The names in the folder that are recording ids, sorted.
    std::vector<std::string> folderNames() const;
    // The rows of every folder whose record reads, in name order.
    std::vector<RecordingSummary> scanFolders() const;
    // The rows as the index should hold them, mended from the folders where the index is
    // missing, unreadable or behind a record; whether the index wants writing.
    bool listLocked(std::vector<RecordingSummary>& rows) const;
    void refreshIndexRow(const Recording& recording);
    // A part file name that stays inside the recording's folder.
    static bool isPlainFileName(const std::string& name);

    const std::filesystem::path root_;
    const std::shared_ptr<const SecureBox> box_;
    const SealedFile index_;
    const std::shared_ptr<const Clock> clock_;

    mutable StoreLock lock_;
    bool erased_ = false;
    bool closed_ = false;
    Removal removal_;
};

// Newest first by creation date; equal dates keep their order.
void sortNewestFirst(std::vector<RecordingSummary>& rows);

}  // namespace dovra
