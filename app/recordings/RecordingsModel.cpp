/*
 * Runs the recordings screen's work: capturing a take, importing a file, cutting audio into stored
 * parts, transcribing, making minutes, and editing or deleting what is stored. The flows are
 * coroutines on the main queue that send store, file and service calls to the pool and hold the
 * model only weakly across a wait. Long operations pass through startWork and workFlow, which own
 * the busy state and the final reread of the rows. Takes and imports meet in ingestFlow, which
 * stores first and transcribes second. A capture is identified by the token in captureID_, under
 * which the input lease is held and given back.
 */
#include "RecordingsModel.hpp"

#include "RecordingDates.hpp"
#include "RecordingSync.hpp"
#include "audio/AudioRecorder.hpp"
#include "audio/AudioSplitter.hpp"
#include "audio/InputLease.hpp"
#include "audio/MicrophoneTake.hpp"
#include "auth/DovraAccount.hpp"
#include "desktop/LockSleepWatcher.hpp"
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
#include "sync/AudioSyncService.hpp"
#include "ui/UserMessage.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dovra {
namespace {

std::string text(const char* key) { return l10n::text(key, l10n::kAppTable); }

// The code a failure leaves in a recording's `lastError`, as the processor records its own.
std::string failureCode(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null,
    // since rethrowing a null one is undefined.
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
    // Other errors, a cancellation among them, pass through unchanged, so failureCode() and
    // isCancellation() can still tell them apart afterwards.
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
    // The state is tested inside the update, so a recording that has a job or has left the
    // processing state is not touched. That lets ingestFlow call this after any failed
    // transcription, however far it got.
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
    // The error_code form of remove reports a file system error without throwing, so this can run
    // inside a catch block without replacing the error being handled.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

void writeFile(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show only here; the stream is tested
    // after it. EIO stands in when errno holds 0.
    out.close();
    if (!out) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write a recording's temporary file");
    }
}

// Copies `from` into the existing file `to` (made 0600 by the private folder), a chunk at a
// time so a stop ends a long copy promptly (CancellationError).
bool copyInto(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::stop_token& stop) {
    // False means that a file could not be opened, read or written. A partial copy may be left in
    // `to` then, also after a cancellation; copyImport removes it.
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // 1 << 20 bytes, 1 MiB, is the most that is copied between two looks at the stop token. A file
    // of 2.5 MiB takes three reads, the last of them short; one of exactly 2 MiB also takes three,
    // the last getting 0 bytes and the end of the file.
    std::vector<char> chunk(std::size_t{1} << 20);
    for (;;) {
        checkCancelled(stop);
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = in.gcount();
        // The last read sets eof and the failure flag together but may still have brought bytes,
        // so they are written before eof ends the loop.
        if (got > 0) out.write(chunk.data(), got);
        if (!out) return false;
        if (in.eof()) break;
        if (!in) return false;  // a read error, or a folder
    }
    // The last buffered bytes go out with the close, so success is known only after it.
    out.close();
    return static_cast<bool>(out);
}

// An import whose file could not be copied: the list says so in its own words.
class ImportUnreadable : public std::runtime_error {
public:
    ImportUnreadable() : std::runtime_error("an import could not be copied") {}
};

// The private copy of an import; throws ImportUnreadable, or CancellationError once stop is
// requested (leaving no copy either way).
std::filesystem::path copyImport(const PrivateTempDir& temporary, const std::filesystem::path& from,
                                 const std::string& extension, const std::stop_token& stop) {
    std::filesystem::path copy;
    try {
        copy = temporary.createFile(RecordingsModel::importPrefix, extension);
    } catch (...) {
        log::warn("recordings: no file for an import: {}", log::currentFailure());
        throw ImportUnreadable();
    }
    bool copied = false;
    try {
        // An exception from the copy passes on unchanged, so a cancellation is not taken for an
        // unreadable file; a plain false becomes ImportUnreadable below.
        copied = copyInto(from, copy, stop);
    } catch (...) {
        removeTemporaryFile(copy);
        throw;
    }
    if (!copied) {
        log::warn("recordings: an import could not be copied");
        removeTemporaryFile(copy);
        throw ImportUnreadable();
    }
    return copy;
}

// The take's audio in a private file, for the splitter.
std::filesystem::path writeTake(const PrivateTempDir& temporary, const Bytes& audio) {
    // On success the file belongs to the caller, who has to remove it; after a failed write none
    // is left.
    const std::filesystem::path file = temporary.createFile(RecordingsModel::takePrefix, ".m4a");
    try {
        writeFile(file, audio);
    } catch (...) {
        removeTemporaryFile(file);
        throw;
    }
    return file;
}

using Rows = std::optional<std::vector<RecordingSummary>>;

// The rows as stored, or none when they cannot be read (the list keeps what it shows).
Rows readRows(RecordingStore& store) {
    // An empty vector is a real answer and clears the list, which is why a failure needs a value
    // of its own.
    try {
        return store.summaries();
    } catch (...) {
        log::warn("recordings: the list could not be read: {}", log::currentFailure());
        return std::nullopt;
    }
}

bool hasPendingJobs(DovraAccount& account) {
    // pending stays false when the look fails, so a failure starts no resume and the next look
    // decides anew.
    bool pending = false;
    ignoringFailure("recordings: looking for interrupted jobs",
                    [&] { pending = !account.recordingJobs()->pendingRecordings().empty(); });
    return pending;
}

// What the reload reads in the pool.
struct ListRead {
    Rows rows;
    bool pending = false;
};

// What a transcription reads before it starts.
struct TranscriptionStart {
    // The number of stored parts, shown as the total before the processor reports any progress; 0
    // when the recording is not found.
    int total = 0;
    std::string context;
};

// A new recording of an ingest and its audio's private file.
struct Made {
    // Handed from the step that makes it to the split step of storeFlow, which removes it.
    std::filesystem::path file;
    std::string id;
    Rows rows;
};

// How an ingest's split ended.
struct Stored {
    // Null when the split succeeded. It is carried as a value and not thrown in the pool, so the
    // rows read after a failure still reach the list before the error goes on.
    std::exception_ptr error;
    Rows rows;
};

// Both parameters are taken by value, so the coroutine's frame owns the pool and the work for as
// long as the call runs; references could dangle once the spawning code has returned.
template <typename Work>
Task<std::invoke_result_t<Work&, std::stop_token>> poolFlow(std::shared_ptr<ThreadPool> pool,
                                                            Work work) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&, std::stop_token>>) {
        co_await background(*pool, std::move(work));
    } else {
        co_return co_await background(*pool, std::move(work));
    }
}

