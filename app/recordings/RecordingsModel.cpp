#include "RecordingsModel.hpp"

#include "RecordingDates.hpp"
#include "RecordingSync.hpp"
#include "audio/AudioRecorder.hpp"
#include "audio/AudioSplitter.hpp"
#include "audio/MacInputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "desktop/LockSleepWatcher.hpp"
#include "desktop/UserMessage.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Join.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/MeetingService.hpp"
#include "meetings/RecordingProcessor.hpp"
#include "meetings/RecordingStore.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "platform/APIError.hpp"
#include "platform/CaptureDevice.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/PreferencesStore.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace dovra {
namespace {

std::string text(const char* key) { return l10n::text(key, l10n::kAppTable); }

// The code a failure leaves in a recording's `lastError`, as the processor records its own.
std::string failureCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& api) {
        return api.code;
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (...) {
        return "failed";
    }
}

// What the list shows of a split that failed: the splitter's refusals as the service's codes.
std::exception_ptr splitFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AudioSplitter::SplitError& split) {
        const char* code = split.kind == AudioSplitter::SplitError::Kind::tooLong
                               ? "audio_too_large"
                               : "unsupported_audio";
        return std::make_exception_ptr(APIError(400, code));
    } catch (...) {
        return error;
    }
}

// A new recording whose processing did not get going is left failed with the reason, never
// processing without a job, where nothing would ever pick it up again.
void markUnstarted(RecordingStore& store, const std::string& id, const std::string& code) {
    ignoringFailure("recordings: marking an unstarted recording failed", [&] {
        store.update(id, [&](Recording& recording) {
            if (recording.state == RecordingState::processing && !recording.job) {
                recording.state = RecordingState::failed;
                recording.lastError = code;
            }
        });
    });
}

void removeTemporaryFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

void writeFile(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write a recording's temporary file");
    }
}

// Copies `from` into the existing file `to` (made 0600 by the private folder).
bool copyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << in.rdbuf();
    // An empty source leaves the stream's failbit set without any error.
    if (in.bad()) return false;
    out.close();
    return static_cast<bool>(out);
}

std::string contextOf(DovraAccount& account) {
    const VoicePreferences preferences = account.preferences().load();
    std::string dictionary = account.dictionary().promptText(RecordingsModel::contextBudget);
    dictionary =
        account.personalization()->promptLines(dictionary, {}, RecordingsModel::contextBudget);
    return meetingContextHeader(dictionary, preferences.languages);
}

}  // namespace

// What saving a take needs; the model is not among it.
struct RecordingsModel::Capture {
    std::shared_ptr<DovraAccount> account;
    std::shared_ptr<AudioRecorder> recorder;
    MacInputLease* lease = nullptr;
    Uuid token;
    std::shared_ptr<ThreadPool> pool;
    std::shared_ptr<MainQueue> queue;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const PrivateTempDir> temporary;
    std::shared_ptr<RecordingSync> sync;
    std::optional<std::string> locale;
};

RecordingsModel::RecordingsModel(Dependencies d)
    : account_(std::move(d.account)),
      queue_(std::move(d.queue)),
      clock_(std::move(d.clock)),
      pool_(std::move(d.pool)),
      microphone_(std::move(d.microphone)),
      temporary_(std::move(d.temporary)),
      lease_(d.lease ? d.lease : &MacInputLease::shared()),
      notifications_(d.notifications ? d.notifications : &NotificationCenter::defaultCenter()),
      sync_(std::move(d.sync)),
      locale_(std::move(d.locale)),
      recorder_(std::make_shared<AudioRecorder>(microphone_, queue_, clock_, temporary_)) {}

std::shared_ptr<RecordingsModel> RecordingsModel::create(Dependencies dependencies) {
    std::shared_ptr<RecordingsModel> model(new RecordingsModel(std::move(dependencies)));
    model->installObservers();
    model->reload();
    return model;
}

RecordingsModel::~RecordingsModel() {
    ticker_.cancel();
    if (isRecording_.value() && macCaptureID_) {
        // The take is the meeting's only copy: save it as the stop button would, in a flow
        // that holds what it needs but not the model.
        spawnMain(*queue_, finishFlow({}, captureFor(*macCaptureID_)));
    } else if (macCaptureID_ && !macCaptureStopping_) {
        lease_->release(*macCaptureID_);
    }
    // A stopping capture's flow gives the lease back once the recorder has handed over.
}

