/*
 * Checks how a kept recording travels from AAC bytes through DeviceRecognizer to a fake backend
 * that counts calls. The fixture builds a temporary folder and a recognizer over that backend; the
 * tests encode a synthetic tone, run feed or recognize, then read the backend's counters. They
 * also confirm that the folder is empty again after success, a decoding failure or a stop.
 */
#include <cmath>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/AACEncoder.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "tests/kit/audio/FakeRecognitionBackend.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;

// Feeding a kept take: its audio reaches the backend in capture-format buffers of at most
// 4,096 frames, then one second of silence; the temporary file never outlives the call.
class RecognizerFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folders.
        folder_ = fs::temp_directory_path() / ("dovra-feed-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        temp_ = std::make_unique<PrivateTempDir>(folder_);
    }
    void TearDown() override {
        // The PrivateTempDir goes first, while its folder still exists; remove_all then takes
        // whatever is left.
        temp_.reset();
        fs::remove_all(folder_);
    }

    static Bytes toneAac(double seconds) {
        std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // At 16,000 samples a second, a step of 0.2 radians gives a tone of about 509 Hz.
            samples[i] = static_cast<std::int16_t>(8000 * std::sin(0.2 * static_cast<double>(i)));
        }
        return AACEncoder::encode(samples, 0.0);
    }

    fs::path folder_;
    std::unique_ptr<PrivateTempDir> temp_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<test::FakeRecognitionBackend> backend_ =
        std::make_shared<test::FakeRecognitionBackend>(clock_);
    std::shared_ptr<DeviceRecognizer> recognizer_ = std::make_shared<DeviceRecognizer>(backend_);
};

TEST_F(RecognizerFeedTest, AudioThenASecondOfSilenceReachTheBackend) {
    // 16,000 / 4,096 is about 3.9, so the tone needs four buffers and the silence at least one
    // more: five appends.
    ASSERT_TRUE(DeviceRecognizer::feed(toneAac(1.0), *recognizer_, *temp_));
    // At least 16,000 frames of tone in 4,096-frame buffers, then the silence.
    EXPECT_GE(backend_->appends(), 5);
    for (const PcmFormat& format : backend_->formats()) EXPECT_EQ(format, PcmFormat::capture());
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(RecognizerFeedTest, RecognizeAnswersTheBackendsOutcome) {
    // The padding shows that the outcome carries trimmed text.
    backend_->result.addFinal("  go forward ");
    backend_->result.markDone();
    EXPECT_EQ(DeviceRecognizer::recognize(toneAac(0.5), recognizer_, 20.0, *temp_),
              DeviceRecognizer::Outcome::heard("go forward"));
    EXPECT_EQ(backend_->lastLimit(), 20.0);
    EXPECT_EQ(backend_->cancels(), 0);
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(RecognizerFeedTest, UnreadableAudioOrAStopFailsAndCancelsTheBackend) {
    const std::string text = "not audio at all";
    EXPECT_EQ(
        DeviceRecognizer::recognize(Bytes(text.begin(), text.end()), recognizer_, 20.0, *temp_),
        DeviceRecognizer::Outcome::failed());
    EXPECT_EQ(backend_->cancels(), 1);
    EXPECT_EQ(backend_->finishes(), 0);

    std::stop_source stop;
    // The stop is pending before the call and the audio is valid, so the failure comes from the
    // stop alone. The backend is shared with the first half, hence two cancels.
    stop.request_stop();
    EXPECT_EQ(
        DeviceRecognizer::recognize(toneAac(0.5), recognizer_, 20.0, *temp_, stop.get_token()),
        DeviceRecognizer::Outcome::failed());
    EXPECT_EQ(backend_->cancels(), 2);
    EXPECT_TRUE(fs::is_empty(folder_));
}

}  // namespace
}  // namespace dovra