// co_await uncancelled(queue, pool, work): runs `work` in the pool from a flow of its own, which
// a stop of the awaiting flow does not reach: what must not be cut, or must still happen after
// a cancel, runs to its end, and the awaiting flow sees its stop after it.
template <typename Work>
auto uncancelled(MainQueue& queue, std::shared_ptr<ThreadPool> pool, Work work) {
    return join(spawnMain(queue, poolFlow(std::move(pool), std::move(work))));
}

std::string contextOf(DovraAccount& account) {
    // The dictionary's prompt text is made first, then passed through personalization's
    // promptLines, both under the same budget, and the header adds the languages. The flows call
    // this inside pool steps, while meetingContext() runs it on the caller's thread.
    const VoicePreferences preferences = account.preferences().load();
    std::string dictionary = account.dictionary().promptText(RecordingsModel::contextBudget);
    dictionary =
        account.personalization()->promptLines(dictionary, {}, RecordingsModel::contextBudget);
    return meetingContextHeader(dictionary, preferences.languages);
}

}  // namespace

// Where an ingest's audio comes from.
struct RecordingsModel::Ingest {
    std::filesystem::path picked;       // an import: the user's file, copied first
    std::string extension;              // kept on the copy
    std::shared_ptr<const Bytes> take;  // a take: its audio, written first
};

// What saving a take needs; the model is not among it.
struct RecordingsModel::Capture {
    FlowDependencies deps;
    std::shared_ptr<AudioRecorder> recorder;
    // Not owned. The flow uses it after the model may be gone, so the lease has to outlive the
    // flow.
    InputLease* lease = nullptr;
    Uuid token;
    std::shared_ptr<const Clock> clock;
    std::optional<std::string> locale;
};

// recorder_ is built from microphone_, queue_, clock_ and temporary_, so those have to be
// declared, and thereby initialized, before it. Without a lease or a notification centre in the
// dependencies the shared ones are used.
RecordingsModel::RecordingsModel(Dependencies d)
    : account_(std::move(d.account)),
      queue_(std::move(d.queue)),
      clock_(std::move(d.clock)),
      pool_(std::move(d.pool)),
      microphone_(std::move(d.microphone)),
      temporary_(std::move(d.temporary)),
      lease_(d.lease ? d.lease : &InputLease::shared()),
      notifications_(d.notifications ? d.notifications : &NotificationCenter::defaultCenter()),
      sync_(std::move(d.sync)),
      locale_(std::move(d.locale)),
      recorder_(std::make_shared<AudioRecorder>(microphone_, queue_, clock_, temporary_)) {}

// The observers and flows start from weak_from_this(), which stays empty until a shared_ptr owns
// the object, so this work cannot sit in the constructor.
std::shared_ptr<RecordingsModel> RecordingsModel::create(Dependencies dependencies) {
    std::shared_ptr<RecordingsModel> model(new RecordingsModel(std::move(dependencies)));
    model->installObservers();
    model->reload();
    return model;
}

// There are three cases: a running take is finished and saved, a capture still waiting for the
// microphone gives its lease back at once, and a stopping one is left to its flow. The empty weak
// pointer handed to finishFlow makes its updates of the model do nothing, and the flow releases
// the lease by the token it carries.
RecordingsModel::~RecordingsModel() {
    ticker_.cancel();
    if (isRecording_.value() && captureID_) {
        // The take is the meeting's only copy: save it as the stop button would, in a flow
        // that holds what it needs but not the model.
        spawnMain(*queue_, finishFlow({}, captureFor(*captureID_)));
    } else if (captureID_ && !captureStopping_) {
        lease_->release(*captureID_);
    }
    // A stopping capture's flow gives the lease back once the recorder has handed over.
}

void RecordingsModel::installObservers() {
    std::weak_ptr<RecordingsModel> weak = weak_from_this();
    auto observer = [weak, queue = queue_](const void*) {
        // Posting moves the handling to the main queue, whichever thread the notification arrives
        // on. The weak pointer is locked only there, so a notification still queued when the model
        // goes has no effect.
        queue->post([weak] {
            if (auto model = weak.lock()) model->handleLockOrSleep();
        });
    };
    lockObserver_ = notifications_->addObserver(kScreenLockedNotification, observer);
    sleepObserver_ = notifications_->addObserver(kWillSleepNotification, observer);
}

