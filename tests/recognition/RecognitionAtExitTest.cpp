// A program that ends while the on-device model is decoding a take. onnxruntime tears its own
// state down at exit; a decode still running then failed inside the library and the next call
// threw out of the recogniser's thread, which ended the process with std::terminate.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MoonshineBackend.hpp"
#include "platform/PcmBuffer.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandingClock.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;

// The take of the process that ends: a global, so the leak check at exit sees it held.
std::shared_ptr<MoonshineBackend> kept;

// Speech without a pause, so the decodes of its segments (up to 20 s each) keep the
// recogniser's thread inside the library.
void speakOnAndOn(MoonshineBackend& backend) {
    const std::vector<std::int16_t> words = test::rawSamples(test::kGoForward);
    for (int i = 0; i < 30; ++i) {
        for (std::size_t at = 0; at < words.size(); at += 1600) {
            const std::size_t count = std::min<std::size_t>(1600, words.size() - at);
            backend.append(PcmBuffer::fromInt16(std::span(words.data() + at, count)));
        }
    }
}

// Ends the process with a decode under way; the exit waits for it and the take fails.
[[noreturn]] void endWhileDecoding() {
    kept = MoonshineBackend::make("en-US", std::make_shared<test::StandingClock>());
    if (!kept) std::_Exit(3);
    speakOnAndOn(*kept);
    // The first partial text says the model is loaded and decoding; the limit only ends a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!kept->heardSoFar() || kept->heardSoFar()->empty()) {
        if (std::chrono::steady_clock::now() > deadline) std::_Exit(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::exit(0);
}

TEST(RecognitionAtExit, ADecodeUnderWayIsWaitedForAndNothingEscapes) {
    if (!fs::exists(test::kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
    ASSERT_FALSE(MoonshineBackend::installedLanguages().empty())
        << "the recogniser is not laid out; run scripts/install-deps";
    // A fresh process of its own: onnxruntime is set up there, not in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(endWhileDecoding(), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace dovra
