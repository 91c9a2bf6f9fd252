#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Clock.hpp"
#include "foundation/CoalescedChanges.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "foundation/Uuid.hpp"
#include "personalization/PersonalizationService.hpp"

#include <cstdint>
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
class ThreadPool;

// One guided reading of one account: the script in the user's language, a take of the user
// reading it, and the take's upload, which teaches the service the voice; with voice evidence
// on, the take also becomes the speaker reference.
//
// Main thread only; own it by shared_ptr (create). Its flows hold it weakly, so letting go of
// it ends them at their next step. From the start of a take until its recorder has stopped it
// holds the process's input lease. A screen lock, a coming sleep and the closing of its own
// account discard whatever is under way. Every result that arrives after a wait counts only
// while the reading's generation is still the one taken before the wait; a discard moves it on.
class ReadingModel : public std::enable_shared_from_this<ReadingModel> {
public:
    // A take shorter than this is refused as too short.
    static constexpr double shortestTakeSeconds = 3.0;
    // What the upload takes when the script names no usable length, and the most it takes
    // (the service accepts 16 MB; an hour's take is never decoded for it).
    static constexpr int defaultUploadSeconds = 60;
    static constexpr int longestUploadSeconds = 300;
    static constexpr int uploadSampleRate = 16000;
    static constexpr const char* takePrefix = "dovra-reading-";
    static constexpr const char* takeSuffix = ".m4a";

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
        // kWillSleepNotification); the process's default center when null. An account's
        // closing is always heard on the default center, where its lifetime posts it.
        NotificationCenter* notifications = nullptr;
    };

    // What the local finishing makes of a take: its first seconds as PCM and as a WAV file.
    struct Upload {
        Bytes pcm;
        Bytes wav;
    };

    // Installs the lock, sleep and account observers.
    static std::shared_ptr<ReadingModel> create(Dependencies dependencies);
    // Removes the observers; a lease still held is given back on the main queue.
    ~ReadingModel();
    ReadingModel(const ReadingModel&) = delete;
    ReadingModel& operator=(const ReadingModel&) = delete;

    const std::vector<PersonalizationService::Step>& steps() const { return steps_; }
    int maxSeconds() const { return maxSeconds_; }
    bool isRecording() const { return isRecording_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& message() const { return message_; }
    bool done() const { return done_; }
    // One notice per main-queue turn in which any of the above changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange) const;

    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    const std::shared_ptr<MainQueue>& queue() const { return queue_; }
    const std::optional<Uuid>& captureID() const { return captureID_; }
    std::uint64_t generation() const { return readingGeneration_; }
    bool hasFinishTask() const { return static_cast<bool>(finishTask_); }
    // The running finish's flow (empty when none); it may run on after a discard let go of it.
    const MainTaskHandle& finishTask() const { return finishTask_; }

    // Fetches the script in the reading's language; fills steps and maxSeconds, or a message.
    Task<void> loadScript();
    // Takes the input lease, asks for the microphone and starts the take.
    Task<void> record();
    // Accepts a finish of the running take and starts finishing it.
    void finish();
    // Stops and throws away whatever is under way.
    void discard();

    // The language the script is asked for and the language its reading is uploaded with:
    // the first voice language, else the recognizer locale of the system's languages.
    static std::string readingLanguage(const std::vector<std::string>& voiceLanguages,
                                       const std::vector<std::string>& systemLanguages);
    // The script's language: the first piece of `language` split at "-", else "en".
    static std::string scriptLanguage(const std::string& language);
    // How many seconds of the take are uploaded for a script's maxSeconds.
    static int uploadSeconds(int maxSeconds);
    // The take written to a new file of `temporary`, its first `seconds` read as PCM, and that
    // PCM as a WAV file; the file is removed whatever happens. Blocks; throws what the file
    // system or the decoder throws, or CancellationError.
    static Upload prepareUpload(const PrivateTempDir& temporary, const Bytes& take, int seconds,
                                std::stop_token stop);

private:
    explicit ReadingModel(Dependencies dependencies);

    void installObservers();
    void releaseCapture(const Uuid& token);
    void setMessageKey(const char* key);
    void setMessage(std::optional<std::string> message);
    void setRecording(bool recording);
    void setBusy(bool busy);

    // What finishing needs of the model, held by the flow itself.
    struct Finishing {
        std::shared_ptr<DovraAccount> account;
        std::shared_ptr<AudioRecorder> recorder;
        std::shared_ptr<ThreadPool> pool;
        std::shared_ptr<const PrivateTempDir> temporary;
        InputLease* lease = nullptr;
        std::optional<Uuid> token;
    };

    static Task<void> loadFlow(std::weak_ptr<ReadingModel> weak);
    static Task<void> recordFlow(std::weak_ptr<ReadingModel> weak);
    static Task<void> finishTaskFlow(std::weak_ptr<ReadingModel> weak, std::uint64_t generation,
                                     Finishing finishing);
    static Task<void> runFinish(std::weak_ptr<ReadingModel> weak, std::uint64_t generation,
                                Finishing finishing);

    const std::shared_ptr<DovraAccount> account_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<CaptureDevice> microphone_;
    const std::shared_ptr<const PrivateTempDir> temporary_;
    InputLease* const lease_;
    NotificationCenter* const notifications_;
    const std::shared_ptr<AudioRecorder> recorder_;

    std::vector<PersonalizationService::Step> steps_;
    int maxSeconds_ = defaultUploadSeconds;
    bool isRecording_ = false;
    bool busy_ = false;
    std::optional<std::string> message_;
    bool done_ = false;
    CoalescedChanges changes_;

    // The language the loaded script was asked in, whole; the upload carries it.
    std::optional<std::string> loadedLanguage_;
    MainTaskHandle finishTask_;
    std::uint64_t readingGeneration_ = 0;
    std::optional<Uuid> captureID_;
    bool stopPending_ = false;
    Subscription lockObserver_;
    Subscription sleepObserver_;
    Subscription accountObserver_;
};

}  // namespace dovra
