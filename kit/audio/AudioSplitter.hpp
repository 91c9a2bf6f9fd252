#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <stop_token>

#include "foundation/Bytes.hpp"

namespace dovra {

// Decodes audio files of any readable format to 16 kHz mono samples and either cuts them into
// AAC parts of bounded length, preferring pauses, or answers their first seconds as raw PCM.
// Stateless: every call has its own decoder. Both operations block; run them off the main
// thread. They throw CancellationError once `stop` is requested (checked before each decoded
// block).
class AudioSplitter {
public:
    AudioSplitter() = delete;

    class SplitError : public std::runtime_error {
    public:
        enum class Kind {
            unsupported,  // no readable audio track, or no audio at all
            tooLong,      // longer than the maximum
            unreadable,   // reading failed
        };
        explicit SplitError(Kind kind);
        Kind kind;
    };

    // A part: its ".m4a" bytes, its start and its duration in milliseconds (at least 1).
    // May throw; the error ends the split as it is.
    using PartHandler = std::function<void(Bytes bytes, std::int64_t startMilliseconds,
                                           std::int64_t durationMilliseconds)>;

    static constexpr double defaultMaximumSeconds = 14400;

    // Cuts `url` into parts of at most `windowSeconds`, each cut at least `minimumSeconds`
    // into its window, handing them to `onPart` in order on the calling thread. Throws
    // SplitError, an error of `onPart` or of the encoder, or CancellationError; parts handed
    // over before a failure stay handed over.
    static void split(const std::filesystem::path& url, double minimumSeconds, double windowSeconds,
                      double maximumSeconds, const PartHandler& onPart, std::stop_token stop);

    // The first `seconds` of `url` as 16-bit little-endian mono samples at 16 kHz (fewer when
    // the file is shorter; empty for 0 s). Throws SplitError or CancellationError.
    static Bytes readPCM(const std::filesystem::path& url, double seconds, std::stop_token stop);

    // Where to cut `window` (samples at 16 kHz): the middle of the first run of at least
    // 300 ms of quiet 20 ms frames starting `minimumSeconds` in or later, quiet meaning at
    // most 2.5 times the 10th-percentile frame level and never above 600; else the end of
    // the window (`windowSeconds`, at most the samples given).
    static std::size_t quietCut(std::span<const std::int16_t> window, double minimumSeconds,
                                double windowSeconds);
};

const char* toString(AudioSplitter::SplitError::Kind kind);

}  // namespace dovra