// Holds from the request for the microphone until the lease is given back: captureID_ already
// covers the wait for the user's permission, and captureStopping_ the time the recorder takes to
// hand over its audio.
bool RecordingsModel::isCapturing() const {
    return captureID_.has_value() || isRecording_.value() || captureStopping_;
}

// This only asks for a stop. work_ and the busy state stay as they are until workFlow has read the
// rows again and cleared them.
void RecordingsModel::cancelWork() {
    if (work_) work_.cancel();
}

// The number from askRows() is taken when the read is asked for, not when it ends; showRows() goes
// by it to tell an outdated read from a current one.
void RecordingsModel::refreshRows() {
    trackRead(
        spawnMain(*queue_, rowsFlow(weak_from_this(), account_->recordings(), pool_, askRows())));
}

// Finished reads are dropped on each call, so reads_ does not grow with the number of reloads.
// isReadingRows() looks through what is left.
void RecordingsModel::trackRead(MainTaskHandle read) {
    std::erase_if(reads_, [](const MainTaskHandle& earlier) { return earlier.isDone(); });
    reads_.push_back(std::move(read));
}

bool RecordingsModel::isReadingRows() const {
    return std::any_of(reads_.begin(), reads_.end(),
                       [](const MainTaskHandle& read) { return !read.isDone(); });
}

// These rows take a number of their own, so that a read asked for earlier and still running cannot
// replace them.
void RecordingsModel::setRows(std::vector<RecordingSummary> rows) {
    rowsShown_ = askRows();
    rows_.set(std::move(rows));
}

void RecordingsModel::showRows(std::uint64_t asked, Rows rows) {
    // A read asked for before the rows shown would put older rows back.
    if (!rows || asked <= rowsShown_) return;
    // With reads 4 and 5 running and 5 ending first, rowsShown_ becomes 5 and read 4 is dropped.
    // Had 5 failed, rowsShown_ would not have moved and 4 could still be shown.
    rowsShown_ = asked;
    rows_.set(std::move(*rows));
}

// The store and the pool are held by shared pointers, so a read that has begun does not need the
// model; when the model is gone the result is dropped.
Task<void> RecordingsModel::rowsFlow(std::weak_ptr<RecordingsModel> weak,
                                     std::shared_ptr<RecordingStore> store,
                                     std::shared_ptr<ThreadPool> pool, std::uint64_t asked) {
    auto read = [store](std::stop_token) { return readRows(*store); };
    Rows rows = co_await background(*pool, std::move(read));
    if (auto self = weak.lock()) self->showRows(asked, std::move(rows));
}

void RecordingsModel::setMessageKey(const char* key) { message_.set(text(key)); }

std::string RecordingsModel::transcribingText(int done, int total) {
    return l10n::textFormat("rec.step.transcribing", l10n::kAppTable,
                            {static_cast<long long>(done), static_cast<long long>(total)});
}

// --- the list and its operations -----------------------------------------------------------

void RecordingsModel::reload() {
    trackRead(spawnMain(*queue_, reloadFlow(weak_from_this(), flowDependencies(), askRows())));
}

Task<void> RecordingsModel::reloadFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                       std::uint64_t asked) {
    auto read = [account = deps.account](std::stop_token) {
        ListRead found;
        // Audio expiry and text retention run before the rows are read, so the list shows their
        // effect at once. Each has its own ignoringFailure, so a failure of one stops neither the
        // other nor the read.
        const int days = account->audioRetentionDays();
        ignoringFailure("recordings: expiring audio",
                        [&] { account->recordings()->expireAudio(days); });
        ignoringFailure("recordings: text retention", [&] { account->applyTextRetention(); });
        found.rows = readRows(*account->recordings());
        found.pending = hasPendingJobs(*account);
        return found;
    };
    ListRead found = co_await background(*deps.pool, std::move(read));
    std::shared_ptr<RecordingsModel> self = weak.lock();
    if (!self) co_return;
    self->showRows(asked, std::move(found.rows));
    if (found.pending) self->resumeIfIdle();
}

void RecordingsModel::resumePendingIfIdle() {
    // This first test only spares the pool a look; the one that decides is in resumeIfIdle().
    if (work_ || isCapturing()) return;
    trackRead(spawnMain(*queue_, pendingFlow(weak_from_this(), flowDependencies())));
}

Task<void> RecordingsModel::pendingFlow(std::weak_ptr<RecordingsModel> weak,
                                        FlowDependencies deps) {
    auto look = [account = deps.account](std::stop_token) { return hasPendingJobs(*account); };
    const bool pending = co_await background(*deps.pool, std::move(look));
    std::shared_ptr<RecordingsModel> self = weak.lock();
    if (self && pending) self->resumeIfIdle();
}

void RecordingsModel::resumeIfIdle() {
    // Something may have started while the pool looked.
    if (work_ || isCapturing()) return;
    // Started as quiet work: a message already shown stays, and a failure of the resume shows
    // none.
    startWork(true, resumeFlow(weak_from_this(), flowDependencies()));
}

// Refuses only during a capture, not while other work is running, so a caller that must not start
// over running work tests work_ first. False tells the caller that the operation was not spawned.
bool RecordingsModel::run(bool quiet, Task<void> operation) {
    if (isCapturing()) return false;
    startWork(quiet, std::move(operation));
    return true;
}

