#pragma once

#include <cstdint>
#include <vector>

#include "ScriptedRecognizer.hpp"
#include "StandinRecognizer.hpp"

namespace dovra::standin {

class StandinState;

// Hears uploaded audio with the on-device recognizer (English), unless a test scripted what
// the piece says: a request whose script is a text, or names a "text" or "segments", is
// answered from the script (ScriptedRecognizer.hpp), even when that says nothing.
class DeviceStandinRecognizer final : public StandinRecognizer {
public:
    explicit DeviceStandinRecognizer(StandinState& state);
    std::string recognize(const RecognitionRequest& request) override;

    // The words in AAC audio (an ".m4a" file's bytes); empty for no speech or audio that
    // cannot be read.
    static std::string hear(std::string_view audio);
    // The words in 16 kHz mono samples; empty for no speech.
    static std::string hearSamples(const std::vector<std::int16_t>& samples);

private:
    bool scripted(const RecognitionRequest& request) const;

    StandinState& state_;
    ScriptedRecognizer script_;
};

}  // namespace dovra::standin
