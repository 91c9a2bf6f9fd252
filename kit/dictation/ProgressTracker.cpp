/*
 * Turns progress events into a fraction that does not fall. Each event yields a candidate or
 * nothing: uploads and batch steps are scaled into their own ranges, named stages have fixed
 * weights, and live events give none. apply() takes a candidate only when it exceeds the current
 * value, so late or repeated events cannot move the bar back; finish() alone sets it to 1.
 */
#include "dictation/ProgressTracker.hpp"

#include <algorithm>

namespace dovra {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::int64_t kMaxSteps = 1000;

}  // namespace

std::optional<double> ProgressTracker::weight(std::string_view stageName) {
    if (stageName == "accepted") return 0.2;
    if (stageName == "recognized") return 0.55;
    if (stageName == "drafted") return 0.8;
    if (stageName == "reviewed") return 0.92;
    return std::nullopt;
}

double ProgressTracker::apply(const ProgressEvent& event) {
    if (isComplete) return value;
    // The difference is taken first, in doubles, so the ends come out as this formula gives
    // them (a full upload is 0.15000000000000002, not 0.15).
    std::optional<double> candidate =
        std::visit(Overloaded{
                       [](const ProgressUpload& upload) -> std::optional<double> {
                           // Rejecting a total of 0 or less also prevents a division by zero. Half
                           // an upload, 50 of 100, gives 0.1 * 50 / 100 + 0.05 = 0.1.
                           if (upload.total <= 0 || upload.sent < 0 || upload.total < upload.sent) {
                               return std::nullopt;
                           }
                           return ((kUploadEnd - kUploadStart) * static_cast<double>(upload.sent)) /
                                      static_cast<double>(upload.total) +
                                  kUploadStart;
                       },
                       [this](const ProgressStage& reached) -> std::optional<double> {
                           if (auto fixed = weight(reached.name)) {
                               // The stage name changes even when its weight does not raise the
                               // value.
                               stage = reached.name;
                               return fixed;
                           }
                           if (reached.name != "batch") return std::nullopt;
                           // Index 0 and index equal to total are both valid and give the ends of
                           // the range, 0.2 and 0.8.
                           if (reached.total < 1 || reached.total > kMaxSteps ||
                               reached.index < 0 || reached.index > reached.total) {
                               return std::nullopt;
                           }
                           stage = "batch";
                           return ((kStepEnd - kStepStart) * static_cast<double>(reached.index)) /
                                      static_cast<double>(reached.total) +
                                  kStepStart;
                       },
                       [](const ProgressLive&) -> std::optional<double> { return std::nullopt; },
                   },
                   event);
    // The highest candidate at present is 0.92, for "reviewed"; the cap would matter only for a
    // weight above 0.99.
    if (candidate && *candidate > value) {
        value = std::min(*candidate, kCap);
    }
    return value;
}

void ProgressTracker::finish() {
    isComplete = true;
    value = 1.0;
    stage = "done";
}

}  // namespace dovra