void RecordingsModel::installObservers() {
    std::weak_ptr<RecordingsModel> weak = weak_from_this();
    auto observer = [weak, queue = queue_](const void*) {
        queue->post([weak] {
            if (auto model = weak.lock()) model->handleLockOrSleep();
        });
    };
    macLockObserver_ = notifications_->addObserver(kScreenLockedNotification, observer);
    macSleepObserver_ = notifications_->addObserver(kWillSleepNotification, observer);
}

bool RecordingsModel::isCapturing() const {
    return macCaptureID_.has_value() || isRecording_.value() || macCaptureStopping_;
}

void RecordingsModel::cancelWork() {
    if (work_) work_.cancel();
}

void RecordingsModel::refreshRows() { rows_.set(account_->recordings()->summaries()); }

void RecordingsModel::setMessageKey(const char* key) { message_.set(text(key)); }

std::string RecordingsModel::transcribingText(int done, int total) {
    return l10n::textFormat("rec.step.transcribing", l10n::kAppTable,
                            {static_cast<long long>(done), static_cast<long long>(total)});
}

// --- the list and its operations -----------------------------------------------------------

void RecordingsModel::reload() {
    const int days = account_->audioRetentionDays();
    ignoringFailure("recordings: expiring audio",
                    [&] { account_->recordings()->expireAudio(days); });
    ignoringFailure("recordings: text retention", [&] { account_->applyTextRetention(); });
    refreshRows();
    resumePendingIfIdle();
}

void RecordingsModel::resumePendingIfIdle() {
    if (work_ || isCapturing()) return;
    if (account_->recordingJobs()->pendingRecordings().empty()) return;
    std::string context = meetingContext();
    startWork(true,
              resumeFlow(weak_from_this(), account_, pool_, queue_, sync_, std::move(context)));
}

bool RecordingsModel::run(bool quiet, Task<void> operation) {
    if (isCapturing()) return false;
    startWork(quiet, std::move(operation));
    return true;
}

void RecordingsModel::startWork(bool quiet, Task<void> operation) {
    if (!quiet) message_.set(std::nullopt);
    const std::uint64_t serial = ++workSerial_;
    activeSerial_ = serial;
    work_ = spawnMain(*queue_, workFlow(weak_from_this(), serial, quiet, std::move(operation)));
}

Task<void> RecordingsModel::workFlow(std::weak_ptr<RecordingsModel> weak, std::uint64_t serial,
                                     bool quiet, Task<void> operation) {
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    std::shared_ptr<RecordingsModel> self = weak.lock();
    if (!self) co_return;
    if (failure && !quiet && !isCancellation(failure)) self->message_.set(userMessage(failure));
    // Only the work that is still the model's own clears it: a later one keeps its state.
    if (self->activeSerial_ == serial) {
        self->busyID_.set(std::nullopt);
        self->stepText_.set("");
        self->work_ = MainTaskHandle();
        self->activeSerial_ = 0;
    }
    self->refreshRows();
}

std::string RecordingsModel::meetingContext() const { return contextOf(*account_); }

Task<void> RecordingsModel::transcribe(std::string id, bool regenerate, bool resume) {
    return transcribeFlow(weak_from_this(), account_, pool_, queue_, sync_, std::move(id),
                          regenerate, resume);
}

Task<void> RecordingsModel::makeMinutes(std::string id, std::string format, bool resume) {
    return minutesFlow(weak_from_this(), account_, pool_, std::move(id), std::move(format), resume);
}

