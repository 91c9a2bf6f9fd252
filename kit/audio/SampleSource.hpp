#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dovra {

// A take's 16 kHz mono samples as they are being captured, readable from any thread.
class SampleSource {
public:
    virtual ~SampleSource() = default;

    // Samples captured so far, stored or not.
    virtual std::size_t total() const = 0;

    // A copy of the stored samples from `from` up to `to` (exclusive; the end of what is
    // stored when absent), clamped to what is stored; empty when `from` is not below the end.
    virtual std::vector<std::int16_t> samples(std::size_t from,
                                              std::optional<std::size_t> to) const = 0;
};

}  // namespace dovra
