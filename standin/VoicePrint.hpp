#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace dovra::standin {

// The stand-in's acoustic description of a voice, from 16 kHz mono samples: the pitch track
// (YIN, its difference function by FFT) of the voiced frames, the loudness of the frames that
// carry sound, and the average spectral envelope (mel cepstrum) of those frames. It stands in
// for the service's own analysis: enough to tell one reader from a synthetic voice, not a
// speaker model.
struct VoicePrint {
    static constexpr std::size_t kCepstra = 12;  // c1...c12; c0 (loudness) is left out

    double seconds = 0;
    double voicedShare = 0;           // frames with a confident pitch, among those with sound
    double medianPitchHz = 0;         // 0 when nothing was voiced
    double pitchSpreadSemitones = 0;  // interquartile range of the voiced pitch
    double meanLevelDb = -120;        // frames with sound, dB relative to full scale
    double levelSpreadDb = 0;         // their standard deviation
    std::array<double, kCepstra> cepstrum{};
    std::size_t soundFrames = 0;

    // Nothing when the samples hold no frame with sound.
    static std::optional<VoicePrint> of(const std::vector<std::int16_t>& samples);

    // How alike two voices are, 0...1: the pitch difference in semitones and the distance of
    // the spectral envelopes, each scaled and combined, clamped.
    static double similarity(const VoicePrint& a, const VoicePrint& b);
};

}  // namespace dovra::standin