Task<void> RecordingsModel::transcribeFlow(std::weak_ptr<RecordingsModel> weak,
                                           std::shared_ptr<DovraAccount> account,
                                           std::shared_ptr<ThreadPool> pool,
                                           std::shared_ptr<MainQueue> queue,
                                           std::shared_ptr<RecordingSync> sync, std::string id,
                                           bool regenerate, bool resume) {
    std::shared_ptr<RecordingStore> store = account->recordings();
    const std::optional<Recording> recording = store->load(id);
    const int total = recording ? static_cast<int>(recording->parts.size()) : 0;
    if (auto self = weak.lock()) {
        self->busyID_.set(id);
        self->stepText_.set(transcribingText(0, total));
    }
    std::string context = contextOf(*account);
    RecordingProcessor::Progress progress = [weak, queue](int done, int all) {
        queue->post([weak, done, all] {
            if (auto self = weak.lock()) self->stepText_.set(transcribingText(done, all));
        });
    };
    std::shared_ptr<RecordingProcessor> processor = account->recordingJobs();
    auto step = [processor, id, regenerate, resume, context, progress](std::stop_token stop) {
        processor->transcribe(id, regenerate, resume, context, false, progress, stop);
    };
    co_await background(*pool, std::move(step));
    if (std::optional<Recording> done = store->load(id); done && sync) {
        sync->recordingChanged(*done);
    }
}

Task<void> RecordingsModel::minutesFlow(std::weak_ptr<RecordingsModel> weak,
                                        std::shared_ptr<DovraAccount> account,
                                        std::shared_ptr<ThreadPool> pool, std::string id,
                                        std::string format, bool resume) {
    if (auto self = weak.lock()) {
        self->busyID_.set(id);
        self->stepText_.set(text("rec.step.minutes"));
    }
    std::shared_ptr<RecordingProcessor> processor = account->recordingJobs();
    auto step = [processor, id, format, resume](std::stop_token stop) {
        processor->makeMinutes(id, format, resume, false, stop);
    };
    co_await background(*pool, std::move(step));
}

Task<void> RecordingsModel::resumeFlow(std::weak_ptr<RecordingsModel> weak,
                                       std::shared_ptr<DovraAccount> account,
                                       std::shared_ptr<ThreadPool> pool,
                                       std::shared_ptr<MainQueue> queue,
                                       std::shared_ptr<RecordingSync> sync, std::string context) {
    if (auto self = weak.lock()) self->stepText_.set(text("rec.step.preparing"));
    std::shared_ptr<RecordingProcessor> processor = account->recordingJobs();
    RecordingProcessor::ChangeCallback changed = [queue, sync](const Recording& recording) {
        if (!sync) return;
        queue->post([sync, recording] { sync->recordingChanged(recording); });
    };
    auto step = [processor, context, changed](std::stop_token stop) {
        processor->resumePending(context, changed, stop);
    };
    co_await background(*pool, std::move(step));
}

void RecordingsModel::processAgain(const std::string& id) {
    ignoringFailure("recordings: dropping expired requests",
                    [&] { account_->recordingJobs()->dropExpiredRequests(id); });
    refreshRows();
}

void RecordingsModel::dismissJob(const std::string& id) {
    ignoringFailure("recordings: dismissing a job",
                    [&] { account_->recordingJobs()->dismiss(id); });
    refreshRows();
}

bool RecordingsModel::saveTranscript(const std::string& id, const std::string& transcript) {
    std::shared_ptr<RecordingStore> store = account_->recordings();
    std::optional<Recording> saved;
    try {
        saved = store->update(id, [&](Recording& recording) { recording.transcript = transcript; });
    } catch (...) {
        log::warn("recordings: a transcript was not saved: {}", log::currentFailure());
        message_.set(userMessage(std::current_exception()));
        refreshRows();
        return false;
    }
    if (saved && sync_) sync_->recordingChanged(*saved);
    refreshRows();
    return saved.has_value();
}

bool RecordingsModel::deleteRecording(const std::string& id) {
    try {
        account_->recordings()->deleteRecording(id);
    } catch (...) {
        log::warn("recordings: a recording was not removed: {}", log::currentFailure());
        message_.set(userMessage(std::current_exception()));
        refreshRows();
        return false;
    }
    if (sync_) sync_->recordingDeleted(id);
    refreshRows();
    return true;
}

void RecordingsModel::deleteAudio(const std::string& id) {
    ignoringFailure("recordings: removing audio", [&] { account_->recordings()->removeAudio(id); });
    if (sync_) sync_->scheduleDelete(id);
    refreshRows();
}

