#pragma once

#include "MeetingsHttpSupport.hpp"

#include "foundation/FakeClock.hpp"
#include "meetings/RecordingProcessor.hpp"
#include "meetings/RecordingStore.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dovra::test {

// The processor with a real store in a scratch folder, a fake clock, and the meeting client
// against the stand-in. `open_` is the account guard.
class ProcessorHttpTest : public MeetingsHttpTest {
protected:
    void SetUp() override {
        MeetingsHttpTest::SetUp();
        processor_ = std::make_shared<RecordingProcessor>(
            store_, service_, [this] { return open_.load(); }, clock_);
    }

    // A recording of `parts` parts with audio, shaped by `shape` afterwards.
    std::string recording(int parts, const std::function<void(Recording&)>& shape = {},
                          Date createdAt = Date{699'000'000}) {
        const Recording made =
            store_->create("Meeting", RecordingSource::imported, createdAt, RecordingState::ready);
        for (int i = 0; i < parts; ++i) {
            Bytes audio(64, static_cast<std::uint8_t>(i + 1));
            store_->appendPart(made.id, audio, i * 60'000, 60'000);
        }
        if (shape) store_->update(made.id, shape);
        return made.id;
    }

    Recording stored(const std::string& id) { return store_->load(id).value(); }

    void removePartAudio(const std::string& id, int index) {
        std::filesystem::remove(store_->root() / id / RecordingStore::partFileName(index));
    }

    // A request id made `ageMs` before the clock's now.
    std::string idAged(std::int64_t ageMs) const {
        return DovraAPI::newRequestID(
            Date::fromMillisecondsSince1970(clock_->date().millisecondsSince1970() - ageMs));
    }

    // Runs `step` on its own thread with a stop source the test holds; the outcome is read
    // after join().
    class Running {
    public:
        explicit Running(std::function<void(std::stop_token)> step)
            : thread_([this, step = std::move(step)](std::stop_token stop) {
                  outcome_ = outcomeOf([&] { step(stop); });
              }) {}
        void stop() { thread_.request_stop(); }
        std::string join() {
            thread_.join();
            return outcome_;
        }

    private:
        std::string outcome_;
        std::jthread thread_;
    };

    ScratchFolder scratch_;
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Date{700'000'000});
    std::shared_ptr<RecordingStore> store_ =
        RecordingStore::shared(scratch_ / "account", box_, clock_);
    std::atomic<bool> open_{true};
    std::shared_ptr<RecordingProcessor> processor_;
};

// A job of `mode` as the steps make them.
inline RecordingJob jobOf(std::string mode) {
    RecordingJob job;
    job.mode = std::move(mode);
    return job;
}

}  // namespace dovra::test
