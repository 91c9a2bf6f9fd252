// The on-device route after recording: where a finished take's live recognizer turns it into
// text on this machine.

#include <utility>

#include "dictation/DictationEngine.hpp"
#include "foundation/Log.hpp"
#include "recognition/DeviceRecognizer.hpp"

namespace dovra {

// The recognition pass over the take (its outcomes, retry and restart of a kept take) is not
// built yet. Until it is, the take ends as one whose recorder gave nothing, so the user is
// asked to record again and nothing is left half done; the take is not kept.
Task<std::optional<std::string>> DictationEngine::finishOnDevice(
    PendingJob job, OfflineRetry take, std::shared_ptr<DeviceRecognizer> recognizer,
    std::string source) {
    (void)job;
    (void)take;
    (void)source;
    log::warn("dictation: on-device recognition of a finished take is not available yet");
    recognizer->cancel();
    state_.set(DictationState::failed(recorderFailure("recorder.unavailable", "recorder")));
    co_return std::nullopt;
}

}  // namespace dovra