// --- capture ---------------------------------------------------------------------------------

Task<void> RecordingsModel::startRecording() { return startFlow(weak_from_this()); }

Task<void> RecordingsModel::startFlow(std::weak_ptr<RecordingsModel> weak) {
    std::shared_ptr<RecordingsModel> self = weak.lock();
    if (!self) co_return;
    if (self->isRecording_.value() || self->work_ || self->account_->isClosed()) co_return;
    if (self->macCaptureID_) co_return;
    const Uuid token = Uuid::random();
    if (!self->lease_->acquire(token)) {
        self->setMessageKey("mac.input.busy");
        co_return;
    }
    self->macCaptureID_ = token;
    std::shared_ptr<CaptureDevice> device = self->microphone_;
    std::shared_ptr<ThreadPool> pool = self->pool_;
    // The model may go while the user answers; its release gives the lease back then.
    self.reset();
    const bool granted = co_await AudioRecorder::requestPermission(device, pool.get());
    self = weak.lock();
    if (!self) co_return;
    if (!granted) {
        self->setMessageKey("rec.mic_denied");
        self->abandonCapture(token);
        co_return;
    }
    const std::stop_token stop = co_await currentStopToken();
    if (self->account_->isClosed() || stop.stop_requested() || self->work_ ||
        self->isRecording_.value() || self->macCaptureID_ != token ||
        !self->lease_->isHeld(token)) {
        self->abandonCapture(token);
        co_return;
    }
    try {
        self->recorder_->start();
    } catch (...) {
        log::warn("recordings: the microphone did not start: {}", log::currentFailure());
        self->setMessageKey("rec.mic_failed");
        self->abandonCapture(token);
        co_return;
    }
    self->isRecording_.set(true);
    self->recordingSeconds_.set(0);
    self->startedAt_ = self->clock_->now();
    self->scheduleTick();
}

void RecordingsModel::scheduleTick() {
    ticker_.cancel();
    std::weak_ptr<RecordingsModel> weak = weak_from_this();
    ticker_ = clock_->schedule(durationFromSeconds(tickSeconds), [weak, queue = queue_] {
        queue->post([weak] {
            if (auto model = weak.lock()) model->tick();
        });
    });
}

void RecordingsModel::tick() {
    if (!isRecording_.value()) return;
    const Clock::TimePoint now = clock_->now();
    const Clock::TimePoint start = startedAt_.value_or(now);
    recordingSeconds_.set(std::chrono::duration<double>(now - start).count());
    if (recordingSeconds_.value() >= longestTakeSeconds) {
        stopRecording();
        return;
    }
    scheduleTick();
}

void RecordingsModel::abandonCapture(const Uuid& token) {
    if (!isRecording_.value() && macCaptureID_ == token) releaseCapture();
}

void RecordingsModel::releaseCapture() {
    if (macCaptureID_) lease_->release(*macCaptureID_);
    macCaptureID_.reset();
    macCaptureStopping_ = false;
}

RecordingsModel::Capture RecordingsModel::captureFor(const Uuid& token) const {
    return Capture{account_, recorder_, lease_,     token, pool_,
                   queue_,   clock_,    temporary_, sync_, locale_};
}

void RecordingsModel::stopRecording() {
    if (!isRecording_.value() || !macCaptureID_) return;
    macCaptureStopping_ = true;
    isRecording_.set(false);
    ticker_.cancel();
    // Capture is still active here, so run() would refuse: the stop starts its work itself.
    // Nothing else can be running (nothing starts while a capture runs), and a work task only
    // clears the model's state while it is still the model's own.
    startWork(false, finishFlow(weak_from_this(), captureFor(*macCaptureID_)));
}

