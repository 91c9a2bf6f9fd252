#pragma once

#include <memory>
#include <string>

#include "platform/AudioOutput.hpp"

namespace dovra {

// Plays through the PulseAudio client API (served by PulseAudio or PipeWire) on the default
// output, on a threaded main loop of its own. Writes wait for room in the server's buffer and
// wake at once on a stop request; close drops what is still buffered, so stopping is prompt.
// A pause corks the stream: the server keeps what it holds and asks for nothing more.
class PulseAudioOutput final : public AudioOutput {
public:
    // `server`: a server address ("unix:/run/user/1000/pulse/native"); empty for the server
    // the environment names.
    explicit PulseAudioOutput(std::string server = {});
    ~PulseAudioOutput() override;
    PulseAudioOutput(const PulseAudioOutput&) = delete;
    PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

    void open(int sampleRate, int channels) override;
    bool write(std::span<const std::int16_t> samples, std::stop_token stop) override;
    bool drain(std::stop_token stop) override;
    void setPaused(bool paused) override;
    void close() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
