#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include "platform/CaptureDevice.hpp"

namespace dovra {

// A recording that cannot be played as an input: missing, unreadable or not audio.
class SpeechFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input that plays recorded speech instead of a microphone, so the dictation road can be
// driven on a machine without one. The input is silent until the speaker begins (speak()),
// as a user pressing the key starts talking a moment later; the speech then plays once,
// capture after capture, as a microphone's time runs on, and silence follows it. Every
// capture delivers 16 kHz mono signed 16-bit buffers on its own thread.
class FileCaptureDevice final : public CaptureDevice {
public:
    enum class Pace {
        realTime,  // as a microphone would deliver it
        fast,      // the speech as fast as the tap takes it; the silence after it in real time
    };

    FileCaptureDevice(std::vector<std::int16_t> speech, Pace pace);
    ~FileCaptureDevice() override;

    // ".raw" files are read as 16 kHz signed 16-bit little-endian mono; any other file goes
    // through the decoder. Throws SpeechFileError.
    static std::vector<std::int16_t> readSpeech(const std::filesystem::path& path);

    std::unique_ptr<CaptureStream> open() override;
    std::optional<PcmFormat> inputFormat() override;
    // Nobody is asked: the recording is the user's own choice.
    MicrophoneAuthorization authorization() override;
    bool requestAccess(std::stop_token stop) override;

    // The speech begins with the next buffer. Safe from any thread.
    void speak();
    // Blocks until the whole speech has been delivered to captures; false on stop.
    bool waitUntilPlayed(std::stop_token stop) const;
    double speechSeconds() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace dovra