void RecordingsModel::startWork(bool quiet, Task<void> operation) {
    if (!quiet) message_.set(std::nullopt);
    // The serial is recorded before the flow is spawned, so the flow can tell at its end whether
    // the busy state is still its own. If work 7 ends after work 8 has begun, it finds
    // activeSerial_ at 8 and leaves busyID_, stepText_ and work_ alone.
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
        // A handler cannot contain co_await, so the failure is carried out of it and dealt with
        // below, where the rows are read again whatever the outcome.
        failure = std::current_exception();
    }
    std::shared_ptr<RecordingsModel> self = weak.lock();
    if (!self) co_return;
    // Quiet work and cancellations report nothing; other failures become the message shown.
    if (failure && !quiet && !isCancellation(failure)) self->message_.set(userMessage(failure));
    // The rows are read again before the work counts as over, also after a stop, so the list
    // never shows what the work left as it was before.
    std::shared_ptr<RecordingStore> store = self->account_->recordings();
    std::shared_ptr<MainQueue> queue = self->queue_;
    std::shared_ptr<ThreadPool> pool = self->pool_;
    const std::uint64_t asked = self->askRows();
    // The strong reference is dropped before the wait, so the read does not keep the model alive;
    // afterwards it has to be locked again.
    self.reset();
    auto read = [store](std::stop_token) { return readRows(*store); };
    Rows rows = co_await uncancelled(*queue, pool, std::move(read));
    self = weak.lock();
    if (!self) co_return;
    self->showRows(asked, std::move(rows));
    // Only the work that is still the model's own clears it: a later one keeps its state.
    if (self->activeSerial_ == serial) {
        self->busyID_.set(std::nullopt);
        self->stepText_.set("");
        // An empty handle is what the tests of work_ take for idle, so from here on a capture, an
        // import or a resume can start again.
        self->work_ = MainTaskHandle();
        self->activeSerial_ = 0;
    }
}

std::string RecordingsModel::meetingContext() const { return contextOf(*account_); }

// Gives back the operation without starting work for it. The flow sets busyID_ and stepText_ but
// does not clear them; workFlow does, so the task belongs in run(). The same goes for
// makeMinutes() and downloadAudio().
Task<void> RecordingsModel::transcribe(std::string id, bool regenerate, bool resume) {
    return transcribeFlow(weak_from_this(), flowDependencies(), std::move(id), regenerate, resume);
}

Task<void> RecordingsModel::makeMinutes(std::string id, std::string format, bool resume) {
    return minutesFlow(weak_from_this(), flowDependencies(), std::move(id), std::move(format),
                       resume);
}

Task<void> RecordingsModel::transcribeFlow(std::weak_ptr<RecordingsModel> weak,
                                           FlowDependencies deps, std::string id, bool regenerate,
                                           bool resume) {
    std::shared_ptr<RecordingStore> store = deps.account->recordings();
    auto read = [store, account = deps.account, id](std::stop_token) {
        TranscriptionStart start;
        const std::optional<Recording> recording = store->load(id);
        start.total = recording ? static_cast<int>(recording->parts.size()) : 0;
        start.context = contextOf(*account);
        return start;
    };
    // The start is read in the pool before anything is shown, because the step text needs the
    // number of parts. From here on the transcription no longer depends on the model being there.
    TranscriptionStart start = co_await background(*deps.pool, std::move(read));
    if (auto self = weak.lock()) {
        self->busyID_.set(id);
        self->stepText_.set(transcribingText(0, start.total));
    }
    std::string context = std::move(start.context);
    // The processor runs in the pool, so its progress is posted to the main queue, where stepText_
    // is set. The callback holds the model weakly, and progress that arrives after the model is
    // gone is dropped.
    RecordingProcessor::Progress progress = [weak, queue = deps.queue](int done, int all) {
        queue->post([weak, done, all] {
            if (auto self = weak.lock()) self->stepText_.set(transcribingText(done, all));
        });
    };
    std::shared_ptr<RecordingProcessor> processor = deps.account->recordingJobs();
    auto step = [processor, store, sync = deps.sync, id, regenerate, resume, context,
                 progress](std::stop_token stop) {
        processor->transcribe(id, regenerate, resume, context, false, progress, stop);
        std::optional<Recording> done;
        // Reached only when transcribe() returned normally, so a failed or stopped transcription
        // is not announced to the sync from here. A failure to load the result is ignored, which
        // keeps a finished transcription from being reported as failed.
        ignoringFailure("recordings: reading a transcribed recording",
                        [&] { done = store->load(id); });
        if (done && sync) sync->recordingChanged(*done);
    };
    co_await background(*deps.pool, std::move(step));
}

Task<void> RecordingsModel::minutesFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                        std::string id, std::string format, bool resume) {
    if (auto self = weak.lock()) {
        self->busyID_.set(id);
        self->stepText_.set(text("rec.step.minutes"));
    }
    std::shared_ptr<RecordingProcessor> processor = deps.account->recordingJobs();
    auto step = [processor, id, format, resume](std::stop_token stop) {
        processor->makeMinutes(id, format, resume, false, stop);
    };
    co_await background(*deps.pool, std::move(step));
}

Task<void> RecordingsModel::downloadAudio(std::string id) {
    return downloadFlow(weak_from_this(), flowDependencies(), std::move(id));
}

Task<void> RecordingsModel::downloadFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                         std::string id) {
    if (auto self = weak.lock()) {
        self->busyID_.set(id);
        self->stepText_.set(text("rec.step.downloading"));
    }
    std::shared_ptr<AudioSyncService> audio = deps.account->audioSync();
    auto step = [audio, id](std::stop_token stop) { return audio->download(id, stop); };
    const AudioDownloadResult result = co_await background(*deps.pool, std::move(step));
    // A download with something missing still counts as a success; this message is the only sign
    // of the gap.
    if (result.missing > 0) {
        if (auto self = weak.lock()) self->setMessageKey("rec.audio_partly_gone");
    }
}

