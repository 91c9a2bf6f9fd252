#pragma once

#include "foundation/Clock.hpp"
#include "foundation/Published.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "foundation/TimerHandle.hpp"
#include "foundation/Uuid.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingSummary.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra {

class AudioRecorder;
class CaptureDevice;
class DovraAccount;
class InputLease;
class MainQueue;
class NotificationCenter;
class PrivateTempDir;
class RecordingStore;
class RecordingSync;
class ThreadPool;

// The state behind the recordings list and the detail screen of one account: the list of
// recordings, the one processing operation that runs at a time with its step text, meeting
// capture from the microphone and the import of audio files, and the deletion of recordings
// or their audio.
//
// Main thread only; own it by shared_ptr (create). Its work is a main-queue flow that holds the
// model weakly and the account, store and pool strongly: every store read and write, copy,
// splitter and processor step of a flow runs in the pool, so the main thread never waits on the
// disk. A capture holds the process's input lease from the moment it starts until the recorder
// has handed its audio over; letting go of the model during a capture or its stop still saves
// the take, and once a take is being saved a stop of the work no longer reaches its writes.
class RecordingsModel : public std::enable_shared_from_this<RecordingsModel> {
public:
    static constexpr double tickSeconds = 0.5;
    static constexpr double longestTakeSeconds = 3600;
    static constexpr double shortestTakeSeconds = 0.35;
    static constexpr double partSeconds = RecordingLimits::importCutEarliest;
    static constexpr double longestPartSeconds = RecordingLimits::importCutLatest;
    static constexpr double longestFileSeconds = 14400;
    static constexpr std::size_t contextBudget = 1000;  // UTF-16 units

    static constexpr const char* importPrefix = "dovra-import-";
    static constexpr const char* takePrefix = "dovra-rec-";

    struct Dependencies {
        std::shared_ptr<DovraAccount> account;
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<ThreadPool> pool;
        std::shared_ptr<CaptureDevice> microphone;
        std::shared_ptr<const PrivateTempDir> temporary;
        // The process's lease when null.
        InputLease* lease = nullptr;
        // Where the screen lock and the coming sleep are posted (kScreenLockedNotification,
        // kWillSleepNotification); the process's default center when null.
        NotificationCenter* notifications = nullptr;
        // The account's sync side; null: nothing is told.
        std::shared_ptr<RecordingSync> sync;
        // The locale of titles (an ICU id); the user's when absent.
        std::optional<std::string> locale;
    };

    // Installs the lock and sleep observers and reloads the list once.
    static std::shared_ptr<RecordingsModel> create(Dependencies dependencies);
    // Stops the clock and the observers; a running capture is saved as a stop would save it,
    // one still asking for the microphone gives the lease back. Running work is left to end.
    ~RecordingsModel();
    RecordingsModel(const RecordingsModel&) = delete;
    RecordingsModel& operator=(const RecordingsModel&) = delete;

    const Published<std::vector<RecordingSummary>>& rows() const { return rows_; }
    const Published<std::optional<std::string>>& busyID() const { return busyID_; }
    const Published<std::string>& stepText() const { return stepText_; }
    const Published<bool>& isRecording() const { return isRecording_; }
    const Published<double>& recordingSeconds() const { return recordingSeconds_; }
    const Published<std::optional<std::string>>& message() const { return message_; }
    // The list sets its rows itself on a pull to refresh; a read asked for earlier does not
    // replace them.
    void setRows(std::vector<RecordingSummary> rows);
    // A read of the rows (a refresh or reload) is under way in the pool.
    bool isReadingRows() const;

    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    bool hasWork() const { return static_cast<bool>(work_); }
    // The list's stop button.
    void cancelWork();
    // A capture is starting, running or being stopped.
    bool isCapturing() const;
    const std::optional<Uuid>& captureID() const { return captureID_; }

    // --- the list and its operations -------------------------------------------------------

    // Expires audio and texts past their retention, re-reads the rows, and resumes interrupted
    // processing when nothing runs. Returns at once; the pool does the reading.
    void reload();
    // Looks for interrupted jobs in the pool and starts their automatic resumption when they
    // are found and nothing runs or records then.
    void resumePendingIfIdle();
    // Runs `operation` as the one work task; false (nothing started) while a capture starts,
    // runs or stops. A failure becomes `message` unless `quiet`; a cancellation shows nothing.
    bool run(bool quiet, Task<void> operation);
    // The context sent with meeting requests. Reads the account's stores: call it off the
    // main thread.
    std::string meetingContext() const;

    // Steps for run. They hold the account, not the model.
    Task<void> transcribe(std::string id, bool regenerate, bool resume);
    Task<void> makeMinutes(std::string id, std::string format, bool resume);
    // Fetches the recording's cloud-only parts; parts the service no longer holds leave
    // "rec.audio_partly_gone" as the message, which stays after the run.
    Task<void> downloadAudio(std::string id);

