/*
 * Boils a recording down to a handful of voice statistics and scores how alike two such prints
 * are. The samples go block by block through aubio's pitch detector and, by way of a spectrum, its
 * cepstrum analysis; blocks loud enough feed running sums and lists, which are averaged at the
 * end. The comparison works on finished prints alone and needs no audio.
 */
#include "VoicePrint.hpp"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace dovra::standin {
namespace {

// Samples carry no rate of their own, so callers must supply 16000 a second; otherwise duration
// and pitch come out scaled.
constexpr unsigned kRate = 16000;
constexpr unsigned kWindow = 512;
constexpr unsigned kHop = 512;
// Every other block is measured: the statistics of a voice do not need every 32 ms, and a
// window as long as the hop carries nothing over from one block to the next.
constexpr unsigned kStride = 2;
constexpr unsigned kFilters = 40;
// Relative to full scale, where a block of constant full amplitude is 0 dB. It serves both the
// pitch detector and the level test in the loop.
constexpr double kSoundFloorDb = -50;
constexpr double kConfidence = 0.8;
// Human voices: anything outside is an octave error of the detector.
constexpr double kLowestPitch = 60;
constexpr double kHighestPitch = 500;

// Ties each aubio type to its own release function, so every way out of of() frees what was made.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p != nullptr) Free(p);
    }
};
using Vector = std::unique_ptr<fvec_t, Deleter<fvec_t, del_fvec>>;
using Spectrum = std::unique_ptr<cvec_t, Deleter<cvec_t, del_cvec>>;
using Pitch = std::unique_ptr<aubio_pitch_t, Deleter<aubio_pitch_t, del_aubio_pitch>>;
using Vocoder = std::unique_ptr<aubio_pvoc_t, Deleter<aubio_pvoc_t, del_aubio_pvoc>>;
using Cepstra = std::unique_ptr<aubio_mfcc_t, Deleter<aubio_mfcc_t, del_aubio_mfcc>>;

// The list must not be empty, or size() - 1 wraps around. Interpolates between neighbours: for
// 100, 110, 130, 200 and q 0.75 the position is 2.25, which gives 130 + 70 * 0.25 = 147.5.
double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(at));
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

}  // namespace

