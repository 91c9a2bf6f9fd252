#pragma once

// A sound output that keeps what it is given, for the recording player's tests.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/AudioOutput.hpp"

namespace dovra::test {

// What the fake outputs were given, shared with the test. Like a sound server, a paused output
// takes nothing more until it plays again; `allowance` holds writes back beyond a number of
// samples, so a test can catch playback part way.
struct OutputLog {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<std::int16_t> samples;
    std::vector<bool> pauses;  // every setPaused, in order
    std::size_t allowance = std::numeric_limits<std::size_t>::max();
    bool paused = false;
    bool waiting = false;  // a write is held back
    bool closed = false;
    bool failOpen = false;
    int opens = 0;

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), condition);
    }
    template <typename Change>
    void change(Change change) {
        {
            std::lock_guard guard(mutex);
            change();
        }
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return samples.size();
    }
};

class FakeOutput final : public AudioOutput {
public:
    explicit FakeOutput(std::shared_ptr<OutputLog> log) : log_(std::move(log)) {}

    void open(int sampleRate, int channels) override {
        std::lock_guard guard(log_->mutex);
        ++log_->opens;
        if (log_->failOpen) throw AudioOutputError("no server");
        EXPECT_EQ(sampleRate, 16000);
        EXPECT_EQ(channels, 1);
    }
    bool write(std::span<const std::int16_t> samples, std::stop_token stop) override {
        std::unique_lock lock(log_->mutex);
        const auto free = [&] { return !log_->paused && log_->samples.size() < log_->allowance; };
        if (!free()) {
            log_->waiting = true;
            log_->changed.notify_all();
            const bool released = log_->changed.wait(lock, stop, free);
            log_->waiting = false;
            if (!released) return false;
        }
        log_->samples.insert(log_->samples.end(), samples.begin(), samples.end());
        log_->changed.notify_all();
        return true;
    }
    bool drain(std::stop_token stop) override {
        std::unique_lock lock(log_->mutex);
        return log_->changed.wait(lock, stop, [&] { return !log_->paused; });
    }
    void setPaused(bool paused) override {
        log_->change([&] {
            log_->paused = paused;
            log_->pauses.push_back(paused);
        });
    }
    void close() override {
        log_->change([&] { log_->closed = true; });
    }

private:
    std::shared_ptr<OutputLog> log_;
};

}  // namespace dovra::test
