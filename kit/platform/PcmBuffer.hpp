#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dovra {

// How one sample is stored.
enum class SampleFormat {
    uint8,    // unsigned 8-bit, 128 is silence
    int16,    // signed 16-bit
    int32,    // signed 32-bit
    float32,  // -1...1
    float64,  // -1...1
};

std::size_t bytesPerSample(SampleFormat format);

// The rate of every take the kit records, recognises, encodes and uploads: 16 kHz mono.
inline constexpr int kSpeechSampleRate = 16000;

// The shape of a stream of PCM audio.
struct PcmFormat {
    SampleFormat sampleFormat = SampleFormat::int16;
    int sampleRate = kSpeechSampleRate;
    int channels = 1;
    // Interleaved: frame after frame, one sample per channel. Planar: one block per channel.
    bool interleaved = true;

    bool operator==(const PcmFormat&) const = default;

    // Signed 16-bit, 16,000 Hz, one channel, interleaved: what every take is kept in.
    static PcmFormat capture() { return PcmFormat{}; }
    // The rates real audio uses. A header may claim any rate, and the resampler's filter grows
    // with the ratio: 1.7 GHz took 30 s and 3.6 GB to set up.
    static constexpr int kMinSampleRate = 1'000;
    static constexpr int kMaxSampleRate = 768'000;
    static bool isSupportedRate(int rate) {
        return rate >= kMinSampleRate && rate <= kMaxSampleRate;
    }

    // A supported rate and at least one channel.
    bool isValid() const { return isSupportedRate(sampleRate) && channels > 0; }
    std::size_t bytesPerFrame() const {
        return bytesPerSample(sampleFormat) * static_cast<std::size_t>(channels);
    }
};

// A block of PCM audio with its own storage: a capacity fixed at creation and a length (the
// frames that hold audio) that may be anything up to it. Copyable and movable; not
// synchronised (one owner at a time). Planar buffers keep channel c at
// data() + c * frameCapacity() * bytesPerSample.
class PcmBuffer {
public:
    // Capture format, no room.
    PcmBuffer() = default;
    // Room for `frameCapacity` frames, length 0, zero-filled. Throws std::invalid_argument
    // for an invalid format.
    PcmBuffer(const PcmFormat& format, std::size_t frameCapacity);

    // A capture-format buffer (or `rate`/`channels` interleaved int16) holding a copy of
    // `samples`; its length is samples.size() / channels.
    static PcmBuffer fromInt16(std::span<const std::int16_t> samples,
                               int sampleRate = kSpeechSampleRate, int channels = 1);
    // Interleaved float32 holding a copy of `samples`.
    static PcmBuffer fromFloat32(std::span<const float> samples, int sampleRate, int channels);

    const PcmFormat& format() const { return format_; }
    std::size_t frameCapacity() const { return frameCapacity_; }
    std::size_t frameLength() const { return frameLength_; }
    // Throws std::length_error past the capacity.
    void setFrameLength(std::size_t frames);
    bool empty() const { return frameLength_ == 0; }
    double durationSeconds() const {
        return static_cast<double>(frameLength_) / static_cast<double>(format_.sampleRate);
    }

    // Copies interleaved frames (in this buffer's sample format) after the current length,
    // as many as fit; answers how many were copied. Throws std::logic_error on a planar buffer.
    std::size_t appendInterleaved(const void* frames, std::size_t count);

    // Raw storage (all channels, whole capacity).
    std::uint8_t* data() { return storage_.data(); }
    const std::uint8_t* data() const { return storage_.data(); }
    // Start of one channel's samples (planar) or of the interleaved frames (any channel
    // number gives the same start for interleaved buffers).
    std::uint8_t* channelData(int channel);
    const std::uint8_t* channelData(int channel) const;

    // Interleaved samples of the length (frameLength × channels). Throw std::logic_error
    // when the buffer is not interleaved in that sample format.
    std::span<std::int16_t> int16Samples();
    std::span<const std::int16_t> int16Samples() const;
    std::span<float> float32Samples();
    std::span<const float> float32Samples() const;

    bool operator==(const PcmBuffer& other) const;

private:
    template <typename T>
    std::span<T> typed(SampleFormat expected) const;

    PcmFormat format_;
    std::size_t frameCapacity_ = 0;
    std::size_t frameLength_ = 0;
    std::vector<std::uint8_t> storage_;
};

}  // namespace dovra
