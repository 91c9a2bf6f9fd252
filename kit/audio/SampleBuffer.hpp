#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/SampleSource.hpp"

namespace dovra {

class AacFileWriter;
class PcmBuffer;

// The samples of one take: kept in memory up to a limit and written to the take's AAC file
// as they arrive. Filled on the capture thread (under the capture sink's lock, then its own);
// read from any thread.
class SampleBuffer final : public SampleSource {
public:
    // What the recorder keeps in memory: 615 s.
    static constexpr std::size_t recorderMemoryLimit = 9'840'000;
    // Room reserved at once, so the first two minutes append without growing.
    static constexpr std::size_t reservedSamples = 1'920'000;

    // `file` may be null: the take lives in memory only.
    SampleBuffer(std::size_t memoryLimit, std::unique_ptr<AacFileWriter> file);
    ~SampleBuffer() override;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    // Appends a buffer in the capture format (16 kHz mono int16). Samples past the memory
    // limit are counted and written to the file, not stored. A failed write abandons the
    // file for good.
    void append(const PcmBuffer& buffer);
    void append(std::span<const std::int16_t> samples);

    std::size_t total() const override;
    std::vector<std::int16_t> samples(std::size_t from,
                                      std::optional<std::size_t> to) const override;
    // From `from` to the end of what is stored.
    std::vector<std::int16_t> samples(std::size_t from) const;
    // Every captured sample is held in memory.
    bool isComplete() const;

    std::size_t memoryLimit() const { return memoryLimit_; }
    // Largest absolute sample value seen, 0 to 32,768.
    float peak() const;
    bool writeFailed() const;

    // Detaches the file and finishes it. Answers whether the file holds the whole take
    // (attached, never failed, finished cleanly). Later calls answer false.
    bool closeFile();

private:
    const std::size_t memoryLimit_;
    mutable std::mutex lock_;
    std::vector<std::int16_t> samples_;
    std::size_t total_ = 0;
    float peak_ = 0.0f;
    std::unique_ptr<AacFileWriter> file_;
    bool writeFailed_ = false;
};

// A finished take's samples, readable after the recorder has moved on.
struct SampleBufferSnapshot {
    std::shared_ptr<SampleBuffer> buffer;

    bool operator==(const SampleBufferSnapshot&) const = default;
};

}  // namespace dovra
