#pragma once

#include "foundation/Bytes.hpp"

namespace dovra {

// A finished take.
struct RecordedAudio {
    Bytes data;             // the whole AAC ".m4a" file
    double duration = 0.0;  // seconds
    bool silent = false;    // its loudest moment stayed below -55 dB

    bool operator==(const RecordedAudio&) const = default;
};

}  // namespace dovra