Task<void> RecordingsModel::finishFlow(std::weak_ptr<RecordingsModel> weak, Capture capture) {
    std::optional<RecordedAudio> audio = co_await capture.recorder->stop();
    // The lease goes back before any saving.
    if (auto self = weak.lock(); self && self->macCaptureID_ == capture.token) {
        self->releaseCapture();
    } else {
        capture.lease->release(capture.token);
    }
    if (!audio) throw APIError(0, "recorder");
    if (audio->duration < shortestTakeSeconds) co_return;
    if (audio->silent) {
        if (auto self = weak.lock()) self->setMessageKey("rec.silent");
        co_return;
    }
    const std::filesystem::path file = capture.temporary->createFile(takePrefix, ".m4a");
    try {
        writeFile(file, audio->data);
    } catch (...) {
        removeTemporaryFile(file);
        throw;
    }
    audio.reset();
    std::string title = RecordingDates::takeTitle(capture.clock->date(), capture.locale);
    std::exception_ptr failure;
    try {
        co_await ingestFlow(weak, capture.account, capture.pool, capture.queue, capture.sync, file,
                            std::move(title), RecordingSource::recording);
    } catch (...) {
        failure = std::current_exception();
    }
    removeTemporaryFile(file);
    if (failure) std::rethrow_exception(failure);
}

void RecordingsModel::discardRecording() {
    if (macCaptureStopping_) return;
    releaseCapture();
    if (isRecording_.value()) {
        recorder_->cancel();
        isRecording_.set(false);
        ticker_.cancel();
    }
}

void RecordingsModel::handleLockOrSleep() {
    if (isRecording_.value()) {
        stopRecording();
    } else if (!macCaptureStopping_) {
        releaseCapture();
    }
}

// --- import and ingest -------------------------------------------------------------------------

void RecordingsModel::importFile(const std::filesystem::path& file) {
    if (work_ || isCapturing()) return;
    // The extension is what follows the last point of the name ("meeting.MP3" → "MP3"; ".mp3"
    // is all extension).
    const std::string name = file.filename().string();
    const std::size_t point = name.rfind('.');
    const std::string stem = point == std::string::npos ? name : name.substr(0, point);
    const std::string extension = point == std::string::npos ? "" : name.substr(point);
    std::filesystem::path copy;
    try {
        copy = temporary_->createFile(importPrefix, extension);
    } catch (...) {
        log::warn("recordings: no file for an import: {}", log::currentFailure());
        setMessageKey("rec.import_failed");
        return;
    }
    if (!copyInto(file, copy)) {
        log::warn("recordings: an import could not be copied");
        removeTemporaryFile(copy);
        setMessageKey("rec.import_failed");
        return;
    }
    run(false, importFlow(weak_from_this(), account_, pool_, queue_, sync_, copy, stem));
}

Task<void> RecordingsModel::importFlow(std::weak_ptr<RecordingsModel> weak,
                                       std::shared_ptr<DovraAccount> account,
                                       std::shared_ptr<ThreadPool> pool,
                                       std::shared_ptr<MainQueue> queue,
                                       std::shared_ptr<RecordingSync> sync,
                                       std::filesystem::path file, std::string title) {
    if (title.empty()) title = text("rec.untitled");
    std::exception_ptr failure;
    try {
        co_await ingestFlow(weak, account, pool, queue, sync, file, std::move(title),
                            RecordingSource::imported);
    } catch (...) {
        failure = std::current_exception();
    }
    removeTemporaryFile(file);
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Parts handed from the splitter to the thread that stores them, in order. Storing a part
// writes and flushes three files; done beside the decoding and encoding of the next part, it
// costs the ingest little time.
class PartWriter {
public:
    PartWriter(RecordingStore& store, std::string id)
        : store_(store), id_(std::move(id)), thread_([this] { drain(); }) {}
    ~PartWriter() {
        try {
            finish();
        } catch (...) {
            log::warn("recordings: a part was not stored: {}", log::currentFailure());
        }
    }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    // Waits while the queue is full; throws the store's error once a part was refused.
    void add(Bytes bytes, std::int64_t startMs, std::int64_t ms) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return failure_ || queue_.size() < kDepth; });
        if (failure_) std::rethrow_exception(failure_);
        queue_.push_back(Part{std::move(bytes), startMs, ms});
        changed_.notify_all();
    }
    // Stores what was handed over (unless a part was refused) and ends the thread; throws the
    // store's error.
    void finish() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard guard(lock_);
        if (failure_) {
            std::exception_ptr failure = std::exchange(failure_, nullptr);
            std::rethrow_exception(failure);
        }
    }

