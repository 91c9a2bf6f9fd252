/*
 * Carries one guided reading from script to upload as coroutines that stay on the main queue and
 * send blocking work to the thread pool. Loading fills the steps, the length limit and the
 * language that finishing later reads; recording claims a capture token before it waits for the
 * microphone; finishing stops the recorder, cuts and uploads the take and, with voice evidence on,
 * stores the same samples as the reference. Each flow drops its strong pointer before a long wait
 * and locks the weak one again afterwards. The capture token, the pending-stop flag and the
 * generation number decide between them who returns the input lease and whether a late result may
 * still touch the model.
 */
#include "ReadingModel.hpp"

#include "audio/AudioRecorder.hpp"
#include "audio/AudioSplitter.hpp"
#include "audio/InputLease.hpp"
#include "audio/MicrophoneTake.hpp"
#include "audio/RecorderError.hpp"
#include "auth/AccountLifetime.hpp"
#include "auth/DovraAccount.hpp"
#include "desktop/LockSleepWatcher.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/PoolCall.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "personalization/PersonalizationError.hpp"
#include "personalization/VoiceEvidence.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "service/DovraConfig.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "ui/UserMessage.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace dovra {
namespace {

std::string text(const char* key) { return l10n::text(key, l10n::kAppTable); }

// Removes the take's file however the local finishing ends.
class RemovedFile {
public:
    explicit RemovedFile(std::filesystem::path path) : path_(std::move(path)) {}
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process when it runs during unwinding.
    ~RemovedFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    // A copy would remove the same path a second time, and would do so while the other object may
    // still be using the file.
    RemovedFile(const RemovedFile&) = delete;
    RemovedFile& operator=(const RemovedFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

// Members are built in declaration order, so the recorder and the change notices come last and
// take the members, not the fields of d, which have been moved from by then.
ReadingModel::ReadingModel(Dependencies d)
    : account_(std::move(d.account)),
      queue_(std::move(d.queue)),
      clock_(std::move(d.clock)),
      pool_(std::move(d.pool)),
      microphone_(std::move(d.microphone)),
      temporary_(std::move(d.temporary)),
      lease_(d.lease ? d.lease : &InputLease::shared()),
      notifications_(d.notifications ? d.notifications : &NotificationCenter::defaultCenter()),
      recorder_(std::make_shared<AudioRecorder>(microphone_, queue_, clock_, temporary_)),
      changes_(queue_) {}

std::shared_ptr<ReadingModel> ReadingModel::create(Dependencies dependencies) {
    // make_shared cannot reach the private constructor. The observers are installed only once a
    // shared_ptr owns the model, because weak_from_this() yields an empty pointer inside the
    // constructor.
    std::shared_ptr<ReadingModel> model(new ReadingModel(std::move(dependencies)));
    model->installObservers();
    return model;
}

ReadingModel::~ReadingModel() {
    lockObserver_.reset();
    sleepObserver_.reset();
    accountObserver_.reset();
    // Cancelling only asks the finish to stop; the flow owns its recorder, pool and lease pointer
    // and can run to its end without the model.
    finishTask_.cancel();
    // A pending finish gives its token back itself once the recorder has stopped.
    if (captureID_ && !stopPending_) {
        // This branch covers a running take and also a record() still waiting for the user's
        // answer, since both have the capture token set. The posted release copies the lease
        // pointer and the token because the model is gone when it runs.
        recorder_->cancel();
        queue_->post([lease = lease_, token = *captureID_] { lease->release(token); });
    }
}

void ReadingModel::installObservers() {
    std::weak_ptr<ReadingModel> weak = weak_from_this();
    // The notification may arrive on another thread, so the handler does nothing but post to the
    // main queue. It holds the model weakly; a strong pointer would form a cycle through the
    // subscriptions the model itself stores.
    auto discarding = [weak, queue = queue_](const void*) {
        queue->post([weak] {
            if (auto model = weak.lock()) model->discard();
        });
    };
    lockObserver_ = notifications_->addObserver(kScreenLockedNotification, discarding);
    sleepObserver_ = notifications_->addObserver(kWillSleepNotification, discarding);
    // Any account's lifetime posts here, on the thread that closes it.
    accountObserver_ = NotificationCenter::defaultCenter().addObserver(
        AccountLifetime::didCloseNotification(), [weak, queue = queue_](const void*) {
            queue->post([weak] {
                auto model = weak.lock();
                // The notice does not say whose lifetime closed, so the model asks its own account
                // and ignores the closing of others.
                if (model && model->account_->isClosed()) model->discard();
            });
        });
}

Subscription ReadingModel::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

void ReadingModel::setMessageKey(const char* key) { setMessage(text(key)); }

void ReadingModel::setMessage(std::optional<std::string> message) {
    message_ = std::move(message);
    changes_.note();
}

void ReadingModel::setRecording(bool recording) {
    isRecording_ = recording;
    changes_.note();
}

void ReadingModel::setBusy(bool busy) {
    busy_ = busy;
    changes_.note();
}

// --- languages and lengths -----------------------------------------------------------------

std::string ReadingModel::readingLanguage(const std::vector<std::string>& voiceLanguages,
                                          const std::vector<std::string>& systemLanguages) {
    // The front entry is the only voice language consulted; the system's languages count only when
    // the list is empty.
    if (!voiceLanguages.empty()) return voiceLanguages.front();
    return DovraConfig::recognizerLocale(systemLanguages);
}

std::string ReadingModel::scriptLanguage(const std::string& language) {
    // Skips empty pieces: "pt-BR" gives "pt", and "-de" finds nothing before the dash, moves start
    // to 1 and gives "de". With "" or "--" no piece has a length, the loop breaks at the end of
    // the string and "en" is returned.
    std::size_t start = 0;
    while (start <= language.size()) {
        const std::size_t end = language.find('-', start);
        const std::size_t stop = end == std::string::npos ? language.size() : end;
        if (stop > start) return language.substr(start, stop - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "en";
}

int ReadingModel::uploadSeconds(int maxSeconds) {
    // Zero and negative lengths count as unset: 0 gives 60, 45 stays 45 and 900 is cut to 300.
    if (maxSeconds < 1) return defaultUploadSeconds;
    return std::min(maxSeconds, longestUploadSeconds);
}

ReadingModel::Upload ReadingModel::prepareUpload(const PrivateTempDir& temporary, const Bytes& take,
                                                 int seconds, std::stop_token stop) {
    // Declared before anything that can throw, so a failed write, a cancellation or a decoder
    // error all remove the file on the way out.
    const RemovedFile file(temporary.createFile(takePrefix, takeSuffix));
    {
        std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(take.data()),
                  static_cast<std::streamsize>(take.size()));
        // Closing flushes the buffer, so the check has to follow it; a full disk may show up only
        // here. It also makes sure the decoder reads a complete file.
        out.close();
        if (!out) {
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "the reading could not be written");
        }
    }
    // The write itself cannot be interrupted, so a stop requested meanwhile is noticed here,
    // before the decoding starts.
    checkCancelled(stop);
    Upload upload;
    upload.pcm = AudioSplitter::readPCM(file.path(), static_cast<double>(seconds), stop);
    checkCancelled(stop);
    // The WAV is built from the very samples returned as PCM, so the upload and the stored
    // reference cover the same seconds. readPCM is not told a rate, so uploadSampleRate must agree
    // with the samples it yields.
    upload.wav = makeWAV(upload.pcm, uploadSampleRate);
    return upload;
}

// --- the script --------------------------------------------------------------------------------

Task<void> ReadingModel::loadScript() { return loadFlow(weak_from_this()); }

Task<void> ReadingModel::loadFlow(std::weak_ptr<ReadingModel> weak) {
    std::shared_ptr<ReadingModel> self = weak.lock();
    if (!self) co_return;
    const std::string language =
        readingLanguage(self->account_->preferences().load().languages, systemPreferredLanguages());
    // Only the first piece is asked for, while the whole tag is kept for the upload: with "pt-BR"
    // the script is fetched for "pt" and the reading is sent as "pt-BR".
    const std::string asked = scriptLanguage(language);
    std::shared_ptr<PersonalizationService> service = self->account_->personalizationService();
    std::shared_ptr<ThreadPool> pool = self->pool_;
    // Service and pool are held separately, so the model can be destroyed while the request runs.
    self.reset();
    auto fetch = [service, asked](std::stop_token stop) {
        return service->script(asked, std::move(stop));
    };
    // A refusal is shown to the user, not logged.
    PoolOutcome<PersonalizationService::Script> script =
        co_await callInPool(pool, std::move(fetch), "");
    self = weak.lock();
    if (!self || script.cancelled) co_return;
    // A failure sets only the message; steps, length and language from an earlier load stay as
    // they were.
    if (script.failed()) {
        self->setMessage(userMessage(script.failure));
        co_return;
    }
    self->steps_ = std::move(script.value->steps);
    self->maxSeconds_ = script.value->maxSeconds;
    self->loadedLanguage_ = language;
    self->changes_.note();
    // A script without steps still counts as loaded, so its length and language are kept and the
    // user is told there is nothing to read.
    if (self->steps_.empty()) self->setMessageKey("personal.no_script");
}

// --- a take ------------------------------------------------------------------------------------

Task<void> ReadingModel::record() { return recordFlow(weak_from_this()); }

Task<void> ReadingModel::recordFlow(std::weak_ptr<ReadingModel> weak) {
    std::shared_ptr<ReadingModel> self = weak.lock();
    if (!self) co_return;
    {
        const std::stop_token stop = co_await currentStopToken();
        // captureID_ is tested besides the two flags because it is set before the microphone
        // question is answered, when isRecording_ is still false. It also holds off a new take
        // while an earlier one is still stopping.
        if (self->isRecording_ || self->busy_ || self->captureID_ || self->account_->isClosed() ||
            stop.stop_requested()) {
            co_return;
        }
    }
    const std::uint64_t generation = self->readingGeneration_;
    const Uuid token = Uuid::random();
    // Claimed before the first wait, so a second record() is refused and a discard or the
    // destructor knows which token to give back.
    self->captureID_ = token;
    InputLease* lease = self->lease_;
    std::shared_ptr<CaptureDevice> device = self->microphone_;
    std::shared_ptr<ThreadPool> pool = self->pool_;
    // Tells the microphone request whether its answer still matters. A discard moves the
    // generation on and clears the token, and either is enough to make this false.
    auto stillWanted = [weak, generation, token] {
        std::shared_ptr<ReadingModel> model = weak.lock();
        return model && model->readingGeneration_ == generation && !model->account_->isClosed() &&
               !model->isRecording_ && !model->busy_ && model->captureID_ == token;
    };
    // The model may go while the user answers; its destructor gives the lease back then.
    self.reset();
    const MicrophoneTake take =
        co_await takeMicrophone(lease, token, std::move(device), std::move(pool), stillWanted);
    self = weak.lock();
    if (!self) co_return;
    // Without the lease there is nothing to return, so the token is only forgotten and
    // releaseCapture is not called.
    if (take == MicrophoneTake::inputBusy) {
        self->captureID_.reset();
        self->setMessageKey("mac.input.busy");
        co_return;
    }
    if (take == MicrophoneTake::denied) {
        // Told even after a discard: the refusal is the user's own answer.
        self->setMessageKey("rec.mic_denied");
    } else if (take == MicrophoneTake::ready) {
        try {
            // start() can throw, so isRecording_ is set after it; a failed start leaves the flag
            // false and falls through to the release below.
            self->recorder_->start();
            self->isRecording_ = true;
            self->setMessage(std::nullopt);
        } catch (const RecorderError& error) {
            log::warn("reading: the microphone did not start: {}", error.what());
            self->setMessageKey(error.kind == RecorderError::Kind::busy ? "capture.busy"
                                                                        : "rec.mic_failed");
        } catch (...) {
            log::warn("reading: the microphone did not start: {}", log::currentFailure());
            self->setMessageKey("rec.mic_failed");
        }
    }
    // One exit for denial, a failed start and a request no longer wanted, the last of which leaves
    // no message. A take that did start keeps its lease until finish, discard or the destructor.
    if (!self->isRecording_) self->releaseCapture(token);
}

void ReadingModel::releaseCapture(const Uuid& token) {
    lease_->release(token);
    // A late release from an older take must not clear the state of a newer one. Finishing can
    // pass the same token twice, so the lease has to accept a repeated release.
    if (captureID_ == token) {
        // The argument may refer to captureID_ itself, as in discard(), so token must not be read
        // after this reset.
        captureID_.reset();
        stopPending_ = false;
    }
}

void ReadingModel::finish() {
    if (finishTask_ || !isRecording_ || !captureID_ || stopPending_) return;
    // Set here and not in the flow, so a second finish() is refused at once and a discard leaves
    // the lease to the flow, which returns it after the recorder has stopped.
    stopPending_ = true;
    const std::uint64_t generation = readingGeneration_;
    // Copies all that finishing needs, so the flow can stop the recorder and return the lease even
    // when the model is gone.
    Finishing finishing{account_, recorder_, pool_, temporary_, lease_, captureID_};
    finishTask_ =
        spawnMain(*queue_, finishTaskFlow(weak_from_this(), generation, std::move(finishing)));
}

Task<void> ReadingModel::finishTaskFlow(std::weak_ptr<ReadingModel> weak, std::uint64_t generation,
                                        Finishing finishing) {
    if (weak.expired()) {
        // The model went before its finish ran: the take ends here and its lease goes back.
        finishing.recorder->cancel();
        if (finishing.token) finishing.lease->release(*finishing.token);
        co_return;
    }
    co_await runFinish(weak, generation, std::move(finishing));
    // After a discard finishTask_ may already belong to a later take, so only a finish of the
    // current generation clears it.
    if (auto self = weak.lock(); self && self->readingGeneration_ == generation) {
        self->finishTask_ = {};
    }
}

Task<void> ReadingModel::runFinish(std::weak_ptr<ReadingModel> weak, std::uint64_t generation,
                                   Finishing finishing) {
    std::shared_ptr<ReadingModel> self = weak.lock();
    if (!self) co_return;
    {
        const std::stop_token stop = co_await currentStopToken();
        // The take may have been discarded between finish() and this first step. The lease is then
        // returned both under the model's current token and under the one the flow was given.
        if (self->readingGeneration_ != generation || stop.stop_requested() ||
            self->account_->isClosed()) {
            finishing.recorder->cancel();
            if (self->captureID_) self->releaseCapture(*self->captureID_);
            if (finishing.token) finishing.lease->release(*finishing.token);
            co_return;
        }
    }
    // Epoch and switch are read before any wait: the reference is later offered with the epoch of
    // this moment, and turning evidence on during the upload does not make this take a reference.
    std::shared_ptr<VoiceEvidenceStore> evidence = self->account_->evidence();
    const std::uint64_t epoch = evidence->currentEpoch();
    const bool keepReference = evidence->isEnabled();
    // The upload carries the language the script was read in.
    const std::string language = self->loadedLanguage_.value_or(readingLanguage(
        self->account_->preferences().load().languages, systemPreferredLanguages()));
    const int seconds = uploadSeconds(self->maxSeconds_);
    // From here busy_ takes over from isRecording_ in keeping record() out, which matters once the
    // token has been released.
    self->setRecording(false);
    self->setBusy(true);
    const std::optional<Uuid> token = self->captureID_ ? self->captureID_ : finishing.token;
    self.reset();

    // Goes through a living model so its token and pending flag are cleared too, otherwise
    // straight to the lease. The reference captures stay valid across waits because the locals
    // live in the coroutine's frame.
    const auto release = [&] {
        if (!token) return;
        if (auto model = weak.lock()) {
            model->releaseCapture(*token);
        } else {
            finishing.lease->release(*token);
        }
    };
    // Whatever way the finishing ends from here: the token goes back, and a current
    // finishing is no longer busy.
    const auto end = [&] {
        release();
        if (auto model = weak.lock(); model && model->readingGeneration_ == generation) {
            model->setBusy(false);
        }
    };

    std::optional<RecordedAudio> audio = co_await finishing.recorder->stop();
    // The lease goes back as soon as the recorder has stopped, so other users of the input need
    // not wait for the decoding and upload. end() repeats the call harmlessly for the model, whose
    // token is already cleared.
    release();
    self = weak.lock();
    {
        const std::stop_token stop = co_await currentStopToken();
        if (!self || self->readingGeneration_ != generation || stop.stop_requested() ||
            self->account_->isClosed()) {
            self.reset();
            end();
            co_return;
        }
    }
    if (!audio) {
        self->setMessageKey("rec.mic_failed");
        self.reset();
        end();
        co_return;
    }
    // 2.9 seconds is refused and exactly 3.0 goes on. The error is wrapped without being thrown,
    // just to get its wording from userMessage.
    if (audio->duration < shortestTakeSeconds) {
        self->setMessage(userMessage(
            std::make_exception_ptr(PersonalizationError(PersonalizationError::Kind::tooShort))));
        self.reset();
        end();
        co_return;
    }
    self.reset();

    // Shared so the pool's job holds the bytes itself and nothing is copied when the job is moved.
    auto take = std::make_shared<const Bytes>(std::move(audio->data));
    audio.reset();
    std::exception_ptr failure;
    try {
        auto local = [temporary = finishing.temporary, take, seconds](std::stop_token stop) {
            return prepareUpload(*temporary, *take, seconds, std::move(stop));
        };
        Upload upload = co_await background(*finishing.pool, std::move(local));
        take.reset();
        self = weak.lock();
        // Checked after the decoding, so a reading discarded meanwhile is not uploaded.
        if (!self || self->readingGeneration_ != generation) {
            self.reset();
            end();
            co_return;
        }
        self.reset();
        auto wav = std::make_shared<const Bytes>(std::move(upload.wav));
        auto send = [service = finishing.account->personalizationService(), wav,
                     language](std::stop_token stop) {
            service->submitReading(*wav, language, std::move(stop));
        };
        // submitReading reports failure by throwing, which skips both the reference and done_.
        co_await background(*finishing.pool, std::move(send));
        self = weak.lock();
        if (!self || self->readingGeneration_ != generation) {
            self.reset();
            end();
            co_return;
        }
        self.reset();
        // Reached only after a successful upload, so a refused reading does not become the speaker
        // reference.
        if (keepReference) {
            auto pcm = std::make_shared<const Bytes>(std::move(upload.pcm));
            auto keep = [evidence, pcm, epoch](std::stop_token) {
                return evidence->setReference(*pcm, epoch);
            };
            co_await background(*finishing.pool, std::move(keep));
            self = weak.lock();
            if (!self || self->readingGeneration_ != generation) {
                self.reset();
                end();
                co_return;
            }
        } else {
            // No wait has passed since the last generation check, so locking again is enough here.
            self = weak.lock();
        }
        if (self) {
            self->done_ = true;
            self->changes_.note();
        }
    } catch (const CancellationError&) {
    } catch (...) {
        log::warn("reading: finishing failed: {}", log::currentFailure());
        // Kept for after the handler, where the message is set only if the reading is still
        // current. A cancellation leaves this null and so ends without a message.
        failure = std::current_exception();
    }
    self = weak.lock();
    if (failure && self && self->readingGeneration_ == generation) {
        self->setMessage(userMessage(failure));
    }
    self.reset();
    end();
}

void ReadingModel::discard() {
    // Moved on first, so that a flow resuming later finds itself outdated and leaves the model's
    // results alone.
    ++readingGeneration_;
    if (finishTask_) {
        finishTask_.cancel();
        // Dropping the handle lets a later take have its own finish while the cancelled flow runs
        // out.
        finishTask_ = {};
    }
    recorder_->cancel();
    // With a stop pending the finish still owes the release, and captureID_ stays set until then,
    // so a new take cannot start before the recorder has stopped.
    if (!stopPending_ && captureID_) releaseCapture(*captureID_);
    // The flags are written directly to give one notice for both. Steps, message and done_ are
    // kept, so the loaded script can be read again.
    isRecording_ = false;
    busy_ = false;
    changes_.note();
}

}  // namespace dovra
