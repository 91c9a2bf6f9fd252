#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio/RecordedAudio.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Task.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

class CaptureDevice;
class MainQueue;
class PrivateTempDir;
class ThreadPool;

// Records the microphone straight into an AAC ".m4a" file (16 kHz mono), with a level meter,
// and hands the finished file back as bytes. No pause, no samples in memory, no live
// recognition: the fallback of dictation, and the recorder of meetings and guided readings.
//
// Main thread only; own it by shared_ptr. The file lies in the private temporary folder
// (mode 0600) and is removed when the take ends, whatever the outcome.
class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
public:
    static constexpr int sampleRate = kSpeechSampleRate;
    static constexpr int bitRate = 32000;
    // The recording stops by itself after an hour.
    static constexpr double longestTakeSeconds = 3600.0;
    // Dictation drops shorter takes.
    static constexpr double shortestTakeSeconds = 0.35;
    static constexpr std::chrono::milliseconds stopDelay{200};
    static constexpr std::chrono::milliseconds meterInterval{50};

    // Whether recording from the microphone is authorized. Asks the sound system (briefly).
    static bool isAuthorized(CaptureDevice& device);
    // Authorized: true. Not determined: asks the user (on `pool`) and answers the reply.
    // Denied or restricted: false, without asking.
    static Task<bool> requestPermission(std::shared_ptr<CaptureDevice> device, ThreadPool* pool);

    AudioRecorder(std::shared_ptr<CaptureDevice> device, std::shared_ptr<MainQueue> mainQueue,
                  std::shared_ptr<const Clock> clock,
                  std::shared_ptr<const PrivateTempDir> tempDir);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Starts a take, cancelling any in progress. Throws RecorderError(unavailable).
    void start();
    // Ends the take after letting the last audio be written (0.2 s). Nothing when there was
    // no take, when it was cancelled or replaced meanwhile, or when the file is empty or
    // unreadable.
    Task<std::optional<RecordedAudio>> stop();
    // Ends the take and throws its audio away.
    void cancel();
    // The take's recording is running (not stopped by the hour's limit or a lost input).
    bool isRecording() const;

    // The loudest peak of the take so far, in dB; -160 before any.
    float peak() const { return peak_; }

    // Levels 0...1 on the main thread, every 0.05 s while recording, and 0 when a take ends.
    void setOnLevel(std::function<void(float)> onLevel) { onLevel_ = std::move(onLevel); }
    const std::function<void(float)>& onLevel() const { return onLevel_; }

private:
    class Recording;
    class MeterTimer;

    void startMeter();
    void tick();
    void reset();

    std::shared_ptr<CaptureDevice> device_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const PrivateTempDir> tempDir_;

    std::function<void(float)> onLevel_;
    std::shared_ptr<Recording> recorder_;
    std::optional<std::filesystem::path> fileURL_;
    std::shared_ptr<MeterTimer> meterTimer_;
    float peak_ = -160.0f;
};

}  // namespace dovra
