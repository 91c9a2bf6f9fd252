#include "stores/DictationAudioPlayer.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <exception>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/AudioOutput.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PulseAudioOutput.hpp"
#include "platform/TempoFilter.hpp"
#include "stores/DictationAudioArchive.hpp"

namespace dovra {
namespace {

// What the playback thread reports when it ends by itself.
using EndReport = std::function<void(bool decodeError)>;

void playThrough(std::stop_token stop, std::unique_ptr<AudioDecoder> decoder,
                 std::unique_ptr<TempoFilter> tempo, std::unique_ptr<AudioOutput> output,
                 std::shared_ptr<std::atomic<float>> rate, EndReport report) {
    bool decodeError = false;
    try {
        std::vector<std::int16_t> decoded;
        std::vector<std::int16_t> played;
        bool more = true;
        while (more) {
            if (stop.stop_requested()) {
                output->close();
                return;
            }
            decoded.clear();
            played.clear();
            more = decoder->readNext(decoded);
            tempo->setTempo(rate->load());
            if (!decoded.empty()) {
                tempo->push(decoded, played);
            }
            if (!more) {
                tempo->finish(played);
            }
            if (!played.empty() && !output->write(played, stop)) {
                output->close();
                return;
            }
        }
        if (!output->drain(stop)) {
            output->close();
            return;
        }
    } catch (const std::exception&) {
        // Unreadable audio part way, or an output that failed: playback cannot go on.
        log::warn("playback: stopped part way: {}", log::currentFailure());
        decodeError = true;
    }
    if (!stop.stop_requested()) {
        report(decodeError);
    }
    output->close();
}

}  // namespace

struct DictationAudioPlayer::Session {
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<float>> rate;
    std::jthread thread;  // requested to stop and joined when the session goes
};

std::shared_ptr<DictationAudioPlayer> DictationAudioPlayer::create(
    std::shared_ptr<MainQueue> mainQueue, OutputFactory makeOutput) {
    if (!makeOutput) {
        makeOutput = [] { return std::make_unique<PulseAudioOutput>(); };
    }
    return std::shared_ptr<DictationAudioPlayer>(
        new DictationAudioPlayer(std::move(mainQueue), std::move(makeOutput)));
}

DictationAudioPlayer::DictationAudioPlayer(std::shared_ptr<MainQueue> mainQueue,
                                           OutputFactory makeOutput)
    : mainQueue_(std::move(mainQueue)), makeOutput_(std::move(makeOutput)) {}

DictationAudioPlayer::~DictationAudioPlayer() = default;

void DictationAudioPlayer::play(const std::string& id, const DictationAudioArchive& archive) {
    assert(mainQueue_->isMainThread());
    if (playingID_.value() == id) {
        stop();
        return;
    }
    stop();
    lastRequestedID_.set(id);
    std::optional<Bytes> bytes = archive.load(id);
    if (!bytes) {
        failed_.set(true);
        return;
    }
    std::unique_ptr<AudioDecoder> decoder;
    std::unique_ptr<TempoFilter> tempo;
    try {
        // Probing reads the header and the first frames: bytes that are not audio fail here.
        decoder = AudioDecoder::openBytes(std::move(*bytes));
        tempo = std::make_unique<TempoFilter>(rate_.value());
    } catch (const std::exception&) {
        log::info("playback: the archived audio cannot be read: {}", log::currentFailure());
        failed_.set(true);
        return;
    }
    failed_.set(false);
    std::unique_ptr<AudioOutput> output;
    try {
        output = makeOutput_();
        output->open(kSpeechSampleRate, 1);
    } catch (const std::exception&) {
        log::warn("playback: no sound output: {}", log::currentFailure());
        failed_.set(true);
        return;
    }
    auto session = std::make_unique<Session>();
    session->generation = ++generation_;
    session->rate = std::make_shared<std::atomic<float>>(rate_.value());
    EndReport report = [weak = weak_from_this(), queue = mainQueue_,
                        generation = session->generation](bool decodeError) {
        queue->post([weak, generation, decodeError] {
            if (auto self = weak.lock()) {
                self->playbackEnded(generation, decodeError);
            }
        });
    };
    session->thread = std::jthread(&playThrough, std::move(decoder), std::move(tempo),
                                   std::move(output), session->rate, std::move(report));
    session_ = std::move(session);
    playingID_.set(id);
}

void DictationAudioPlayer::stop() {
    assert(mainQueue_->isMainThread());
    if (session_) {
        // The playback thread never waits for the main thread, and its writes wake on the
        // stop request, so this join is short.
        std::unique_ptr<Session> ending = std::move(session_);
        ending->thread.request_stop();
        ending->thread.join();
    }
    playingID_.set(std::nullopt);
}

void DictationAudioPlayer::setRate(float value) {
    assert(mainQueue_->isMainThread());
    if (std::isnan(value)) {
        return;
    }
    const float stored = std::clamp(value, slowestRate, fastestRate);
    rate_.set(stored);
    if (session_) {
        session_->rate->store(stored);
    }
}

void DictationAudioPlayer::playbackEnded(std::uint64_t generation, bool decodeError) {
    // A playback that was stopped or replaced meanwhile has nothing more to say.
    if (!session_ || session_->generation != generation) {
        return;
    }
    stop();
    if (decodeError) {
        failed_.set(true);
    }
}

}  // namespace dovra
