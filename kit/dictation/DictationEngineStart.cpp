// Starting a take and choosing its route.

#include <span>
#include <utility>

#include "audio/AACEncoder.hpp"
#include "audio/AudioRecorder.hpp"
#include "audio/RecorderError.hpp"
#include "audio/StreamingRecorder.hpp"
#include "auth/AccountLifetime.hpp"
#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/FirstWithin.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInput.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/LanguageCatalog.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"

namespace dovra {

namespace {

// Both waits can fall in one start: up to 0.3 for connectivity and then, on the cloud route, up to
// 0.8 for a live recognizer, so about 1.1 before capture. Raising either one delays the moment
// recording begins.
constexpr double kConnectivityWait = 0.3;
constexpr double kLiveRecognizerWait = 0.8;
constexpr std::size_t kInstructionDictionaryBudget = 1000;

}  // namespace

// Asked on entry, after the permission and options waits, and again just before capture, because
// the account can close, the task can be cancelled or the host can lose interest while start is
// suspended.
bool DictationEngine::startMayGoOn(const std::stop_token& cancelled,
                                   const std::function<bool()>& isWanted) {
    return account_->lifetime()->isOpen() && !cancelled.stop_requested() && isWanted();
}

// The exits of start go through here once starting_ is set; one that skipped it would leave the
// flag up and make later starts refuse. The answer passes through unchanged: no value means
// recording began, a text is the message to show.
std::optional<std::string> DictationEngine::endStart(std::optional<std::string> answer) {
    starting_ = false;
    startingOwner_.reset();
    if (!streaming_->isRecording()) releaseIfDetached();
    return answer;
}

// For exits where a recognizer may already exist but capture will not run. The recognizer is
// cancelled before the pointer is dropped, and the offline language is cleared so that no later
// step takes this for an offline take.
void DictationEngine::cleanUpStart() {
    if (device_) device_->cancel();
    device_.reset();
    offlineLanguage_.set(std::nullopt);
}

std::vector<std::string> DictationEngine::startLanguages() {
    return OfflineInputSettings::languages(account_->preferences().load());
}

// Prefers the options start read for the take, so a preference changed while recording does not
// alter it. Without a snapshot they are read from the account on the calling thread.
VoiceOptions DictationEngine::takeOptions() {
    return snapshot_ ? *snapshot_ : account_->voiceOptions(styleHost_);
}

VoiceOptions DictationEngine::instructionOptions() { return instructionOptionsFor(*account_); }

// Works from the account alone, so start can run it on the pool without touching the engine.
// Strength, style, translation and template are fixed; only the languages and the dictionary come
// from the user's stores.
VoiceOptions DictationEngine::instructionOptionsFor(DovraAccount& account) {
    VoiceOptions options;
    options.strength = 3;
    options.style = "standard";
    options.translationTarget = "";
    options.languages = LanguageCatalog::normalize(account.preferences().load().languages);
    // Normalizing can leave no language at all, in which case the fallback languages stand in.
    if (options.languages.empty()) {
        options.languages = LanguageCatalog::normalize(VoicePreferences::fallbackLanguages());
    }
    options.dictionary = account.dictionary().promptText(kInstructionDictionaryBudget);
    options.template_ = "";
    return options;
}

// Takes its arguments by value because the coroutine may still be running after its caller has
// stopped waiting. A null from the factory becomes no value, so callers handle a recognizer that
// could not be made just like one that came too late.
Task<std::optional<std::shared_ptr<DeviceRecognizer>>> DictationEngine::makeRecognizer(
    std::shared_ptr<ThreadPool> pool, RecognizerFactory factory, std::string language) {
    auto make = [factory = std::move(factory), language = std::move(language)](std::stop_token) {
        return factory(language);
    };
    std::shared_ptr<DeviceRecognizer> made = co_await background(*pool, std::move(make));
    if (!made) co_return std::nullopt;
    co_return made;
}

// The old verdict is dropped at once, while the new check runs on the pool and its failure is
// ignored. The task holds the readiness object and not the engine, so it does not depend on the
// engine's life.
void DictationEngine::recheckLanguage(const std::string& language) {
    offlineReadiness_->invalidate(language);
    pool_->spawn([readiness = offlineReadiness_, language](std::stop_token) {
        ignoringFailure("on-device readiness check", [&] { (void)readiness->check(language); });
    });
}

// Returns no value when recording began, otherwise the text to show. The order is permission,
// options, route, recognizer, then capture. The state becomes recording only at the very end, so a
// start that fails midway never shows as a take.
Task<std::optional<std::string>> DictationEngine::start(DictationOwner owner, bool quiet,
                                                        std::function<bool()> isWanted) {
    const std::stop_token cancelled = co_await currentStopToken();
    if (starting_ || state_.value().isRecording() || state_.value().isProcessing() ||
        !startMayGoOn(cancelled, isWanted)) {
        // Returns directly and not through endStart, since a second call made during a start would
        // otherwise clear the flag and owner of the one still running.
        co_return kitText("recorder.unavailable");
    }
    starting_ = true;
    startingOwner_ = owner;
    // Remembered so that the check before capture can tell a mode that was left during the waits.
    // A mode that was off at this point is not checked there.
    const bool wasReady = readyActive_.value();
    const bool wasOnDemand = onDemandActive_.value();
    abandonAfterStop_ = false;
    cancelledBeforeSend_ = false;
    // Only the app, and only when not quiet, may raise a system prompt. A keyboard start with
    // quiet false still just looks at the permission already given.
    const bool promptsAllowed = owner == DictationOwner::app && !quiet;

    bool granted = false;
    if (promptsAllowed) {
        try {
            granted = co_await AudioRecorder::requestPermission(captureDevice_, pool_.get());
        } catch (const CancellationError&) {
            granted = false;  // the check below ends the start
        }
    } else {
        granted = AudioRecorder::isAuthorized(*captureDevice_);
    }
    if (!startMayGoOn(cancelled, isWanted)) co_return endStart(kitText("recorder.unavailable"));
    if (!granted) {
        // Clears an earlier finished or failed state, but a host that was ready keeps the state it
        // had.
        if (!wasReady) state_.set(DictationState::idle());
        co_return endStart(kitText("recorder.permission"));
    }

    setLiveText("");
    instructionRecording_ = instructionMode_;
    // The options read the account's stores (whole files, the first time): off main.
    auto reading = [account = account_, instruction = instructionRecording_,
                    host = styleHost_](std::stop_token) {
        return instruction ? instructionOptionsFor(*account) : account->voiceOptions(host);
    };
    std::optional<VoiceOptions> options;
    try {
        options = co_await background(*pool_, std::move(reading));
    } catch (const CancellationError&) {
        options.reset();  // the check below ends the start
    }
    if (!options || !startMayGoOn(cancelled, isWanted)) {
        co_return endStart(kitText("recorder.unavailable"));
    }
    snapshot_ = std::move(*options);
    // Stops a recognizer left from an earlier take. The pointer itself is reset or replaced in the
    // branches below.
    if (device_) device_->cancel();
    offlineLanguage_.set(std::nullopt);

    const OfflineRoute chosen = co_await route(!promptsAllowed);
    if (const auto* blocked = std::get_if<OfflineRoute::Blocked>(&chosen.value)) {
        device_.reset();
        if (!wasReady) state_.set(DictationState::idle());
        const std::optional<std::string> language =
            offlineReadiness_->settings().language(startLanguages());
        co_return endStart(OfflineInput::blockMessage(blocked->reason, language));
    }
    if (const auto* offline = std::get_if<OfflineRoute::Offline>(&chosen.value)) {
        const std::string language = offline->language;
        auto make = [pool = pool_, factory = recognizers_.makeOffline, language] {
            return makeRecognizer(pool, factory, language);
        };
        // A recognizer made too late is not wanted any more.
        auto late = [](std::shared_ptr<DeviceRecognizer> recognizer) { recognizer->cancel(); };
        auto race = firstWithin(clock_, offlineRecognizerWait, std::move(make), std::move(late));
        std::optional<std::shared_ptr<DeviceRecognizer>> made = co_await std::move(race);
        // No value means the recognizer was late or could not be made. The language's readiness is
        // then checked again in the background, and the message names the language.
        if (!made) {
            device_.reset();
            recheckLanguage(language);
            if (!wasReady) state_.set(DictationState::idle());
            const std::vector<l10n::FormatArg> name = {OfflineInput::languageName(language)};
            co_return endStart(l10n::textFormat("offline.err.model", l10n::kKitTable, name));
        }
        device_ = std::move(*made);
        offlineLanguage_.set(language);
    } else {
        // A null here is no failure: the take goes on without a device recognizer and its audio
        // goes to the segment streamer.
        device_ = co_await liveDeviceRecognizer(!promptsAllowed);
    }

    // Capture: the host may have changed its mind, or left its mode, while the start waited.
    if (!startMayGoOn(cancelled, isWanted) || (wasReady && !readyActive_.value()) ||
        (wasOnDemand && !onDemandActive_.value())) {
        cleanUpStart();
        co_return endStart(kitText("recorder.unavailable"));
    }
    // The kind of refusal decides what follows: busy ends the start, while another kind may still
    // fall back to the file recorder.
    std::optional<RecorderError::Kind> refused;
    try {
        streaming_->start(device_);
    } catch (const RecorderError& error) {
        log::info("start: the streaming recorder refused: {}", toString(error.kind));
        refused = error.kind;
    } catch (const std::exception&) {
        log::info("start: the streaming recorder failed: {}", log::currentFailure());
        refused = RecorderError::Kind::unavailable;
    }
    if (!refused) {
        usingStreaming_ = true;
        // Must come after the recorder has started, because the streamer reads its sample buffer.
        // With a device recognizer no streamer is started.
        if (!device_) startStreamer();
    } else if (*refused == RecorderError::Kind::busy) {
        cleanUpStart();
        co_return endStart(kitText("recorder.busy"));
    } else {
        if (device_) device_->cancel();
        device_.reset();
        // The file recorder is given no recognizer, so an offline take cannot continue on it and
        // ends here. The language is tested before it is cleared, as it is what marks the take as
        // offline.
        if (offlineLanguage_.value()) {
            offlineLanguage_.set(std::nullopt);
            co_return endStart(kitText("recorder.unavailable"));
        }
        // The file recorder is a fallback only for a plain start; with the ready or on-demand mode
        // on, the refusal is final.
        if (wasReady || wasOnDemand) co_return endStart(kitText("recorder.unavailable"));
        usingStreaming_ = false;
        bool fileStarted = true;
        try {
            recorder_->start();
        } catch (const std::exception&) {
            log::info("start: the file recorder failed too: {}", log::currentFailure());
            fileStarted = false;
        }
        if (!fileStarted) co_return endStart(kitText("recorder.unavailable"));
    }

    owner_.set(owner);
    currentRecordingID_ = newUuidLowercase();
    isPaused_.set(false);
    // One reading of the clock serves both the shown start time and the recording clock, so the
    // two agree.
    const Date now = clock_->date();
    startedAt_.set(now);
    recordingClock_.start(now);
    // Set after the owner, ID and times, so whoever reacts to the recording state finds them
    // already filled in.
    state_.set(DictationState::recording());
    co_return endStart(std::nullopt);
}

// Picks cloud, offline or blocked. Instruction takes and a disabled offline setting go to the
// cloud without waiting for connectivity.
Task<OfflineRoute> DictationEngine::route(bool quiet) {
    const OfflineInputSettings& settings = offlineReadiness_->settings();
    if (!settings.enabled() || instructionMode_) co_return OfflineRoute::cloud();
    // The connectivity wait sleeps by its own deadline; a cancel cannot cut it short, so it
    // runs on the pool rather than as cancellable sleeps here.
    std::optional<bool> online;
    auto look = [connectivity = connectivity_](std::stop_token) {
        return connectivity->isOnline(kConnectivityWait);
    };
    try {
        online = co_await background(*pool_, std::move(look));
    } catch (const CancellationError&) {
        online.reset();  // the start's own checks end it
    }
    // Only a definite yes picks the cloud. An unknown answer, as after a cancel, is handled like
    // being offline.
    if (online == true) co_return OfflineRoute::cloud();

    const std::optional<std::string> language = settings.language(startLanguages());
    const bool supported = language && OfflineInput::isSupported(*language);
    const bool ready = language && settings.isMarkedReady(*language);
    bool authorized = speech_.isAuthorized();
    // The user is asked for speech permission only when a prompt is allowed and the language is
    // already marked ready, so nobody is asked for a route that a missing model would block
    // anyway. The request runs on the pool, off main.
    if (!authorized && !quiet && ready) {
        auto ask = [request = speech_.requestAuthorization](std::stop_token) { return request(); };
        try {
            authorized = co_await background(*pool_, std::move(ask));
        } catch (const CancellationError&) {
            authorized = false;
        }
    }
    // The order decides which reason is shown. An unsupported language that is also not ready
    // reports the language, not the model, and permission is named only when it is the last
    // obstacle.
    if (!language || !supported) co_return OfflineRoute::blocked(OfflineBlockReason::language);
    if (!ready) co_return OfflineRoute::blocked(OfflineBlockReason::model);
    if (!authorized) co_return OfflineRoute::blocked(OfflineBlockReason::permission);
    co_return OfflineRoute::offline(*language);
}

// Null means the take has no recognizer, whether it was not wanted, not allowed, late or
// impossible to make; start treats these alike.
Task<std::shared_ptr<DeviceRecognizer>> DictationEngine::liveDeviceRecognizer(bool quiet) {
    // With real-time input the service's live drafts show the text instead.
    if (account_->preferences().load().realtimeInput) co_return nullptr;
    const VoiceOptions options = takeOptions();
    // A recognizer is made for one language, so a take with none or with two or more goes without.
    if (options.languages.size() != 1) co_return nullptr;
    if (quiet && !speech_.isAuthorized()) co_return nullptr;
    // The outcome is not read here; making the recognizer is attempted either way.
    if (!quiet) speech_.askAuthorizationIfNeeded();
    auto make = [pool = pool_, factory = recognizers_.make, language = options.languages.front()] {
        return makeRecognizer(pool, factory, language);
    };
    auto late = [](std::shared_ptr<DeviceRecognizer> recognizer) { recognizer->cancel(); };
    auto race = firstWithin(clock_, kLiveRecognizerWait, std::move(make), std::move(late));
    std::optional<std::shared_ptr<DeviceRecognizer>> made = co_await std::move(race);
    co_return made ? std::move(*made) : nullptr;
}

// Builds the streamer from the take's options and the recorder's buffer, under a new request ID.
// Without a buffer it returns quietly and recording continues with no streamer started.
void DictationEngine::startStreamer() {
    std::shared_ptr<SampleBuffer> buffer = streaming_->sampleBuffer();
    if (!buffer) return;
    SegmentStreamer::Settings settings;
    settings.requestID = DovraAPI::newRequestID(clock_->date());
    settings.options = takeOptions();
    settings.live = account_->preferences().load().realtimeInput;
    settings.rate = AACEncoder::sampleRate;
    settings.encode = [](std::span<const std::int16_t> samples) {
        return AACEncoder::encode(samples, 0.0);
    };
    settings.pollInterval = 0.1;
    // From an upload's thread: shown on main while the take still records or processes.
    settings.onLive = [weak = weak_from_this(), queue = queue_](const LiveDraft& draft) {
        queue->post([weak, draft] {
            auto engine = weak.lock();
            if (!engine) return;
            const DictationState& state = engine->state_.value();
            if (state.isRecording() || state.isProcessing()) engine->setLive(draft.text, draft.raw);
        });
    };
    // The earlier streamer is stopped while the pointer still leads to it, before the new one
    // takes its place.
    if (streamer_) streamer_->stop();
    streamer_ =
        SegmentStreamer::create(std::move(settings), std::move(buffer), calls_, pool_, clock_);
    streamer_->start();
}

}  // namespace dovra
