/*
 * Turns an audio file into AAC parts cut at pauses, or into the raw PCM of its opening seconds.
 * Splitting gathers decoded samples in one pending buffer; once that holds a full window, a pause
 * is sought by comparing frame loudness with the window's own quiet level, and the samples before
 * the cut are encoded, handed over and erased. What remains opens the next window, so parts
 * neither overlap nor leave gaps. Decoder errors become SplitError, except that the PCM path keeps
 * what it had read when decoding fails midway.
 */
#include "audio/AudioSplitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/AACEncoder.hpp"
#include "foundation/CancellationError.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {
namespace {

using Kind = AudioSplitter::SplitError::Kind;

constexpr double kRate = kSpeechSampleRate;
constexpr std::size_t kFrame = 320;       // 20 ms
constexpr std::size_t kShortestRun = 15;  // frames: 300 ms
constexpr double kQuietCeiling = 600;
constexpr double kQuietFactor = 2.5;

// A whole number of samples (toward zero), clamped to what a size can hold.
std::size_t wholeSamples(double value) {
    // Written as a negation so that NaN gives 0 too.
    if (!(value > 0)) {
        return 0;
    }
    // Casting a double beyond the integer's range is undefined, so infinity and huge values are
    // capped before the cast.
    if (value >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4)) {
        return static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() / 4);
    }
    return static_cast<std::size_t>(value);
}

std::unique_ptr<AudioDecoder> openDecoder(const std::filesystem::path& url) {
    try {
        return AudioDecoder::openFile(url);
    } catch (const AudioDecoderError& error) {
        throw AudioSplitter::SplitError(error.kind == AudioDecoderError::Kind::readFailed
                                            ? Kind::unreadable
                                            : Kind::unsupported);
    }
}

// The next decoded block into `out`; false at the end.
bool readBlock(AudioDecoder& decoder, std::vector<std::int16_t>& out) {
    try {
        return decoder.readNext(out);
    } catch (const AudioDecoderError& error) {
        throw AudioSplitter::SplitError(error.kind == AudioDecoderError::Kind::readFailed
                                            ? Kind::unreadable
                                            : Kind::unsupported);
    }
}

std::int64_t milliseconds(std::size_t samples) {
    return static_cast<std::int64_t>(samples) * 1000 / kSpeechSampleRate;
}

}  // namespace

const char* toString(AudioSplitter::SplitError::Kind kind) {
    switch (kind) {
        case Kind::unsupported:
            return "unsupported";
        case Kind::tooLong:
            return "tooLong";
        case Kind::unreadable:
            return "unreadable";
    }
    return "unsupported";
}

AudioSplitter::SplitError::SplitError(Kind kind)
    : std::runtime_error(std::string("audio splitter: ") + toString(kind)), kind(kind) {}

std::size_t AudioSplitter::quietCut(std::span<const std::int16_t> window, double minimumSeconds,
                                    double windowSeconds) {
    const std::size_t n = window.size();
    // At least 1, so that a tiny window still lets split advance, but never past the samples
    // given.
    std::size_t limit = std::min(std::max<std::size_t>(wholeSamples(windowSeconds * kRate), 1), n);
    const std::size_t m = limit / kFrame;
    if (m == 0) {
        return limit;
    }
    std::vector<double> rms(m);
    for (std::size_t i = 0; i < m; ++i) {
        double sum = 0;
        for (std::size_t k = i * kFrame; k < (i + 1) * kFrame; ++k) {
            double sample = window[k];
            sum += sample * sample;
        }
        rms[i] = std::sqrt(sum / static_cast<double>(kFrame));
    }
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    // The 10th percentile stands for the window's background level; with 100 frames it is
    // sorted[9]. A level of 100 makes frames up to 250 quiet, while 400 would allow 1000 and is
    // held to 600.
    const double reference = sorted[(m - 1) / 10];
    const double threshold = std::min(kQuietCeiling, kQuietFactor * reference);

    // Rounded up so that no run starts before the minimum: 0.35 s is 17.5 frames, so the search
    // begins at frame 18. Quiet already under way there counts only from that frame.
    double first = std::ceil(minimumSeconds * kRate / static_cast<double>(kFrame));
    std::size_t s = first > 0 ? wholeSamples(first) : 0;
    while (s < m) {
        if (rms[s] <= threshold) {
            std::size_t e = s;
            while (e < m && rms[e] <= threshold) {
                ++e;
            }
            if (e - s >= kShortestRun) {
                // Here e is one past the run: s = 50 and e = 70 cut at sample 19200, 1.2 s in.
                return kFrame * (s + e) / 2;
            }
            s = e;
        } else {
            ++s;
        }
    }
    return limit;
}

