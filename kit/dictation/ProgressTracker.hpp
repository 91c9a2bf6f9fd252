#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/ProgressEvent.hpp"

namespace dovra {

// Folds the progress events of one take into the fraction the progress bar shows: upload
// bytes move it from 0.05 to 0.15, the service's stages to their weights, stepped "batch"
// stages from 0.2 to 0.8. It only ever rises, and stays below 1 until finish().
struct ProgressTracker {
    static constexpr double kUploadStart = 0.05;
    static constexpr double kUploadEnd = 0.15;
    static constexpr double kStepStart = 0.2;
    static constexpr double kStepEnd = 0.8;
    static constexpr double kCap = 0.99;

    double value = kUploadStart;
    std::string stage = "upload";
    bool isComplete = false;

    // The fraction after the event.
    double apply(const ProgressEvent& event);
    // Marks the work done: 1.0 and "done"; later events change nothing.
    void finish();

    // The fixed weight of a named stage, if it has one.
    static std::optional<double> weight(std::string_view stageName);

    bool operator==(const ProgressTracker&) const = default;
};

}  // namespace dovra