private:
    static constexpr std::size_t kDepth = 3;
    struct Part {
        Bytes bytes;
        std::int64_t startMs = 0;
        std::int64_t ms = 0;
    };

    void drain() {
        for (;;) {
            Part part;
            {
                std::unique_lock lock(lock_);
                changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) return;
                part = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            try {
                store_.appendPart(id_, part.bytes, part.startMs, part.ms);
            } catch (...) {
                std::lock_guard guard(lock_);
                failure_ = std::current_exception();
                queue_.clear();
                changed_.notify_all();
                return;
            }
        }
    }

    RecordingStore& store_;
    const std::string id_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Part> queue_;
    std::exception_ptr failure_;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace

void RecordingsModel::storeParts(RecordingStore& store, const std::string& id,
                                 const std::filesystem::path& file, std::stop_token stop) {
    PartWriter writer(store, id);
    const AudioSplitter::PartHandler onPart = [&](Bytes bytes, std::int64_t startMs,
                                                  std::int64_t ms) {
        writer.add(std::move(bytes), startMs, ms);
    };
    std::exception_ptr splitFailure;
    try {
        AudioSplitter::split(file, partSeconds, longestPartSeconds, longestFileSeconds, onPart,
                             std::move(stop));
    } catch (...) {
        splitFailure = std::current_exception();
    }
    // The parts cut so far are stored either way; a refused part is the failure to report.
    writer.finish();
    if (splitFailure) std::rethrow_exception(splitFailure);
}

Task<void> RecordingsModel::splitFlow(std::shared_ptr<ThreadPool> pool,
                                      std::shared_ptr<RecordingStore> store, std::string id,
                                      std::filesystem::path file, bool stoppable) {
    auto split = [store, id, file, stoppable](std::stop_token stop) {
        storeParts(*store, id, file, stoppable ? stop : std::stop_token());
    };
    co_await background(*pool, std::move(split));
}

Task<void> RecordingsModel::ingestFlow(std::weak_ptr<RecordingsModel> weak,
                                       std::shared_ptr<DovraAccount> account,
                                       std::shared_ptr<ThreadPool> pool,
                                       std::shared_ptr<MainQueue> queue,
                                       std::shared_ptr<RecordingSync> sync,
                                       std::filesystem::path file, std::string title,
                                       RecordingSource source) {
    std::shared_ptr<RecordingStore> store = account->recordings();
    const Recording recording =
        store->create(title, source, std::nullopt, RecordingState::processing);
    const std::string id = recording.id;
    auto showRows = [&] {
        if (auto self = weak.lock()) self->refreshRows();
    };
    showRows();
    if (auto self = weak.lock()) {
        self->busyID_.set(id);
        self->stepText_.set(text("rec.step.preparing"));
    }

    // A microphone take exists nowhere else: its split runs as a flow of its own that a stop
    // of the work does not reach, and whatever it stored is kept.
    const bool onlyCopy = source == RecordingSource::recording;
    std::exception_ptr splitError;
    try {
        if (onlyCopy) {
            SpawnedTask<void> splitting =
                spawnMain(*queue, splitFlow(pool, store, id, file, false));
            co_await join(std::move(splitting));
        } else {
            co_await splitFlow(pool, store, id, file, true);
        }
    } catch (...) {
        splitError = std::current_exception();
    }
    if (splitError) {
        const std::exception_ptr shown = splitFailure(splitError);
        const std::optional<Recording> stored = store->load(id);
        if (onlyCopy && stored && !stored->parts.empty()) {
            markUnstarted(*store, id, failureCode(shown));
        } else {
            ignoringFailure("recordings: removing a recording whose audio failed",
                            [&] { store->deleteRecording(id); });
        }
        showRows();
        std::rethrow_exception(shown);
    }
    showRows();

    const std::stop_token stop = co_await currentStopToken();
    std::exception_ptr failure;
    if (stop.stop_requested()) {
        failure = std::make_exception_ptr(CancellationError());
    } else {
        try {
            co_await transcribeFlow(weak, account, pool, queue, sync, id, false, false);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        markUnstarted(*store, id, failureCode(failure));
        std::rethrow_exception(failure);
    }
}

}  // namespace dovra