Task<void> RecordingsModel::resumeFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps) {
    // A resume is not tied to one recording, as resumePending() takes no id, so only the step text
    // is set and busyID_ is left alone.
    if (auto self = weak.lock()) self->stepText_.set(text("rec.step.preparing"));
    std::shared_ptr<RecordingProcessor> processor = deps.account->recordingJobs();
    // Called in the pool, where the sync queue's write belongs.
    RecordingProcessor::ChangeCallback changed = [sync = deps.sync](const Recording& recording) {
        if (sync) sync->recordingChanged(recording);
    };
    auto step = [processor, account = deps.account, changed](std::stop_token stop) {
        processor->resumePending(contextOf(*account), changed, stop);
    };
    co_await background(*deps.pool, std::move(step));
}

// Drops the recording's expired requests and reads the rows again, but starts no processing
// itself. A failure of the drop is ignored and the rows are still read.
SpawnedTask<void> RecordingsModel::processAgain(const std::string& id) {
    std::shared_ptr<RecordingProcessor> jobs = account_->recordingJobs();
    auto drop = [jobs, id](std::stop_token) {
        ignoringFailure("recordings: dropping expired requests",
                        [&] { jobs->dropExpiredRequests(id); });
    };
    return spawnMain(*queue_, changeFlow(weak_from_this(), pool_, std::move(drop)));
}

SpawnedTask<void> RecordingsModel::dismissJob(const std::string& id) {
    std::shared_ptr<RecordingProcessor> jobs = account_->recordingJobs();
    auto dismiss = [jobs, id](std::stop_token) {
        ignoringFailure("recordings: dismissing a job", [&] { jobs->dismiss(id); });
    };
    return spawnMain(*queue_, changeFlow(weak_from_this(), pool_, std::move(dismiss)));
}

SpawnedTask<bool> RecordingsModel::saveTranscript(const std::string& id,
                                                  const std::string& transcript) {
    std::shared_ptr<RecordingStore> store = account_->recordings();
    auto save = [store, sync = sync_, id, transcript](std::stop_token) {
        // An empty result means that nothing was saved: the sync is not told and the caller gets
        // false. No message appears in that case, because reportedChangeFlow sets one only for an
        // exception.
        std::optional<Recording> saved =
            store->update(id, [&](Recording& recording) { recording.transcript = transcript; });
        if (saved && sync) sync->recordingChanged(*saved);
        return saved.has_value();
    };
    return spawnMain(*queue_, reportedChangeFlow(weak_from_this(), pool_, std::move(save),
                                                 "a transcript was not saved"));
}

SpawnedTask<bool> RecordingsModel::deleteRecording(const std::string& id) {
    std::shared_ptr<RecordingStore> store = account_->recordings();
    auto remove = [store, sync = sync_, id](std::stop_token) {
        // The store comes first: if it throws, the sync hears of no deletion and the failure is
        // shown to the user.
        store->deleteRecording(id);
        if (sync) sync->recordingDeleted(id);
        return true;
    };
    return spawnMain(*queue_, reportedChangeFlow(weak_from_this(), pool_, std::move(remove),
                                                 "a recording was not removed"));
}

SpawnedTask<void> RecordingsModel::deleteAudio(const std::string& id) {
    std::shared_ptr<RecordingStore> store = account_->recordings();
    auto remove = [store, sync = sync_, id](std::stop_token) {
        // The failure of the local removal is ignored, so the deletion of the cloud audio is
        // queued either way.
        ignoringFailure("recordings: removing audio", [&] { store->removeAudio(id); });
        if (sync) sync->scheduleDelete(id);
    };
    return spawnMain(*queue_, changeFlow(weak_from_this(), pool_, std::move(remove)));
}

// Changes may overlap, so a count decides and not a flag: with two running, the first to end takes
// the count from 2 to 1 and changing_ stays true. Each +1 needs its -1, or changing_ would never
// turn false again.
void RecordingsModel::countChange(int step) {
    changesRunning_ += step;
    changing_.set(changesRunning_ > 0);
}

// change is expected not to throw, since an exception would skip both the refresh and the -1 of
// the count. A change whose failure the user should see goes through reportedChangeFlow, which
// catches it.
Task<void> RecordingsModel::changeFlow(std::weak_ptr<RecordingsModel> weak,
                                       std::shared_ptr<ThreadPool> pool,
                                       std::function<void(std::stop_token)> change) {
    if (auto self = weak.lock()) self->countChange(1);
    auto work = [change = std::move(change)](std::stop_token stop) { change(stop); };
    co_await background(*pool, std::move(work));
    if (auto self = weak.lock()) {
        // The refresh starts before the count goes down, so by the time changing_ turns false a
        // read that includes the change is already under way and isReadingRows() can tell.
        self->refreshRows();
        self->countChange(-1);
    }
}

