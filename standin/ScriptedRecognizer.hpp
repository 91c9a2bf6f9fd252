#pragma once

#include "StandinRecognizer.hpp"

namespace dovra::standin {

class StandinState;

// Hears what a test scripted for the request: the script the voice routes assigned to the
// request id in the state document "voiceJobs" ({id: {"script": ...}}): its "text" for the
// finish upload's audio, its "segments" {"<seq>": text} for segments. A request without a
// script, or a piece the script does not mention, holds no speech.
class ScriptedRecognizer final : public StandinRecognizer {
public:
    explicit ScriptedRecognizer(StandinState& state);
    std::string recognize(const RecognitionRequest& request) override;

private:
    StandinState& state_;
};

}  // namespace dovra::standin
