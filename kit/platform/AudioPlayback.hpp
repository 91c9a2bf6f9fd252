#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace dovra {

class AudioDecoder;
class AudioOutput;

// One playback on a thread of its own: items decoded one after the other and played back to
// back (nothing between them) through one speed change (TempoFilter) into an open output at
// 16 kHz mono. Made, steered and dropped on one thread (the players' main thread); the
// playback thread only calls the end report.
class AudioPlayback {
public:
    // Opens an item for decoding; throws AudioDecoderError when it cannot.
    using Opener = std::function<std::unique_ptr<AudioDecoder>()>;
    // Runs on the playback thread when everything has played, never after stop. `failed`:
    // an item could not be opened or read to its end (the others played), or the output
    // failed (playback ended there).
    using EndReport = std::function<void(bool failed)>;

    // Starts at once, or held where it is when `paused`. Throws TempoFilterError when the
    // speed change cannot be built; the output is then left to the caller's release.
    AudioPlayback(std::vector<Opener> items, std::unique_ptr<AudioOutput> output, float rate,
                  bool paused, EndReport onEnd);
    // Stops: what has not played is dropped.
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // Applies from the next samples decoded; audio the output already holds keeps its speed.
    void setRate(float rate);
    // Holds the playback where it is, or goes on from there.
    void setPaused(bool paused);
    // Ends the playback and waits for its thread, which never waits for the caller's thread,
    // so the wait is short. Repeatable.
    void stop();

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
    std::jthread thread_;
};

}  // namespace dovra
