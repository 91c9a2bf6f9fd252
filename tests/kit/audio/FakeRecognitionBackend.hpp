/*
 * Stands in for a speech engine: it counts the calls made to it and answers with text that the
 * test writes into a public result object. Audio may be appended on one thread while another waits
 * in finish and a third cancels, so counters are guarded by a mutex or are atomic, and
 * cancellation travels through a stop source.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/Clock.hpp"
#include "platform/DeviceRecognitionBackend.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/RecognizedText.hpp"

namespace dovra::test {

// A recognizer engine that hears what the test scripts into its RecognizedText. Finishing
// waits on the injected clock like a real backend, gives up at the limit, and ends at once
// (with nothing) on cancel.
class FakeRecognitionBackend final : public DeviceRecognitionBackend {
public:
    explicit FakeRecognitionBackend(std::shared_ptr<const Clock> clock)
        : clock_(std::move(clock)) {}

    // Keeps the format of each buffer but not its samples, since the answer comes from the script.
    void append(const PcmBuffer& buffer) override {
        std::lock_guard guard(lock_);
        ++appends_;
        formats_.push_back(buffer.format());
    }

    // The lock covers just the bookkeeping. It is released before the hook and the wait, so other
    // threads can append and read the counters meanwhile.
    std::optional<std::string> finish(double timeLimitSeconds) override {
        {
            std::lock_guard guard(lock_);
            ++finishes_;
            lastLimit_ = timeLimitSeconds;
        }
        if (onFinish) {
            onFinish();
        }
        const std::stop_token cancelled = cancelled_.get_token();
        const bool done = result.waitUntilDone(*clock_, timeLimitSeconds, cancelled);
        // Checked before the outcome of the wait, so a cancel wins even over a result that is
        // complete.
        if (cancelled.stop_requested()) {
            return std::nullopt;
        }
        // Reaching the limit is recorded, but the text held so far is still returned.
        if (!done) {
            gaveUp_ = true;
        }
        return result.text();
    }

    // The stop request is never reset: after one cancel, every later finish returns nothing. Use a
    // new object for a new recognition.
    void cancel() override {
        cancels_ += 1;
        cancelled_.request_stop();
    }
    bool failed() const override { return result.isFailed(); }
    bool gaveUp() const override { return gaveUp_; }

    int appends() const {
        std::lock_guard guard(lock_);
        return appends_;
    }
    int finishes() const {
        std::lock_guard guard(lock_);
        return finishes_;
    }
    double lastLimit() const {
        std::lock_guard guard(lock_);
        return lastLimit_;
    }
    int cancels() const { return cancels_; }
    std::vector<PcmFormat> formats() const {
        std::lock_guard guard(lock_);
        return formats_;
    }

    // Filled by the test, before finish or while it waits.
    RecognizedText result;
    // Runs when finishing begins, on the finishing thread.
    std::function<void()> onFinish;

private:
    std::shared_ptr<const Clock> clock_;
    // Mutable so that the const getters can take it.
    mutable std::mutex lock_;
    int appends_ = 0;
    int finishes_ = 0;
    double lastLimit_ = 0.0;
    std::vector<PcmFormat> formats_;
    std::atomic<int> cancels_{0};
    std::atomic<bool> gaveUp_{false};
    std::stop_source cancelled_;
};

}  // namespace dovra::test
