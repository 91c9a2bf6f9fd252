#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace dovra {

// Why an output could not be opened or failed while playing.
class AudioOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where played audio goes: interleaved signed 16-bit frames, written in order. One thread at
// a time uses an output (setPaused aside); a stop request on the token given to write or drain
// makes that call return promptly from any thread.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Throws AudioOutputError when the output cannot play this format.
    virtual void open(int sampleRate, int channels) = 0;
    // Blocks until every frame of `samples` was taken. False when stopped first (what was
    // taken may still play until close). Throws AudioOutputError when the output fails.
    virtual bool write(std::span<const std::int16_t> samples, std::stop_token stop) = 0;
    // Blocks until everything written has played. False when stopped first.
    virtual bool drain(std::stop_token stop) = 0;
    // Holds playback where it is (true) or goes on from there (false). What was written
    // stays; while held, a write waits for room as usual and a drain does not end. Unlike the
    // rest, callable from any thread, also while another waits in write or drain.
    virtual void setPaused(bool paused) = 0;
    // Drops whatever has not played yet and releases the output. Safe to call twice.
    virtual void close() = 0;
};

}  // namespace dovra