Task<bool> RecordingsModel::reportedChangeFlow(std::weak_ptr<RecordingsModel> weak,
                                               std::shared_ptr<ThreadPool> pool,
                                               std::function<bool(std::stop_token)> change,
                                               const char* failure) {
    if (auto self = weak.lock()) self->countChange(1);
    std::exception_ptr error;
    bool done = false;
    auto work = [change = std::move(change), failure](std::stop_token stop) {
        // The exception is caught in the pool and returned as a value, so the flow goes on to
        // refresh the rows and lower the count after a failure too. `failure` is a bare pointer
        // and has to outlive the work; the callers pass string literals.
        try {
            return std::make_pair(change(stop), std::exception_ptr());
        } catch (...) {
            log::warn("recordings: {}: {}", failure, log::currentFailure());
            return std::make_pair(false, std::current_exception());
        }
    };
    std::tie(done, error) = co_await background(*pool, std::move(work));
    if (auto self = weak.lock()) {
        if (error) self->message_.set(userMessage(error));
        self->refreshRows();
        self->countChange(-1);
    }
    co_return done;
}

// --- capture ---------------------------------------------------------------------------------

Task<void> RecordingsModel::startRecording() { return startFlow(weak_from_this()); }

Task<void> RecordingsModel::startFlow(std::weak_ptr<RecordingsModel> weak) {
    std::shared_ptr<RecordingsModel> self = weak.lock();
    if (!self) co_return;
    if (self->isRecording_.value() || self->work_ || self->account_->isClosed()) co_return;
    if (self->captureID_) co_return;
    const Uuid token = Uuid::random();
    // Set before the first wait, so a second start is refused while the user still answers the
    // permission question, and isCapturing() already holds imports and other work back.
    self->captureID_ = token;
    InputLease* lease = self->lease_;
    std::shared_ptr<CaptureDevice> device = self->microphone_;
    std::shared_ptr<ThreadPool> pool = self->pool_;
    // Tells takeMicrophone whether the request still stands. Comparing the token, and not just
    // testing captureID_ for a value, keeps this request apart from a later one begun after a
    // discard.
    auto stillWanted = [weak, token] {
        std::shared_ptr<RecordingsModel> model = weak.lock();
        return model && !model->account_->isClosed() && !model->work_ &&
               !model->isRecording_.value() && model->captureID_ == token;
    };
    // The model may go while the user answers; its release gives the lease back then.
    self.reset();
    const MicrophoneTake take =
        co_await takeMicrophone(lease, token, std::move(device), std::move(pool), stillWanted);
    self = weak.lock();
    if (!self) co_return;
    // The input is in use elsewhere, so there is no lease of this capture to give back: the token
    // is cleared without a release, unlike in the cases below.
    if (take == MicrophoneTake::inputBusy) {
        self->captureID_.reset();
        self->setMessageKey("mac.input.busy");
        co_return;
    }
    if (take == MicrophoneTake::denied) self->setMessageKey("rec.mic_denied");
    // A denial has its own message; any other outcome except ready, such as a request no longer
    // wanted, ends without a word.
    if (take != MicrophoneTake::ready) {
        self->abandonCapture(token);
        co_return;
    }
    try {
        self->recorder_->start();
    } catch (...) {
        log::warn("recordings: the microphone did not start: {}", log::currentFailure());
        self->setMessageKey("rec.mic_failed");
        // The microphone was already taken for this token, so a recorder that does not start has
        // to give the lease back, or the input would stay busy.
        self->abandonCapture(token);
        co_return;
    }
    self->isRecording_.set(true);
    self->recordingSeconds_.set(0);
    // The seconds shown are computed from this point on each tick instead of being added up, so
    // late ticks cause no drift.
    self->startedAt_ = self->clock_->now();
    self->scheduleTick();
}

// Each tick schedules the next, so cancelling ticker_ ends the chain. A tick already posted to the
// main queue can no longer be cancelled; the test of isRecording_ in tick() stops that one.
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
    // The limit is looked at only on ticks, so a take ends at the first tick on or after it, not
    // exactly on it. The return keeps a stopped take from scheduling another tick.
    if (recordingSeconds_.value() >= longestTakeSeconds) {
        stopRecording();
        return;
    }
    scheduleTick();
}

// The token protects a later capture: if this one was discarded and another has begun, captureID_
// differs and nothing is released.
void RecordingsModel::abandonCapture(const Uuid& token) {
    if (!isRecording_.value() && captureID_ == token) releaseCapture();
}

// May be called with no capture under way; it then only clears the flag. The lease is released by
// its token before the token is forgotten.
void RecordingsModel::releaseCapture() {
    if (captureID_) lease_->release(*captureID_);
    captureID_.reset();
    captureStopping_ = false;
}

// Used by both stopRecording() and the destructor, so a take is saved in the same way whether the
// model stays or goes.
RecordingsModel::Capture RecordingsModel::captureFor(const Uuid& token) const {
    return Capture{flowDependencies(), recorder_, lease_, token, clock_, locale_};
}

RecordingsModel::FlowDependencies RecordingsModel::flowDependencies() const {
    return FlowDependencies{account_, pool_, queue_, sync_, temporary_};
}

void RecordingsModel::stopRecording() {
    if (!isRecording_.value() || !captureID_) return;
    // Keeps discardRecording() and a lock or sleep from giving the lease back while the recorder
    // is still handing over. It is set before isRecording_ changes, since a listener of that value
    // might call back into the model at once.
    captureStopping_ = true;
    isRecording_.set(false);
    ticker_.cancel();
    // Capture is still active here, so run() would refuse: the stop starts its work itself.
    // Nothing else can be running (nothing starts while a capture runs), and a work task only
    // clears the model's state while it is still the model's own.
    startWork(false, finishFlow(weak_from_this(), captureFor(*captureID_)));
}

