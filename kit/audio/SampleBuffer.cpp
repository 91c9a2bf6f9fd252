/*
 * Collects a take's samples along two paths: a bounded copy in memory and a file that is given
 * every buffer. One lock guards the samples, the count, the peak and the file pointer, so a reader
 * on another thread never sees an append half done. A failed write ends only the file path, and
 * closeFile takes the file out of the object before finishing it.
 */
#include "audio/SampleBuffer.hpp"

#include <algorithm>
#include <cstdlib>

#include "foundation/Log.hpp"
#include "platform/AacFileWriter.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

SampleBuffer::SampleBuffer(std::size_t memoryLimit, std::unique_ptr<AacFileWriter> file)
    : memoryLimit_(memoryLimit), file_(std::move(file)) {
    samples_.reserve(std::min(memoryLimit_, reservedSamples));
}

SampleBuffer::~SampleBuffer() = default;

void SampleBuffer::append(const PcmBuffer& buffer) { append(buffer.int16Samples()); }

void SampleBuffer::append(std::span<const std::int16_t> samples) {
    int largest = 0;
    for (std::int16_t sample : samples) {
        // Widened to int first, so that -32,768 gives 32,768, which int16 cannot hold.
        largest = std::max(largest, std::abs(static_cast<int>(sample)));
    }
    const auto bufferPeak = static_cast<float>(largest);

    std::lock_guard guard(lock_);
    if (samples_.size() < memoryLimit_) {
        // With a limit of 10 and 8 stored, a buffer of 5 stores 2 and raises total_ to 13, after
        // which isComplete answers false.
        const std::size_t fit = std::min(memoryLimit_ - samples_.size(), samples.size());
        samples_.insert(samples_.end(), samples.begin(), samples.begin() + fit);
    }
    total_ += samples.size();
    peak_ = std::max(peak_, bufferPeak);
    if (file_ && !writeFailed_) {
        try {
            file_->write(samples);
        } catch (...) {
            // The take goes on in memory; the caller learns it from writeFailed().
            log::warn("recording: writing the take's file failed: {}", log::currentFailure());
            writeFailed_ = true;
        }
    }
}

std::size_t SampleBuffer::total() const {
    std::lock_guard guard(lock_);
    return total_;
}

std::vector<std::int16_t> SampleBuffer::samples(std::size_t from,
                                                std::optional<std::size_t> to) const {
    std::lock_guard guard(lock_);
    const std::size_t end = std::min(to.value_or(samples_.size()), samples_.size());
    if (from >= end) {
        return {};
    }
    return std::vector<std::int16_t>(samples_.begin() + static_cast<std::ptrdiff_t>(from),
                                     samples_.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<std::int16_t> SampleBuffer::samples(std::size_t from) const {
    return samples(from, std::nullopt);
}

bool SampleBuffer::isComplete() const {
    std::lock_guard guard(lock_);
    return memoryLimit_ >= total_;
}

float SampleBuffer::peak() const {
    std::lock_guard guard(lock_);
    return peak_;
}

bool SampleBuffer::writeFailed() const {
    std::lock_guard guard(lock_);
    return writeFailed_;
}

bool SampleBuffer::closeFile() {
    std::unique_ptr<AacFileWriter> file;
    bool failed = false;
    {
        std::lock_guard guard(lock_);
        // Once moved out under the lock, the file gets no further writes from append, and a second
        // closeFile finds none.
        file = std::move(file_);
        failed = writeFailed_;
    }
    if (!file) {
        return false;
    }
    // Finished outside the lock: readers need not wait for the encoder's tail.
    try {
        file->finish();
    } catch (...) {
        log::warn("recording: finishing the take's file failed: {}", log::currentFailure());
        return false;
    }
    return !failed;
}

}  // namespace dovra
