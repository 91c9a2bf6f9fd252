#include "platform/AudioPlayback.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <stop_token>
#include <utility>

#include "foundation/Log.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/AudioOutput.hpp"
#include "platform/TempoFilter.hpp"

namespace dovra {

struct AudioPlayback::Shared {
    std::unique_ptr<AudioOutput> output;
    std::unique_ptr<TempoFilter> tempo;
    std::atomic<float> rate{1.0F};
};

namespace {

enum class ItemEnd { played, unreadable, stopped };

// Decodes one item into the filter and the output. Output errors pass through.
ItemEnd playItem(const AudioPlayback::Opener& open, TempoFilter& tempo, AudioOutput& output,
                 const std::atomic<float>& rate, const std::stop_token& stop) {
    std::unique_ptr<AudioDecoder> decoder;
    try {
        decoder = open();
    } catch (const AudioDecoderError&) {
        log::info("playback: an item cannot be opened: {}", log::currentFailure());
        return ItemEnd::unreadable;
    }
    std::vector<std::int16_t> decoded;
    std::vector<std::int16_t> played;
    for (bool more = true; more;) {
        if (stop.stop_requested()) {
            return ItemEnd::stopped;
        }
        decoded.clear();
        played.clear();
        try {
            more = decoder->readNext(decoded);
        } catch (const AudioDecoderError&) {
            // What was read plays; the next item follows.
            log::warn("playback: an item stopped part way: {}", log::currentFailure());
            return ItemEnd::unreadable;
        }
        tempo.setTempo(rate.load());
        if (!decoded.empty()) {
            tempo.push(decoded, played);
        }
        if (!played.empty() && !output.write(played, stop)) {
            return ItemEnd::stopped;
        }
    }
    return ItemEnd::played;
}

void playThrough(std::stop_token stop, std::vector<AudioPlayback::Opener> items,
                 AudioOutput* outputPointer, TempoFilter* tempoPointer,
                 const std::atomic<float>* rate, AudioPlayback::EndReport report) {
    AudioOutput& output = *outputPointer;
    TempoFilter& tempo = *tempoPointer;
    bool failed = false;
    try {
        for (const AudioPlayback::Opener& item : items) {
            const ItemEnd end = playItem(item, tempo, output, *rate, stop);
            if (end == ItemEnd::stopped) {
                output.close();
                return;
            }
            failed = failed || end == ItemEnd::unreadable;
        }
        // The filter holds the last moments of the input until it is told the input ended.
        std::vector<std::int16_t> tail;
        tempo.finish(tail);
        if ((!tail.empty() && !output.write(tail, stop)) || !output.drain(stop)) {
            output.close();
            return;
        }
    } catch (const std::exception&) {
        // An output that failed, or a filter that did: playback cannot go on.
        log::warn("playback: stopped part way: {}", log::currentFailure());
        failed = true;
    }
    if (!stop.stop_requested()) {
        report(failed);
    }
    output.close();
}

}  // namespace

AudioPlayback::AudioPlayback(std::vector<Opener> items, std::unique_ptr<AudioOutput> output,
                             float rate, bool paused, EndReport onEnd)
    : shared_(std::make_unique<Shared>()) {
    shared_->tempo = std::make_unique<TempoFilter>(rate);
    shared_->rate.store(rate);
    shared_->output = std::move(output);
    if (paused) {
        shared_->output->setPaused(true);
    }
    // The thread uses what shared_ holds; the destructor joins it before shared_ goes.
    thread_ = std::jthread(&playThrough, std::move(items), shared_->output.get(),
                           shared_->tempo.get(), &shared_->rate, std::move(onEnd));
}

AudioPlayback::~AudioPlayback() { stop(); }

void AudioPlayback::setRate(float rate) { shared_->rate.store(rate); }

void AudioPlayback::setPaused(bool paused) {
    if (thread_.joinable()) {
        shared_->output->setPaused(paused);
    }
}

void AudioPlayback::stop() {
    if (thread_.joinable()) {
        // Writes and drains wake on the stop request, also while paused.
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace dovra
