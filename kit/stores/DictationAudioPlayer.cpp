/*
 * Runs one playback at a time from the main thread and publishes its state. A request stops the
 * current playback, probes the bytes with a decoder, opens an output and hands both to an
 * AudioPlayback held in a session. The end comes back as a task on the main queue, carrying the
 * generation of its session so that a late report can't end a newer playback.
 */
#include "stores/DictationAudioPlayer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/AudioOutput.hpp"
#include "platform/AudioPlayback.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PulseAudioOutput.hpp"
#include "stores/DictationAudioArchive.hpp"

namespace dovra {

// Stored in session_ only once playback has been built, so stop and setRate use the pointer
// without a null check.
struct DictationAudioPlayer::Session {
    std::uint64_t generation = 0;
    std::unique_ptr<AudioPlayback> playback;  // stopped and joined when the session goes
};

std::shared_ptr<DictationAudioPlayer> DictationAudioPlayer::create(
    std::shared_ptr<MainQueue> mainQueue, OutputFactory makeOutput) {
    if (!makeOutput) {
        makeOutput = [] { return std::make_unique<PulseAudioOutput>(); };
    }
    // make_shared can't reach the private constructor. Shared ownership is required, since
    // playLoaded relies on weak_from_this.
    return std::shared_ptr<DictationAudioPlayer>(
        new DictationAudioPlayer(std::move(mainQueue), std::move(makeOutput)));
}

DictationAudioPlayer::DictationAudioPlayer(std::shared_ptr<MainQueue> mainQueue,
                                           OutputFactory makeOutput)
    : mainQueue_(std::move(mainQueue)), makeOutput_(std::move(makeOutput)) {}

// Defined here because destroying session_ needs the complete Session type.
DictationAudioPlayer::~DictationAudioPlayer() = default;

void DictationAudioPlayer::play(const std::string& id, const DictationAudioArchive& archive) {
    assert(mainQueue_->isMainThread());
    // Compared before loading, so a request that merely stops reads nothing from the archive.
    if (playingID_.value() == id) {
        stop();
        return;
    }
    playLoaded(id, archive.load(id));
}

void DictationAudioPlayer::playLoaded(const std::string& id, std::optional<Bytes> bytes) {
    assert(mainQueue_->isMainThread());
    // Comes before the checks, so the old playback ends even when the new request fails.
    stop();
    lastRequestedID_.set(id);
    if (!bytes) {
        failed_.set(true);
        return;
    }
    std::unique_ptr<AudioDecoder> decoder;
    try {
        // Probing reads the header and the first frames: bytes that are not audio fail here.
        decoder = AudioDecoder::openBytes(std::move(*bytes));
    } catch (const std::exception&) {
        log::info("playback: the archived audio cannot be read: {}", log::currentFailure());
        failed_.set(true);
        return;
    }
    failed_.set(false);
    auto session = std::make_unique<Session>();
    session->generation = ++generation_;
    // Called from the playback thread, so it touches no member and only posts. The weak pointer
    // lets the player be destroyed while a report is queued.
    AudioPlayback::EndReport report = [weak = weak_from_this(), queue = mainQueue_,
                                       generation = session->generation](bool failed) {
        queue->post([weak, generation, failed] {
            if (auto self = weak.lock()) {
                self->playbackEnded(generation, failed);
            }
        });
    };
    // The probed decoder is the one item.
    auto opened = std::make_shared<std::unique_ptr<AudioDecoder>>(std::move(decoder));
    // The braces copy the opener into the vector, so it must be copyable, which a lambda owning
    // the unique_ptr itself wouldn't be. It yields the decoder once; a second call would give
    // null.
    std::vector<AudioPlayback::Opener> items{[opened] { return std::move(*opened); }};
    try {
        std::unique_ptr<AudioOutput> output = makeOutput_();
        output->open(kSpeechSampleRate, 1);
        session->playback = std::make_unique<AudioPlayback>(
            std::move(items), std::move(output), rate_.value(), false, std::move(report));
    } catch (const std::exception&) {
        log::warn("playback: no sound output: {}", log::currentFailure());
        failed_.set(true);
        return;
    }
    // Set before playingID_ is published, so an observer that calls setRate or stop reaches this
    // session.
    session_ = std::move(session);
    playingID_.set(id);
}

void DictationAudioPlayer::stop() {
    assert(mainQueue_->isMainThread());
    if (session_) {
        // The playback thread never waits for the main thread, and its writes wake on the
        // stop request, so this join is short.
        std::unique_ptr<Session> ending = std::move(session_);
        ending->playback->stop();
    }
    playingID_.set(std::nullopt);
}

void DictationAudioPlayer::setRate(float value) {
    assert(mainQueue_->isMainThread());
    // NaN compares false with both bounds, so clamping wouldn't catch it. Other values are pulled
    // in: 3.0 becomes 2.0.
    if (std::isnan(value)) {
        return;
    }
    const float stored = std::clamp(value, slowestRate, fastestRate);
    rate_.set(stored);
    if (session_) {
        session_->playback->setRate(stored);
    }
}

void DictationAudioPlayer::playbackEnded(std::uint64_t generation, bool failed) {
    // A playback that was stopped or replaced meanwhile has nothing more to say.
    if (!session_ || session_->generation != generation) {
        return;
    }
    stop();
    if (failed) {
        failed_.set(true);
    }
}

}  // namespace dovra
