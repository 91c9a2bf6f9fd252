#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/RecordedAudio.hpp"
#include "audio/SampleBuffer.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Task.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

class CaptureDevice;
class CaptureSink;
class CaptureStream;
class DeviceRecognizer;
class MainQueue;
class PrivateTempDir;

// The held mode of the recorder: kept between takes while a hold key is down.
struct HeldSessionMode {
    bool active = false;       // the held mode is on
    bool dropPending = false;  // leaving it was asked for while busy: cleared at the next close

    bool operator==(const HeldSessionMode&) const = default;
};

// The microphone path of a dictation. A capture on the default input feeds a CaptureSink,
// which converts every buffer to 16 kHz mono samples kept in a SampleBuffer and written to
// the take's AAC file as they arrive, feeds the live recognizer, and reports a level. At the
// end of a take `stop` hands back the file and a snapshot of the samples.
//
// The capture can stay open between takes (ready mode), so that the next take starts at
// once. Outside ready mode, a change of input during a take rebuilds the capture on the new
// input (at most 8 times a take) and the take goes on into the same buffer.
//
// Main thread only; own it by shared_ptr (callbacks from the capture thread hold it weakly
// and only post to the main queue). The voice goes only to files in the private temporary
// folder (mode 0600), removed when the take ends.
class StreamingRecorder : public std::enable_shared_from_this<StreamingRecorder> {
public:
    using Take = std::pair<RecordedAudio, SampleBufferSnapshot>;

    static constexpr std::size_t memoryLimit = SampleBuffer::recorderMemoryLimit;
    static constexpr std::size_t tapFrames = 4096;
    static constexpr int maxReopens = 8;
    static constexpr std::chrono::milliseconds stopDelay{200};
    static constexpr std::chrono::milliseconds levelInterval{50};

    StreamingRecorder(std::shared_ptr<CaptureDevice> device, std::shared_ptr<MainQueue> mainQueue,
                      std::shared_ptr<const Clock> clock,
                      std::shared_ptr<const PrivateTempDir> tempDir);
    ~StreamingRecorder();
    StreamingRecorder(const StreamingRecorder&) = delete;
    StreamingRecorder& operator=(const StreamingRecorder&) = delete;

    // Starts a take (cancelling any in progress), fed to `recognizer` when given. Outside
    // ready mode a fresh capture is opened on the current input; in ready mode the open one
    // must be running. Throws RecorderError(unavailable).
    void start(std::shared_ptr<DeviceRecognizer> recognizer = nullptr);
    void pause();
    void resume();
    // Ends the take after letting the last audio arrive (0.2 s, none when paused). Nothing
    // when there was no take, when it was cancelled or replaced meanwhile, or when no audio
    // could be produced.
    Task<std::optional<Take>> stop();
    // Drops the take; the capture stays as it is.
    void cancel();
    // cancel, then closeEngine unless in ready mode.
    void discard();
    void closeEngine();

    // Keeps a capture open between takes. Throws RecorderError(unavailable), leaving the
    // mode unchanged.
    void prepareReady();
    void leaveReady();
    // Answers whether the request took effect at once.
    bool setHeld(bool on);
    // Calls `callback` once, when the capture next closes (at once when there is none).
    void whenClosed(std::function<void()> callback);

    bool isRecording() const;
    // The running take's samples; null when no take runs.
    const std::shared_ptr<SampleBuffer>& sampleBuffer() const { return buffer_; }
    bool isPaused() const;
    bool isReady() const;
    bool isHeld() const;
    const HeldSessionMode& heldMode() const { return heldMode_; }
    // Capture rebuilds in the current take.
    int reopens() const { return reopens_; }
    // The format of the open capture's input.
    const std::optional<PcmFormat>& inputFormat() const { return inputFormat_; }

    // Levels 0...1, on the main thread, at most every 0.05 s while a take runs.
    void setOnLevel(std::function<void(float)> onLevel) { onLevel_ = std::move(onLevel); }
    const std::function<void(float)>& onLevel() const { return onLevel_; }
    // Called on the main thread when the capture kept open in ready mode stops by itself
    // (its input changed or went away, or the sound server dropped it).
    void setOnEngineLost(std::function<void()> onEngineLost) {
        onEngineLost_ = std::move(onEngineLost);
    }
    const std::function<void()>& onEngineLost() const { return onEngineLost_; }

private:
    struct Engine;

    Engine buildEngine();
    void openEngine();
    void adopt(Engine engine);
    void stopCapture();
    void configurationChanged(std::uint64_t engineId);
    void reopen();
    void postLevel(float level);
    void sendLevel(float level);
    void deleteFile(const std::optional<std::filesystem::path>& path);

    std::shared_ptr<CaptureDevice> device_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const PrivateTempDir> tempDir_;

    std::function<void(float)> onLevel_;
    std::function<void()> onEngineLost_;
    std::unique_ptr<CaptureStream> engine_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<SampleBuffer> buffer_;
    std::optional<std::filesystem::path> fileURL_;
    std::optional<Clock::TimePoint> lastLevel_;  // none: the distant past
    bool ready_ = false;
    bool paused_ = false;
    std::uint64_t configObserver_ = 0;  // the engine whose changes are observed; 0 for none
    std::uint64_t nextEngineId_ = 1;
    bool engineLostReported_ = false;
    std::shared_ptr<DeviceRecognizer> recognizer_;
    std::optional<PcmFormat> inputFormat_;
    int reopens_ = 0;
    HeldSessionMode heldMode_;
    std::vector<std::function<void()>> closeWaiters_;
};

}  // namespace dovra
