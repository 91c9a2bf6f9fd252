#pragma once

#include "foundation/StoreLock.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SealedFile.hpp"
#include "usage/DictationTimeSaved.hpp"
#include "usage/TimeSavedState.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra {

class DovraAPI;
class SecureBox;
class ThreadPool;

// One open account's time saved on this installation: the totals in "time-saved.sealed" of the
// account folder, their exchange with the service at "v1/activity/time", and the summary shown
// to the user. One lock serialises every load-change-save of the file and the failed flag; it
// is never held across a request. Every save checks, under that lock, that the account is still
// current and the service not closed, so nothing is written, and no folder made, once the
// account has gone. Owned by std::shared_ptr.
class TimeSavedService final : public DictationTimeSaved,
                               public std::enable_shared_from_this<TimeSavedService> {
    // Only shared() makes one, so no caller can open a second object on the same file.
    struct Made {
        explicit Made() = default;
    };

public:
    static constexpr const char* fileName = "time-saved.sealed";
    static constexpr const char* activityPath = "v1/activity/time";
    static constexpr double activityTimeout = 60;
    // The error of an answer that does not hold four whole figures within range, the account's
    // at least the device's.
    static constexpr const char* invalidAnswerCode = "invalid_activity_answer";

    // `api` null: sync does nothing. `pool` is where startSync runs the sync; once it is gone
    // startSync does nothing. Touches no file. Made only by shared().
    TimeSavedService(Made, const std::filesystem::path& accountFolder,
                     std::shared_ptr<const SecureBox> box, std::shared_ptr<DovraAPI> api,
                     std::function<bool()> isCurrent, std::weak_ptr<ThreadPool> pool = {});
    TimeSavedService(const TimeSavedService&) = delete;
    // The process's one service of this account folder (see PathRegistry): two objects on one
    // file would drop each other's writes. Once that service is closed the next call makes a new
    // one. The only way to make one.
    static std::shared_ptr<TimeSavedService> shared(const std::filesystem::path& accountFolder,
                                                    std::shared_ptr<const SecureBox> box,
                                                    std::shared_ptr<DovraAPI> api,
                                                    std::function<bool()> isCurrent,
                                                    std::weak_ptr<ThreadPool> pool = {});
    // Closed, or the account is no longer current: nothing is written any more.
    bool isClosed();
    TimeSavedService& operator=(const TimeSavedService&) = delete;

    bool record(const std::string& id, std::int64_t activeMs, const std::string& text,
                const std::vector<std::string>& languages, const std::string& kind) override;
    // Runs sync on the pool, holding this service until it ends; its answer is dropped.
    void startSync() override;

    // The summary; writes nothing.
    TimeSavedView view();
    // Posts this device's totals and applies the answer. Blocks; never throws. True when an
    // answer was applied and written, or there was nothing to do (no client, the account gone);
    // false when the request failed or was stopped, the answer was invalid, the file was reset
    // meanwhile, or the write failed.
    bool sync(std::stop_token stop);
    // Deletes the file (not once the account has gone); the next read is a fresh state with a
    // new device id.
    void reset();
    // From now on nothing is saved or deleted. Waits for a save under way.
    void close();

    const SealedFile& file() const { return file_; }

private:
    // The caller holds lock_.
    TimeSavedState loadLocked();
    // Saves unless the account has gone; answers whether the state was written. The caller
    // holds the writer's turn and lock_, which is let go during the flush: a view meanwhile
    // reads the last saved state.
    bool saveLocked(const TimeSavedState& state);
    bool mayWriteLocked() const;
    void markFailed();

    const SealedFile file_;
    const std::shared_ptr<DovraAPI> api_;
    const std::function<bool()> isCurrent_;
    const std::weak_ptr<ThreadPool> pool_;

    StoreLock lock_;
    bool failed_ = false;
    bool closed_ = false;
    RecoveryCopy recovery_;
};

}  // namespace dovra