Task<void> RecordingsModel::finishFlow(std::weak_ptr<RecordingsModel> weak, Capture capture) {
    std::optional<RecordedAudio> audio = co_await capture.recorder->stop();
    // The lease goes back before any saving.
    if (auto self = weak.lock(); self && self->captureID_ == capture.token) {
        // Going through the model also clears captureID_ and captureStopping_, so a new capture
        // can be asked for. When the model is gone or has moved on to another token, the lease is
        // released directly and the model's state is left alone.
        self->releaseCapture();
    } else {
        capture.lease->release(capture.token);
    }
    // Three outcomes end without a recording: missing audio is an error that workFlow turns into a
    // message, a take below shortestTakeSeconds is dropped without a word, and a silent one is
    // dropped with a message.
    if (!audio) throw APIError(0, "recorder");
    if (audio->duration < shortestTakeSeconds) co_return;
    if (audio->silent) {
        if (auto self = weak.lock()) self->setMessageKey("rec.silent");
        co_return;
    }
    Ingest ingest;
    // Ingest is copied into a pool step, so the audio sits behind a shared pointer: the copies
    // share the bytes of a long take instead of duplicating them.
    ingest.take = std::make_shared<const Bytes>(std::move(audio->data));
    audio.reset();
    std::string title = RecordingDates::takeTitle(capture.clock->date(), capture.locale);
    co_await ingestFlow(weak, std::move(capture.deps), std::move(ingest), std::move(title),
                        RecordingSource::recording);
}

void RecordingsModel::discardRecording() {
    // Once a stop is under way the take belongs to finishFlow, which saves it; a discard then
    // comes too late and changes nothing.
    if (captureStopping_) return;
    releaseCapture();
    if (isRecording_.value()) {
        recorder_->cancel();
        isRecording_.set(false);
        ticker_.cancel();
    }
}

// A running take is stopped and saved, not dropped. A request still waiting for the microphone is
// withdrawn: clearing captureID_ makes its stillWanted test false.
void RecordingsModel::handleLockOrSleep() {
    if (isRecording_.value()) {
        stopRecording();
    } else if (!captureStopping_) {
        releaseCapture();
    }
}

// --- import and ingest -------------------------------------------------------------------------

void RecordingsModel::importFile(const std::filesystem::path& file) {
    if (work_ || isCapturing()) return;
    run(false, importFlow(weak_from_this(), flowDependencies(), file));
}

Task<void> RecordingsModel::importFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                       std::filesystem::path picked) {
    // The extension is what follows the last point of the name ("meeting.MP3" → "MP3"; ".mp3"
    // is all extension).
    const std::string name = picked.filename().string();
    const std::size_t point = name.rfind('.');
    // "a.b.wav" gives the title "a.b" and the extension ".wav"; a name without a point is all
    // title and has no extension; ".mp3" leaves the title empty, so the untitled text takes its
    // place.
    std::string title = point == std::string::npos ? name : name.substr(0, point);
    if (title.empty()) title = text("rec.untitled");
    Ingest ingest;
    ingest.extension = point == std::string::npos ? "" : name.substr(point);
    ingest.picked = std::move(picked);
    std::exception_ptr failure;
    try {
        co_await ingestFlow(weak, std::move(deps), std::move(ingest), std::move(title),
                            RecordingSource::imported);
    } catch (const ImportUnreadable&) {
        // Not passed on, so workFlow sees no failure and does not replace this message with a
        // general one.
        if (auto self = weak.lock()) self->setMessageKey("rec.import_failed");
    } catch (...) {
        failure = std::current_exception();
    }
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
    // Destroying a thread that is still joinable ends the program, so the destructor finishes as
    // well; after an explicit finish() it finds nothing left to do. An error can only be logged
    // here, since it must not leave a destructor.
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
        // A failure has to end the wait too: the storing thread is gone by then, and nothing would
        // ever make room in the queue.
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
            // Set under the lock, so drain() cannot miss it between testing its condition and
            // going to sleep.
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard guard(lock_);
        if (failure_) {
            // The error is taken out as it is thrown, so the second finish(), called by the
            // destructor, does not report it again.
            std::exception_ptr failure = std::exchange(failure_, nullptr);
            std::rethrow_exception(failure);
        }
    }

private:
    // Bounds the audio held in memory: up to 3 parts wait in the queue, one is being stored and
    // one may be waiting in add().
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
                // An empty queue after the wait means closed. closed_ alone does not end the loop,
                // so parts still queued at the close are stored first.
                if (queue_.empty()) return;
                part = std::move(queue_.front());
                queue_.pop_front();
            }
            // The lock is given up before the part is stored, so add() can queue the next one
            // while this one is being written.
            changed_.notify_all();
            try {
                store_.appendPart(id_, part.bytes, part.startMs, part.ms);
            } catch (...) {
                std::lock_guard guard(lock_);
                // The first refusal ends the thread and throws the waiting parts away; storing
                // later ones would leave a gap in the recording. The wake-up lets a waiting add()
                // find the error.
                failure_ = std::current_exception();
                queue_.clear();
                changed_.notify_all();
                return;
            }
        }
    }

    // Not owned, and used from the writer's own thread until finish() has joined it, so the store
    // has to outlive this object.
    RecordingStore& store_;
    const std::string id_;
    std::mutex lock_;
    // One condition serves both sides: add() waits on it for room, drain() for a part or the end.
    std::condition_variable changed_;
    std::deque<Part> queue_;
    std::exception_ptr failure_;
    bool closed_ = false;
    // Has to stay the last member. Members are initialized in the order of their declaration, and
    // the thread uses the lock, the queue and the flags as soon as it starts.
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
        // When the store refuses a part, add() throws inside the split and finish() throws the
        // same store error again, so it does not matter what the splitter made of it on the way
        // out. The local variable hides the function splitFailure() here; storeFlow does that
        // translation.
        splitFailure = std::current_exception();
    }
    // The parts cut so far are stored either way; a refused part is the failure to report.
    writer.finish();
    if (splitFailure) std::rethrow_exception(splitFailure);
}

