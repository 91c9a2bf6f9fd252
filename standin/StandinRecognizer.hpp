#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::standin {

// One piece of audio to recognise: a segment of a voice request, or the audio of its finish
// upload (the rest after the segments when segments went ahead).
struct RecognitionRequest {
    std::string requestId;
    std::optional<std::int64_t> seq;  // the segment's number; absent for the finish upload
    std::string_view audio;           // AAC in an MPEG-4 file, as uploaded
    std::vector<std::string> languages;
};

// How the stand-in hears uploaded audio. Called from any serving thread at once.
class StandinRecognizer {
public:
    virtual ~StandinRecognizer() = default;
    // The words said in the audio; empty when it holds no speech.
    virtual std::string recognize(const RecognitionRequest& request) = 0;

    // The words of a whole take sent as its first `segments` parts (each already passed to
    // `recognize`) and then `rest` (the finish upload's audio; none when the rest is quiet),
    // heard as one recording, across the places the client cut it. Nothing when this
    // recogniser hears parts only apart; the texts of the parts are joined then instead.
    virtual std::optional<std::string> recognizeTake(const RecognitionRequest& rest,
                                                     std::int64_t segments, bool restQuiet) {
        (void)rest;
        (void)segments;
        (void)restQuiet;
        return std::nullopt;
    }
};

}  // namespace dovra::standin
