/*
 * Prepares a capture in two steps, open and then start, so that the caller can move the converter
 * into its sink in between. Failures of the device, the format or the converter are logged with
 * their step and leave here as one kind of RecorderError.
 */
#include "audio/SpeechCapture.hpp"

#include <exception>
#include <utility>

#include "audio/RecorderError.hpp"
#include "foundation/Log.hpp"

namespace dovra {
namespace {

// The cause is logged here: the recorders pass on only "unavailable".
[[noreturn]] void unavailable(const char* step) {
    log::info("capture: {} failed: {}", step, log::currentFailure());
    throw RecorderError(RecorderError::Kind::unavailable);
}

}  // namespace

SpeechCapture SpeechCapture::open(CaptureDevice& device) {
    SpeechCapture capture;
    try {
        capture.stream = device.open();
    } catch (const CaptureError&) {
        unavailable("opening the input");
    }
    capture.format = capture.stream->format();
    // Checked before the sample rate serves as a divisor for the ratio below.
    if (!capture.format.isValid()) {
        log::info("capture: the input's format is not usable");
        throw RecorderError(RecorderError::Kind::unavailable);
    }
    try {
        capture.converter.emplace(capture.format);
    } catch (const std::exception&) {
        unavailable("making the converter");
    }
    // An input at 48,000 Hz gives 16,000 / 48,000, or one output frame for three input frames.
    capture.ratio = static_cast<double>(kSpeechSampleRate) / capture.format.sampleRate;
    return capture;
}

void SpeechCapture::start(std::size_t framesPerBuffer, CaptureStream::Tap tap,
                          CaptureStream::EventHandler onEvent) {
    try {
        stream->start(framesPerBuffer, std::move(tap), std::move(onEvent));
    } catch (const CaptureError&) {
        unavailable("starting the capture");
    }
}

}  // namespace dovra