// Works in two pool steps: the first makes the private file and the recording, so the list can
// show it early, and the second cuts the audio into parts. It ends with the new recording's id or
// with the error that stopped it.
Task<std::string> RecordingsModel::storeFlow(std::weak_ptr<RecordingsModel> weak,
                                             FlowDependencies deps, Ingest ingest,
                                             std::string title, RecordingSource source,
                                             std::stop_token stop) {
    std::uint64_t asked = 0;
    if (auto self = weak.lock()) asked = self->askRows();
    std::shared_ptr<RecordingStore> store = deps.account->recordings();
    // The step ignores the token the pool hands it and looks at `stop`, which ingestFlow chose: an
    // empty one for a take, the work's own for an import.
    auto make = [store, temporary = deps.temporary, ingest, title, source, stop](std::stop_token) {
        Made made;
        // The file is made before the recording, so a failed write or copy leaves no entry in the
        // list. If the creation fails afterwards, the file is removed again.
        made.file = ingest.take ? writeTake(*temporary, *ingest.take)
                                : copyImport(*temporary, ingest.picked, ingest.extension, stop);
        try {
            checkCancelled(stop);
            // Created as processing but without a job, which is just the state markUnstarted()
            // looks for when the transcription does not get going.
            made.id = store->create(title, source, std::nullopt, RecordingState::processing).id;
        } catch (...) {
            removeTemporaryFile(made.file);
            throw;
        }
        made.rows = readRows(*store);
        return made;
    };
    Made made = co_await background(*deps.pool, std::move(make));
    const std::string id = made.id;
    if (auto self = weak.lock()) {
        self->showRows(asked, std::move(made.rows));
        self->busyID_.set(id);
        self->stepText_.set(text("rec.step.preparing"));
        // The second step needs a new number: showRows() turns down one that is not above the last
        // it has shown, so reusing the first would drop the rows read after the split.
        asked = self->askRows();
    }

    // A take's split keeps what it stored when it fails; an import is removed.
    const bool onlyCopy = source == RecordingSource::recording;
    auto split = [store, id, file = made.file, onlyCopy, stop](std::stop_token) {
        Stored outcome;
        try {
            storeParts(*store, id, file, stop);
        } catch (...) {
            outcome.error = splitFailure(std::current_exception());
        }
        // The parts are stored or given up by now, so the private file goes in either case, before
        // the outcome is looked at.
        removeTemporaryFile(file);
        if (outcome.error) {
            std::optional<Recording> stored;
            ignoringFailure("recordings: reading a recording whose audio failed",
                            [&] { stored = store->load(id); });
            // A take that failed after, say, three stored parts stays in the list with those
            // parts, marked failed with the reason. With no part stored there is nothing to keep,
            // and the empty recording is removed.
            if (onlyCopy && stored && !stored->parts.empty()) {
                markUnstarted(*store, id, failureCode(outcome.error));
            } else {
                ignoringFailure("recordings: removing a recording whose audio failed",
                                [&] { store->deleteRecording(id); });
            }
        }
        outcome.rows = readRows(*store);
        return outcome;
    };
    Stored outcome = co_await background(*deps.pool, std::move(split));
    if (auto self = weak.lock()) self->showRows(asked, std::move(outcome.rows));
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return id;
}

Task<void> RecordingsModel::ingestFlow(std::weak_ptr<RecordingsModel> weak, FlowDependencies deps,
                                       Ingest ingest, std::string title, RecordingSource source) {
    std::shared_ptr<RecordingStore> store = deps.account->recordings();
    // The audio is stored by a flow of its own, whose writes a stop of the work never cuts: a
    // microphone take exists nowhere else, so its write, record and split run to their end and
    // whatever was stored is kept; an import's copy and split stop with the work, and the
    // removal of what it left still happens.
    const std::stop_token workStop = co_await currentStopToken();
    // A default stop_token has no stop state, so its stop_requested() is false for good; that is
    // how a take opts out of the work's stop.
    std::stop_token splitStop = source == RecordingSource::recording ? std::stop_token() : workStop;
    SpawnedTask<std::string> storing = spawnMain(
        *deps.queue,
        storeFlow(weak, deps, std::move(ingest), std::move(title), source, std::move(splitStop)));
    const std::string id = co_await join(std::move(storing));

    std::exception_ptr failure;
    // A stop that came while the audio was being stored without heeding it is seen here: the
    // recording is kept but not transcribed, and the mark below leaves it failed with "cancelled".
    if (workStop.stop_requested()) {
        failure = std::make_exception_ptr(CancellationError());
    } else {
        try {
            co_await transcribeFlow(weak, deps, id, false, false);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        const std::string code = failureCode(failure);
        auto mark = [store, id, code](std::stop_token) { markUnstarted(*store, id, code); };
        // Runs in a flow of its own because the work may have been stopped by now. A recording
        // that already got its job is left as it is by markUnstarted(), so a later resume can
        // still find it. The failure then goes on to workFlow.
        co_await uncancelled(*deps.queue, deps.pool, std::move(mark));
        std::rethrow_exception(failure);
    }
}

}  // namespace dovra
