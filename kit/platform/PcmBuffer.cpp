/*
 * Keeps PCM audio in one byte vector sized at construction, with a frame count that says how much
 * of it holds audio. The factories size a buffer to their samples and fill it through the ordinary
 * append; the typed views and channel pointers then look straight into that storage without
 * copying. The length stays within the capacity, which the append's arithmetic relies on. Pointers
 * and spans refer to the buffer's own vector, so they must not outlive it.
 */
#include "platform/PcmBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace dovra {

std::size_t bytesPerSample(SampleFormat format) {
    switch (format) {
        case SampleFormat::uint8:
            return 1;
        case SampleFormat::int16:
            return 2;
        case SampleFormat::int32:
        case SampleFormat::float32:
            return 4;
        case SampleFormat::float64:
            return 8;
    }
    return 2;
}

PcmBuffer::PcmBuffer(const PcmFormat& format, std::size_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    if (!format.isValid()) {
        throw std::invalid_argument(
            "PCM format needs a rate of 1,000 to 768,000 Hz and at least one channel");
    }
    // The size is the same for both layouts: 100 frames of int16 stereo take 100 * 4 = 400 bytes,
    // interleaved or planar.
    storage_.assign(frameCapacity * format.bytesPerFrame(), 0);
}

PcmBuffer PcmBuffer::fromInt16(std::span<const std::int16_t> samples, int sampleRate,
                               int channels) {
    PcmFormat format{SampleFormat::int16, sampleRate, channels, true};
    // Integer division: 5 samples in 2 channels make 2 frames, and the fifth sample is left out.
    PcmBuffer buffer(format, samples.size() / static_cast<std::size_t>(channels));
    buffer.appendInterleaved(samples.data(), buffer.frameCapacity());
    return buffer;
}

PcmBuffer PcmBuffer::fromFloat32(std::span<const float> samples, int sampleRate, int channels) {
    PcmFormat format{SampleFormat::float32, sampleRate, channels, true};
    PcmBuffer buffer(format, samples.size() / static_cast<std::size_t>(channels));
    buffer.appendInterleaved(samples.data(), buffer.frameCapacity());
    return buffer;
}

// Moves only the mark. No sample is cleared or copied, so lengthening exposes whatever the storage
// holds there, and 0 readies the buffer for refilling.
void PcmBuffer::setFrameLength(std::size_t frames) {
    if (frames > frameCapacity_) {
        throw std::length_error("PCM buffer length past its capacity");
    }
    frameLength_ = frames;
}

std::size_t PcmBuffer::appendInterleaved(const void* frames, std::size_t count) {
    if (!format_.interleaved && format_.channels > 1) {
        throw std::logic_error("interleaved frames appended to a planar PCM buffer");
    }
    // Cannot wrap, as the length stays within the capacity. With room for 10 frames and 8 held, a
    // count of 5 copies 2.
    std::size_t copied = std::min(count, frameCapacity_ - frameLength_);
    if (copied > 0) {
        std::size_t frameBytes = format_.bytesPerFrame();
        std::memcpy(storage_.data() + frameLength_ * frameBytes, frames, copied * frameBytes);
        frameLength_ += copied;
    }
    return copied;
}

std::uint8_t* PcmBuffer::channelData(int channel) {
    return const_cast<std::uint8_t*>(std::as_const(*this).channelData(channel));
}

const std::uint8_t* PcmBuffer::channelData(int channel) const {
    if (channel < 0 || channel >= format_.channels) {
        throw std::out_of_range("PCM buffer has no such channel");
    }
    if (format_.interleaved) {
        return storage_.data();
    }
    // The stride is the capacity, not the length: with room for 100 int16 frames, channel 1 starts
    // at byte 200 however few are held.
    return storage_.data() + static_cast<std::size_t>(channel) * frameCapacity_ *
                                 bytesPerSample(format_.sampleFormat);
}

// The const accessors ask for a const T, which restores the constness cast away here. Mono passes
// even when marked planar, since the two layouts are then the same.
template <typename T>
std::span<T> PcmBuffer::typed(SampleFormat expected) const {
    if (format_.sampleFormat != expected || (!format_.interleaved && format_.channels > 1)) {
        throw std::logic_error("PCM buffer is not interleaved in the sample format asked for");
    }
    // The storage comes from operator new, suitably aligned for every sample type.
    auto* start = reinterpret_cast<T*>(const_cast<std::uint8_t*>(storage_.data()));
    return std::span<T>(start, frameLength_ * static_cast<std::size_t>(format_.channels));
}

std::span<std::int16_t> PcmBuffer::int16Samples() {
    return typed<std::int16_t>(SampleFormat::int16);
}
std::span<const std::int16_t> PcmBuffer::int16Samples() const {
    return typed<const std::int16_t>(SampleFormat::int16);
}
std::span<float> PcmBuffer::float32Samples() { return typed<float>(SampleFormat::float32); }
std::span<const float> PcmBuffer::float32Samples() const {
    return typed<const float>(SampleFormat::float32);
}

// Compares bytes, so float samples 0.0 and -0.0 differ while identical NaNs match. Capacity plays
// no part.
bool PcmBuffer::operator==(const PcmBuffer& other) const {
    if (format_ != other.format_ || frameLength_ != other.frameLength_) {
        return false;
    }
    std::size_t sampleBytes = bytesPerSample(format_.sampleFormat);
    if (format_.interleaved || format_.channels == 1) {
        std::size_t bytes = frameLength_ * format_.bytesPerFrame();
        return std::memcmp(storage_.data(), other.storage_.data(), bytes) == 0;
    }
    // Planar channels are compared one by one because each block may end in unused frames, and the
    // blocks start at different offsets when the capacities differ.
    for (int c = 0; c < format_.channels; ++c) {
        if (std::memcmp(channelData(c), other.channelData(c), frameLength_ * sampleBytes) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace dovra
