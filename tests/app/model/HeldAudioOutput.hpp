#pragma once

// A sound output that takes the first write and then holds the playback until it is stopped,
// so a played entry stays playing for as long as a test needs; or one that cannot open.

#include "platform/AudioOutput.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace dovra::test {

struct HeldOutputLog {
    std::atomic<int> opens{0};
    std::atomic<bool> failOpen{false};
};

class HeldAudioOutput final : public AudioOutput {
public:
    explicit HeldAudioOutput(std::shared_ptr<HeldOutputLog> log) : log_(std::move(log)) {}

    void open(int, int) override {
        ++log_->opens;
        if (log_->failOpen) throw AudioOutputError("no output");
    }
    bool write(std::span<const std::int16_t>, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [] { return false; });
        return false;
    }
    bool drain(std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [] { return false; });
        return false;
    }
    void setPaused(bool) override {}
    void close() override {}

    static std::function<std::unique_ptr<AudioOutput>()> factory(
        std::shared_ptr<HeldOutputLog> log) {
        return [log] { return std::make_unique<HeldAudioOutput>(log); };
    }

private:
    std::shared_ptr<HeldOutputLog> log_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
};

}  // namespace dovra::test
