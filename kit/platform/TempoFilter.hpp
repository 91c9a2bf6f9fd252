#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/PcmBuffer.hpp"

namespace dovra {

class TempoFilterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Changes the speed of 16 kHz mono signed 16-bit audio without changing its pitch (FFmpeg's
// "atempo" filter). Speeds from 0.5 to 2.0; others are clamped. The speed may change between
// pushes and applies from the next samples on. Not synchronised: one thread at a time.
class TempoFilter {
public:
    static constexpr int sampleRate = kSpeechSampleRate;
    static constexpr double slowest = 0.5;
    static constexpr double fastest = 2.0;

    // Throws TempoFilterError when the filter graph cannot be built.
    explicit TempoFilter(double tempo);
    ~TempoFilter();
    TempoFilter(const TempoFilter&) = delete;
    TempoFilter& operator=(const TempoFilter&) = delete;

    double tempo() const;
    void setTempo(double tempo);

    // Feeds `samples` and appends whatever the filter has ready to `out`.
    void push(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);
    // Ends the input and appends the rest. Nothing may be pushed afterwards.
    void finish(std::vector<std::int16_t>& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
