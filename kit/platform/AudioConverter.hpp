#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/PcmBuffer.hpp"

namespace dovra {

// A converter that cannot be made for the formats asked for.
class AudioConverterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Converts a stream of PCM buffers of one format (any sample format, rate, channel count,
// interleaved or planar) into another, by default the capture format (16 kHz mono int16).
// Several channels are mixed to one by averaging them. The resampler keeps its state from one
// buffer to the next, so a stream cut into buffers converts as if it were one piece; `flush`
// drains what it still holds at the end of the stream.
//
// Not synchronised: one thread at a time (the capture sink calls it under its lock).
class AudioConverter {
public:
    // Throws AudioConverterError when the formats are invalid or cannot be converted; the
    // output must be interleaved.
    explicit AudioConverter(const PcmFormat& input, const PcmFormat& output = PcmFormat::capture());
    ~AudioConverter();
    AudioConverter(AudioConverter&&) noexcept;
    AudioConverter& operator=(AudioConverter&&) noexcept;
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const PcmFormat& inputFormat() const;
    const PcmFormat& outputFormat() const;

    // The most frames converting `inputFrames` more frames can give (room for what the
    // resampler already holds included).
    std::size_t maxOutputFrames(std::size_t inputFrames) const;

    // Converts `input` (which must be in the input format, else std::invalid_argument) and
    // answers the frames that are ready, possibly none while the resampler fills.
    PcmBuffer convert(const PcmBuffer& input);
    // The same into `output` (output format, else std::invalid_argument): its length is set
    // to the frames written, at most its capacity; what does not fit stays in the resampler
    // for the next call. Answers the frames written.
    std::size_t convert(const PcmBuffer& input, PcmBuffer& output);
    // The frames still held at the end of a stream. The converter is then fresh again.
    PcmBuffer flush();
    // Forgets the stream so far (a new take, a resumed one).
    void reset();
    // Takes a new input format (the device changed); forgets the stream so far. Throws as
    // the constructor does; on failure the converter keeps its old input format.
    void reconfigure(const PcmFormat& input);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
