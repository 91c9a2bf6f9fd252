#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Clock.hpp"
#include "platform/DeviceRecognitionBackend.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/RecognizedText.hpp"

namespace dovra::test {

// A recognizer engine that hears what the test scripts into its RecognizedText. Finishing
// waits on the injected clock like a real backend, and gives up at the limit.
class FakeRecognitionBackend final : public DeviceRecognitionBackend {
public:
    explicit FakeRecognitionBackend(std::shared_ptr<const Clock> clock)
        : clock_(std::move(clock)) {}

    void append(const PcmBuffer& buffer) override {
        std::lock_guard guard(lock_);
        ++appends_;
        formats_.push_back(buffer.format());
    }

    std::optional<std::string> finish(double timeLimitSeconds) override {
        {
            std::lock_guard guard(lock_);
            ++finishes_;
            lastLimit_ = timeLimitSeconds;
        }
        if (onFinish) {
            onFinish();
        }
        if (!result.waitUntilDone(*clock_, timeLimitSeconds)) {
            gaveUp_ = true;
        }
        return result.text();
    }

    void cancel() override { cancels_ += 1; }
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

    RecognizedText result;
    // Runs when finishing begins, on the finishing thread.
    std::function<void()> onFinish;

private:
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex lock_;
    int appends_ = 0;
    int finishes_ = 0;
    double lastLimit_ = 0.0;
    std::vector<PcmFormat> formats_;
    std::atomic<int> cancels_{0};
    std::atomic<bool> gaveUp_{false};
};

}  // namespace dovra::test