    // These change the store and tell the sync side in the pool, then re-read the rows;
    // `changing` holds while any of them runs.
    SpawnedTask<void> processAgain(const std::string& id);
    SpawnedTask<void> dismissJob(const std::string& id);
    // False when the transcript could not be stored (the message says why) or the recording is
    // gone; the screen then keeps its draft.
    SpawnedTask<bool> saveTranscript(const std::string& id, const std::string& text);
    // False when the recording could not be removed (the message says why); no sync deletion
    // is queued then.
    SpawnedTask<bool> deleteRecording(const std::string& id);
    SpawnedTask<void> deleteAudio(const std::string& id);
    const Published<bool>& changing() const { return changing_; }

    // --- capture and import ----------------------------------------------------------------

    Task<void> startRecording();
    void stopRecording();
    void discardRecording();
    void importFile(const std::filesystem::path& file);
    void handleLockOrSleep();

    // Cuts `file` into parts and appends each to recording `id` of `store`, as an ingest does.
    // Blocks; throws what the splitter or the store throws (the parts stored stay).
    static void storeParts(RecordingStore& store, const std::string& id,
                           const std::filesystem::path& file, std::stop_token stop);

    // The text of the transcription step with its counts.
    static std::string transcribingText(int done, int total);

private:
    explicit RecordingsModel(Dependencies dependencies);

    // What a static flow works with instead of the model, which it must not keep alive: the
    // model may go while the flow runs on.
    struct FlowDependencies {
        std::shared_ptr<DovraAccount> account;
        std::shared_ptr<ThreadPool> pool;
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<RecordingSync> sync;
        std::shared_ptr<const PrivateTempDir> temporary;
    };
    struct Capture;  // what saving a take needs, without the model
    struct Ingest;   // where an ingest's audio comes from

    void installObservers();
    void startWork(bool quiet, Task<void> operation);
    // Re-reads the rows in the pool; the latest read asked for wins.
    void refreshRows();
    std::uint64_t askRows() { return ++rowsAsked_; }
    void showRows(std::uint64_t asked, std::optional<std::vector<RecordingSummary>> rows);
    void trackRead(MainTaskHandle read);
    void countChange(int step);
    // Starts the resumption of interrupted jobs (found in the pool) unless something runs.
    void resumeIfIdle();
    void setMessageKey(const char* key);
    void tick();
    void scheduleTick();
    void abandonCapture(const Uuid& token);
    void releaseCapture();
    Capture captureFor(const Uuid& token) const;
    FlowDependencies flowDependencies() const;

    static Task<void> changeFlow(std::weak_ptr<RecordingsModel> weak,
                                 std::shared_ptr<ThreadPool> pool,
                                 std::function<void(std::stop_token)> change);
    static Task<bool> reportedChangeFlow(std::weak_ptr<RecordingsModel> weak,
                                         std::shared_ptr<ThreadPool> pool,
                                         std::function<bool(std::stop_token)> change,
                                         const char* failure);
    static Task<void> workFlow(std::weak_ptr<RecordingsModel> weak, std::uint64_t serial,
                               bool quiet, Task<void> operation);
    static Task<void> startFlow(std::weak_ptr<RecordingsModel> weak);
    static Task<void> finishFlow(std::weak_ptr<RecordingsModel> weak, Capture capture);
    static Task<void> rowsFlow(std::weak_ptr<RecordingsModel> weak,
                               std::shared_ptr<RecordingStore> store,
                               std::shared_ptr<ThreadPool> pool, std::uint64_t asked);
    static Task<void> reloadFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                 std::uint64_t asked);
    static Task<void> pendingFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps);
    static Task<void> importFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                 std::filesystem::path picked);
    static Task<void> ingestFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                 Ingest ingest, std::string title, RecordingSource source);
    static Task<std::string> storeFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                       Ingest ingest, std::string title, RecordingSource source,
                                       std::stop_token stop);
    static Task<void> transcribeFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                     std::string id, bool regenerate, bool resume);
    static Task<void> minutesFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                  std::string id, std::string format, bool resume);
    static Task<void> downloadFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                   std::string id);
    static Task<void> resumeFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps);

    const std::shared_ptr<DovraAccount> account_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<CaptureDevice> microphone_;
    const std::shared_ptr<const PrivateTempDir> temporary_;
    InputLease* const lease_;
    NotificationCenter* const notifications_;
    const std::shared_ptr<RecordingSync> sync_;
    const std::optional<std::string> locale_;
    const std::shared_ptr<AudioRecorder> recorder_;

    Published<std::vector<RecordingSummary>> rows_;
    Published<std::optional<std::string>> busyID_;
    Published<std::string> stepText_;
    Published<bool> isRecording_{false};
    Published<double> recordingSeconds_{0};
    Published<std::optional<std::string>> message_;

    std::uint64_t rowsAsked_ = 0;
    std::uint64_t rowsShown_ = 0;
    std::vector<MainTaskHandle> reads_;
    int changesRunning_ = 0;
    Published<bool> changing_{false};
    MainTaskHandle work_;
    std::uint64_t workSerial_ = 0;
    std::uint64_t activeSerial_ = 0;
    TimerHandle ticker_;
    std::optional<Clock::TimePoint> startedAt_;
    std::optional<Uuid> captureID_;
    bool captureStopping_ = false;
    Subscription lockObserver_;
    Subscription sleepObserver_;
};

}  // namespace dovra
