#pragma once

// What the recorder tests share: a main queue, a fake clock, a private folder, and signals.

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <string>

#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/Task.hpp"
#include "platform/PcmBuffer.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra::test {

inline const PcmFormat kDesktopMic{SampleFormat::float32, 48000, 2, true};
inline const PcmFormat kHeadsetMic{SampleFormat::float32, 44100, 1, true};
inline const PcmFormat kPlainMic{SampleFormat::int16, 16000, 1, true};

// A sine whose peak is `dbfs` below full scale, on every channel.
inline Signal toneAt(double dbfs, double hz = 440.0) {
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    return [amplitude, hz](double t, int) {
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * t));
    };
}

// The level a sine of that peak shows: its RMS is 3 dB below the peak.
inline float levelOfToneAt(double dbfs) {
    return static_cast<float>((dbfs - 10.0 * std::log10(2.0) + 50.0) / 50.0);
}

class RecorderEnvironment {
public:
    RecorderEnvironment()
        : queue(std::make_shared<ManualMainQueue>()),
          clock(std::make_shared<FakeClock>()),
          temp(std::make_shared<PrivateTempDir>(scratch.path() / "private")) {}

    // Runs a main-thread flow to its end; `beforeEnd` runs once it waits, then the clock
    // moves on by `wait`.
    template <typename T>
    T finish(Task<T> task, Clock::Duration wait) {
        auto spawned = spawnMain(*queue, std::move(task));
        queue->runUntilIdle();
        clock->advance(wait);
        const bool done = queue->runUntil([&] { return spawned.isDone(); });
        if (!done) {
            throw std::runtime_error("the flow did not end");
        }
        return spawned.result();
    }

    std::set<std::string> tempFiles() const { return ScratchFolder::names(temp->path()); }

    ScratchFolder scratch;
    std::shared_ptr<ManualMainQueue> queue;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<PrivateTempDir> temp;
};

}  // namespace dovra::test