void AudioSplitter::split(const std::filesystem::path& url, double minimumSeconds,
                          double windowSeconds, double maximumSeconds, const PartHandler& onPart,
                          std::stop_token stop) {
    std::unique_ptr<AudioDecoder> decoder = openDecoder(url);
    std::optional<double> duration = decoder->containerDuration();
    // Rejects early, before any decoding, when the container states a duration; the loop below
    // also checks the running total.
    if (duration && std::isfinite(*duration) && maximumSeconds < *duration) {
        throw SplitError(Kind::tooLong);
    }

    const std::size_t window = std::max<std::size_t>(wholeSamples(windowSeconds * kRate), 1);
    std::vector<std::int16_t> pending;
    pending.reserve(window + kSpeechSampleRate);
    std::size_t emitted = 0;
    auto emit = [&](std::size_t count) {
        Bytes bytes = AACEncoder::encode(std::span<const std::int16_t>(pending.data(), count), 0);
        std::int64_t duration = std::max<std::int64_t>(milliseconds(count), 1);
        // The start comes from the running sample total, not from summed durations, so rounding
        // does not build up from part to part.
        onPart(std::move(bytes), milliseconds(emitted), duration);
        emitted += count;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    };

    while (true) {
        checkCancelled(stop);
        if (!readBlock(*decoder, pending)) {
            break;
        }
        // One decoded block can complete several windows. The span is never empty here, so the cut
        // is above 0 and the loop ends.
        while (pending.size() >= window) {
            std::size_t cut = quietCut(std::span<const std::int16_t>(pending.data(), window),
                                       minimumSeconds, windowSeconds);
            emit(cut);
        }
        if (static_cast<double>(emitted) / kRate > maximumSeconds) {
            throw SplitError(Kind::tooLong);
        }
    }
    // The tail is shorter than a window and goes out whole, without a search for a pause.
    if (!pending.empty()) {
        emit(pending.size());
    }
    if (emitted == 0) {
        throw SplitError(Kind::unsupported);
    }
}

Bytes AudioSplitter::readPCM(const std::filesystem::path& url, double seconds,
                             std::stop_token stop) {
    std::unique_ptr<AudioDecoder> decoder = openDecoder(url);
    const std::size_t wanted = wholeSamples(seconds * kRate);
    if (wanted == 0) {
        return {};
    }
    std::vector<std::int16_t> samples;
    // Reserves a minute at most; a longer request grows the vector as audio arrives.
    samples.reserve(std::min<std::size_t>(wanted, std::size_t{kSpeechSampleRate} * 60));
    while (samples.size() < wanted) {
        checkCancelled(stop);
        try {
            if (!decoder->readNext(samples)) {
                break;
            }
        } catch (const AudioDecoderError&) {
            // A reader that fails simply has no more audio; what was read stands.
            break;
        }
    }
    // The last block may overshoot the request.
    samples.resize(std::min(samples.size(), wanted));
    Bytes bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Unsigned, so the shift brings in zeros: -2 becomes 0xFFFE, stored as FE, FF on any host.
        auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return bytes;
}

}  // namespace dovra
