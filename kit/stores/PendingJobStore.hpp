#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"
#include "foundation/StoreLock.hpp"
#include "stores/PendingJob.hpp"

namespace dovra {

class SecureBox;

// The account's unfinished requests, in the folder "pending" of the account folder: per job a
// sealed JSON record "<stem>.job" and its sealed audio "<stem>.audio", the stem being the
// request id with every "." replaced by "_". Any thread may call it. Only `save` reports an
// error; the other operations swallow theirs.
//
// The jobs live past a plain account close (they wait for the recovery at the next sign-in),
// but the closed store no longer saves or changes them. Once `removeAll` has erased it, `save`
// throws APIError "account_changed", the other operations do nothing and give nothing, and no
// folder comes back.
//
// A "pending" that is a symbolic link or no folder is refused: save throws std::system_error
// (not_a_directory) and the other operations do nothing there.
class PendingJobStore {
public:
    static constexpr const char* folderName = "pending";
    static constexpr const char* jobExtension = ".job";
    static constexpr const char* audioExtension = ".audio";
    // Older jobs are dropped when listed; older orphans are swept.
    static constexpr double expirySeconds = 604'800.0;

    // Touches no file.
    PendingJobStore(const std::filesystem::path& accountDirectory,
                    std::shared_ptr<const SecureBox> box);
    PendingJobStore(const PendingJobStore&) = delete;
    PendingJobStore& operator=(const PendingJobStore&) = delete;

    static std::string fileStem(std::string_view requestID);

    // The audio first, then the record, so a readable record always has its audio beside it.
    // Throws the sealing, encoding or file error (the audio may then stay without its record),
    // or APIError "account_changed" once erased.
    void save(const PendingJob& job, const Bytes& audio);
    void markSent(const std::string& requestID);
    void markAutoBlocked(const std::string& requestID);
    // No device request id clears both fields (the text is not used); otherwise both are set.
    void attachDeviceText(const std::optional<std::string>& deviceRequestID,
                          const std::optional<std::string>& deviceText,
                          const std::string& requestID);
    std::optional<Bytes> audio(const std::string& requestID);
    void remove(const std::string& requestID);

    // The stored jobs, oldest first. Runs without the lock (every file is replaced whole).
    // Removes jobs older than the expiry with their audio, and deletes a record that was read
    // whole but does not open or decode; a record that cannot be read is skipped and kept.
    std::vector<PendingJob> list(Date now);
    // The account has gone: from now on save throws APIError "account_changed" and the jobs
    // are no longer changed; what is stored stays for the next sign-in, and a finished job may
    // still be removed. Waits for a write under way.
    void close();
    // Deletes the folder with everything in it, for good (see above).
    void removeAll();
    // Removes audio without its record and leftovers of interrupted writes once their file
    // time is older than the expiry; a younger one may still serve a retry of the last job.
    void sweepOrphans(Date now);

    const std::filesystem::path& directory() const { return directory_; }
    bool isErased() const { return erased_.load(); }

private:
    // False, logged, when the folder is a link or anything but a folder: then nothing is read,
    // written or removed there.
    bool folderUsable() const;
    std::filesystem::path jobPath(std::string_view requestID) const;
    std::filesystem::path audioPath(std::string_view requestID) const;
    // Under the lock: the stored job, or nothing when it cannot be read, opened or decoded.
    std::optional<PendingJob> loadLocked(const std::string& requestID) const;
    // The writer's turn held.
    void writeJobLocked(const PendingJob& job) const;
    template <typename Change>
    void rewrite(const std::string& requestID, Change change);
    // Deletes a damaged record, unless it was replaced since it was read.
    void discardDamaged(const std::filesystem::path& path, const Bytes& seen);

    const std::filesystem::path directory_;
    const std::shared_ptr<const SecureBox> box_;
    // Writes and removals take the writer's turn and flush with the lock let go.
    mutable StoreLock lock_;
    std::atomic<bool> erased_{false};
    bool closed_ = false;  // guarded by lock_
};

}  // namespace dovra
