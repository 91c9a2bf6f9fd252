#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/AudioConverter.hpp"
#include "platform/CaptureDevice.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

// How both recorders start a capture: the default input opened, its format checked and a
// converter made from it to 16 kHz mono, then, once the tap's owner has the converter, the
// stream started. Every refusal on the way is RecorderError(unavailable).
struct SpeechCapture {
    std::unique_ptr<CaptureStream> stream;  // not started
    PcmFormat format;                       // the input's own
    std::optional<AudioConverter> converter;
    double ratio = 1.0;  // 16 kHz frames per input frame

    static SpeechCapture open(CaptureDevice& device);
    // Starts `stream`: buffers of `framesPerBuffer` frames go to `tap`.
    void start(std::size_t framesPerBuffer, CaptureStream::Tap tap,
               CaptureStream::EventHandler onEvent);
};

}  // namespace dovra