// Gives nothing if an aubio object cannot be made or no block reaches the sound floor.
std::optional<VoicePrint> VoicePrint::of(const std::vector<std::int16_t>& samples) {
    Vector hop(new_fvec(kHop));
    Vector pitchOut(new_fvec(1));
    Vector cepstra(new_fvec(kCepstra + 1));
    Spectrum spectrum(new_cvec(kWindow));
    Pitch pitch(new_aubio_pitch("yinfast", kWindow, kHop, kRate));
    Vocoder vocoder(new_aubio_pvoc(kWindow, kHop));
    Cepstra mfcc(new_aubio_mfcc(kWindow, kFilters, kCepstra + 1, kRate));
    if (!hop || !pitchOut || !cepstra || !spectrum || !pitch || !vocoder || !mfcc)
        return std::nullopt;
    aubio_pitch_set_unit(pitch.get(), "Hz");
    aubio_pitch_set_silence(pitch.get(), static_cast<smpl_t>(kSoundFloorDb));

    VoicePrint print;
    print.seconds = static_cast<double>(samples.size()) / kRate;
    std::vector<double> pitches;
    std::vector<double> levels;
    std::array<double, kCepstra> sum{};
    // Only whole blocks count: 16000 samples give 16, starting at 0, 1024 and so on to 15360, and
    // fewer than 512 give none.
    for (std::size_t at = 0; at + kHop <= samples.size(); at += kHop * kStride) {
        double energy = 0;
        for (unsigned i = 0; i < kHop; ++i) {
            const double value = samples[at + i] / 32768.0;
            hop->data[i] = static_cast<smpl_t>(value);
            energy += value * value;
        }
        aubio_pitch_do(pitch.get(), hop.get(), pitchOut.get());
        // The cepstrum step reads the spectrum written here, so the order matters.
        aubio_pvoc_do(vocoder.get(), hop.get(), spectrum.get());
        aubio_mfcc_do(mfcc.get(), spectrum.get(), cepstra.get());
        // The small addend keeps the logarithm finite: pure digital silence comes out at -120 dB.
        const double level = 10 * std::log10(energy / kHop + 1e-12);
        if (level < kSoundFloorDb) continue;
        levels.push_back(level);
        // Skips coefficient 0, which mostly follows loudness; hence the one extra coefficient
        // asked for above.
        for (std::size_t k = 0; k < kCepstra; ++k) sum[k] += cepstra->data[k + 1];
        const double hz = pitchOut->data[0];
        if (aubio_pitch_get_confidence(pitch.get()) >= kConfidence && hz >= kLowestPitch &&
            hz <= kHighestPitch) {
            pitches.push_back(hz);
        }
    }
    // Also protects the divisions by count below.
    if (levels.empty()) return std::nullopt;
    print.soundFrames = levels.size();
    const auto count = static_cast<double>(levels.size());
    for (std::size_t k = 0; k < kCepstra; ++k) print.cepstrum[k] = sum[k] / count;
    double mean = 0;
    for (double level : levels) mean += level;
    mean /= count;
    double variance = 0;
    for (double level : levels) variance += (level - mean) * (level - mean);
    print.meanLevelDb = mean;
    print.levelSpreadDb = std::sqrt(variance / count);
    print.voicedShare = static_cast<double>(pitches.size()) / count;
    // quantile() needs at least one pitch.
    if (!pitches.empty()) {
        print.medianPitchHz = quantile(pitches, 0.5);
        // The middle half of the pitches as an interval: quartiles of 100 and 200 Hz are 12
        // semitones apart.
        print.pitchSpreadSemitones =
            12 * std::log2(quantile(pitches, 0.75) / quantile(pitches, 0.25));
    }
    return print;
}

// From 0 to 1, the same whichever print comes first. Prints alike except for medians of 100 and
// 200 Hz score 1 - 0.35 = 0.65.
double VoicePrint::similarity(const VoicePrint& a, const VoicePrint& b) {
    // The envelope: Euclidean distance of the mean cepstra, both normalised to unit length so
    // the recording level does not count.
    auto unit = [](const std::array<double, kCepstra>& c) {
        double norm = 0;
        for (double x : c) norm += x * x;
        norm = std::sqrt(norm);
        std::array<double, kCepstra> u{};
        // An all-zero cepstrum stays zero instead of dividing by zero.
        for (std::size_t k = 0; k < kCepstra; ++k) u[k] = norm > 0 ? c[k] / norm : 0;
        return u;
    };
    const auto ua = unit(a.cepstrum);
    const auto ub = unit(b.cepstrum);
    double envelope = 0;
    for (std::size_t k = 0; k < kCepstra; ++k) envelope += (ua[k] - ub[k]) * (ua[k] - ub[k]);
    envelope = std::sqrt(envelope);  // 0...2
    // The pitch: a whole octave apart counts as entirely different; unvoiced takes no part.
    double pitch = 0;
    if (a.medianPitchHz > 0 && b.medianPitchHz > 0) {
        pitch = std::abs(12 * std::log2(a.medianPitchHz / b.medianPitchHz)) / 12;
    } else if ((a.medianPitchHz > 0) != (b.medianPitchHz > 0)) {
        // Only one of the two has a pitch: counted like a full octave.
        pitch = 1;
    }
    // A voice whose pitch barely moves (a synthesiser's) differs from a reader's.
    const double melody = std::abs(a.pitchSpreadSemitones - b.pitchSpreadSemitones) / 12;
    const double distance = 0.5 * envelope + 0.35 * pitch + 0.15 * melody;
    // Needed because the pitch and melody terms have no upper bound: medians two octaves apart
    // already give a pitch term of 2.
    return std::clamp(1.0 - distance, 0.0, 1.0);
}

}  // namespace dovra::standin
