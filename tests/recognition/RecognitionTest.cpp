// Real speech through the on-device recognizer (Moonshine behind a voice detector) with the
// recordings of pocketsphinx-testdata. The recogniser writes cased, punctuated text; words are
// compared without case and punctuation.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/AACEncoder.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/PcmBuffer.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "tests/support/ProcessTable.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandingClock.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
using test::kGoForward;
using test::spoken;

// Appends the samples as a capture would: 0.1 s buffers.
template <typename Target>
void appendLive(Target& target, const std::vector<std::int16_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, samples.size() - at);
        target.append(PcmBuffer::fromInt16(std::span(samples.data() + at, count)));
    }
}

std::vector<std::int16_t> withPause(std::vector<std::int16_t> samples, double seconds = 1.0) {
    samples.resize(samples.size() + static_cast<std::size_t>(seconds * 16000), 0);
    return samples;
}

// Recognizers whose time limit passes only with the decode's end: these tests are about what is
// heard, and a sanitized decode on a machine busy building can outrun any fixed limit.
std::shared_ptr<MoonshineBackend> patientBackend() {
    return MoonshineBackend::make("en-US", std::make_shared<test::StandingClock>());
}
std::shared_ptr<DeviceRecognizer> patientRecognizer() {
    auto backend = patientBackend();
    return backend ? std::make_shared<DeviceRecognizer>(backend) : nullptr;
}

class RecognitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
        ASSERT_FALSE(MoonshineBackend::installedLanguages().empty())
            << "the recogniser is not laid out; run scripts/install-deps";
        folder_ = fs::temp_directory_path() / ("dovra-recognition-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        tempDir_ = std::make_unique<PrivateTempDir>(folder_);
    }
    void TearDown() override {
        tempDir_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    bool tempFolderEmpty() const { return fs::is_empty(folder_); }

    fs::path folder_;
    std::unique_ptr<PrivateTempDir> tempDir_;
};

TEST_F(RecognitionTest, GoForwardIsHeardThroughTheBackendAndLive) {
    auto backend = patientBackend();
    ASSERT_TRUE(backend);
    appendLive(*backend, withPause(test::rawSamples(kGoForward)));
    const auto text = backend->finish(30.0);
    ASSERT_TRUE(text);
    EXPECT_EQ(spoken(*text), "go forward ten meters");
    EXPECT_FALSE(backend->failed());

    ASSERT_TRUE(DeviceRecognizer::make("en-US"));
    auto recognizer = patientRecognizer();
    ASSERT_TRUE(recognizer);
    appendLive(*recognizer, withPause(test::rawSamples(kGoForward)));
    const auto outcome = recognizer->finish(30.0);
    ASSERT_EQ(outcome.kind, DeviceRecognizer::Outcome::Kind::text);
    EXPECT_EQ(spoken(outcome.text), "go forward ten meters");
}

// Waits until the model is kept or let go as `wanted`; the limit only ends a hang (a sanitized
// load on a loaded machine has taken over half a minute).
bool modelLoadedBecomes(bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (MoonshineBackend::loaded() != wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether the process maps the recogniser's libraries (sherpa-onnx's and onnxruntime).
bool recognizerLibrariesMapped() {
    return test::mapsFile(::getpid(), "libonnxruntime.so") ||
           test::mapsFile(::getpid(), "libsherpa-onnx-c-api.so");
}

// The model is loaded by the take that needs it, kept through a release asked for while the
// take is heard, let go after the quiet time (shortened here), its libraries closed with it, and
// loaded again by the next take.
TEST_F(RecognitionTest, TheModelLivesWhileTakesUseItAndIsLoadedAgainAfterARelease) {
    ::setenv("DOVRA_RECOGNIZER_QUIET_SECONDS", "1", 1);  // read when the model is first wanted
    EXPECT_FALSE(MoonshineBackend::loaded());
    auto hear = [] {
        auto backend = patientBackend();
        if (!backend) return std::string("(no backend)");
        appendLive(*backend, withPause(test::rawSamples(kGoForward)));
        MoonshineBackend::release();  // a sign-out while the take is heard
        return spoken(backend->finish(30.0).value_or("(failed)"));
    };
    EXPECT_EQ(hear(), "go forward ten meters");
    EXPECT_TRUE(modelLoadedBecomes(false)) << "the release waited for the take, then let go";
    MoonshineBackend::settle();
    EXPECT_FALSE(recognizerLibrariesMapped()) << "closed with the model";

    // A sign-out while the model loads: the load is waited for off this thread and nothing is
    // left (the leak check at exit sees a model nobody holds).
    MoonshineBackend::warmUp();
    MoonshineBackend::release();
    EXPECT_FALSE(MoonshineBackend::loaded());
    MoonshineBackend::settle();

    MoonshineBackend::warmUp();
    EXPECT_TRUE(modelLoadedBecomes(true)) << "loaded by a warm-up";
    EXPECT_TRUE(recognizerLibrariesMapped());
    EXPECT_TRUE(modelLoadedBecomes(false)) << "let go after the quiet time";
    MoonshineBackend::settle();
    EXPECT_FALSE(recognizerLibrariesMapped());
    EXPECT_EQ(hear(), "go forward ten meters") << "the libraries opened again";
}

TEST_F(RecognitionTest, KeptTakeIsRecognizedAfterAnAacRoundTripAndLeavesNoFile) {
    const Bytes aac = AACEncoder::encode(test::rawSamples(kGoForward), 0.0);
    ASSERT_TRUE(DeviceRecognizer::makeOffline("en-US"));
    auto recognizer = patientRecognizer();
    ASSERT_TRUE(recognizer);
    const auto outcome = DeviceRecognizer::recognize(aac, recognizer, 30.0, *tempDir_);
    ASSERT_EQ(outcome.kind, DeviceRecognizer::Outcome::Kind::text);
    EXPECT_EQ(spoken(outcome.text), "go forward ten meters");
    EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(RecognitionTest, BytesThatAreNotAudioFailAndLeaveNoFile) {
    const std::string text = "this is not audio";
    auto recognizer = DeviceRecognizer::makeOffline("en-US");
    ASSERT_TRUE(recognizer);
    EXPECT_EQ(
        DeviceRecognizer::recognize(Bytes(text.begin(), text.end()), recognizer, 5.0, *tempDir_),
        DeviceRecognizer::Outcome::failed());
    EXPECT_TRUE(tempFolderEmpty());
}

// The model writes words for anything it is given; nothing that is not speech may reach it.
TEST_F(RecognitionTest, SoundsThatAreNotSpeechAreHeardAsNothing) {
    constexpr std::size_t kSamples = 3 * 16000;
    std::vector<std::int16_t> tone(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        tone[i] = static_cast<std::int16_t>(
            8000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000));
    }
    std::vector<std::int16_t> noise(kSamples);
    std::mt19937 random(22);
    std::normal_distribution<double> gauss(0.0, 3000.0);
    for (auto& sample : noise) {
        sample = static_cast<std::int16_t>(std::clamp(gauss(random), -32768.0, 32767.0));
    }
    const struct {
        const char* name;
        std::vector<std::int16_t> samples;
    } cases[] = {{"silence", std::vector<std::int16_t>(kSamples, 0)},
                 {"a 440 Hz tone", tone},
                 {"white noise", noise}};
    for (const auto& sound : cases) {
        SCOPED_TRACE(sound.name);
        auto recognizer = patientRecognizer();
        ASSERT_TRUE(recognizer);
        appendLive(*recognizer, sound.samples);
        EXPECT_EQ(recognizer->finish(30.0), DeviceRecognizer::Outcome::empty());
    }
}

TEST_F(RecognitionTest, LibriVoxClipsStayUnderAWordErrorBound) {
    const auto clips = test::libriVoxClips();
    if (clips.empty()) GTEST_SKIP() << "no LibriVox clips in pocketsphinx-testdata";
    std::size_t errors = 0;
    std::size_t total = 0;
    for (const auto& clip : clips) {
        auto recognizer = patientRecognizer();
        ASSERT_TRUE(recognizer);
        appendLive(*recognizer, withPause(clip.samples));
        const auto outcome = recognizer->finish(60.0);
        ASSERT_EQ(outcome.kind, DeviceRecognizer::Outcome::Kind::text) << clip.id;
        errors += test::wordErrors(clip.words, test::spokenWords(outcome.text));
        total += clip.words.size();
    }
    ASSERT_GT(total, 0u);
    EXPECT_LE(static_cast<double>(errors) / static_cast<double>(total), 0.08)
        << errors << " word errors in " << total << " words";
}

// The clip without the quiet before and after its words.
std::vector<std::int16_t> trimmed(const std::vector<std::int16_t>& samples) {
    auto loud = [](std::int16_t sample) { return std::abs(sample) > 1500; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return first < last ? std::vector<std::int16_t>(first, last) : std::vector<std::int16_t>();
}

// A minute of reading: the clips twice, first with breaths too short to end a segment (so the
// detector must cut a long one), then with real pauses. No segment passes 20 s and the words
// across the whole take match what was read.
TEST_F(RecognitionTest, ALongTakeIsCutIntoBoundedSegmentsLosingNothing) {
    const auto clips = test::libriVoxClips();
    if (clips.empty()) GTEST_SKIP() << "no LibriVox clips in pocketsphinx-testdata";
    std::vector<std::int16_t> take;
    std::vector<std::string> expected;
    for (const double pause : {0.1, 1.2}) {
        for (const auto& clip : clips) {
            const auto words = trimmed(clip.samples);
            take.insert(take.end(), words.begin(), words.end());
            take.resize(take.size() + static_cast<std::size_t>(pause * 16000), 0);
            expected.insert(expected.end(), clip.words.begin(), clip.words.end());
        }
    }
    const auto goForward = test::rawSamples(kGoForward);
    while (take.size() < 60 * 16000) {
        take.insert(take.end(), goForward.begin(), goForward.end());
        take.resize(take.size() + 16000, 0);
        for (const char* word : {"go", "forward", "ten", "meters"}) expected.emplace_back(word);
    }

    auto backend = patientBackend();
    ASSERT_TRUE(backend);
    appendLive(*backend, take);
    const auto text = backend->finish(120.0);
    ASSERT_TRUE(text);
    const auto segments = backend->segmentSeconds();
    ASSERT_GE(segments.size(), 2u);
    // The longest clip is 7 s: a longer segment means the breaths did not end one.
    EXPECT_GT(*std::max_element(segments.begin(), segments.end()), 10.0);
    for (const double seconds : segments) EXPECT_LE(seconds, 20.0);
    const std::size_t errors = test::wordErrors(expected, test::spokenWords(*text));
    EXPECT_LE(static_cast<double>(errors) / static_cast<double>(expected.size()), 0.08)
        << errors << " word errors in " << expected.size() << " words: " << *text;
}

TEST_F(RecognitionTest, PartialTextArrivesWhileSpeechGoesOn) {
    const auto clips = test::libriVoxClips();
    if (clips.empty()) GTEST_SKIP() << "no LibriVox clips in pocketsphinx-testdata";
    auto backend = MoonshineBackend::make("en-US");
    ASSERT_TRUE(backend);
    // The longest clip, without its end, fed at the pace of speech.
    const auto& clip = *std::max_element(clips.begin(), clips.end(), [](auto& a, auto& b) {
        return a.samples.size() < b.samples.size();
    });
    const std::vector<std::int16_t> start(clip.samples.begin(),
                                          clip.samples.begin() + clip.samples.size() * 3 / 4);
    for (std::size_t at = 0; at < start.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, start.size() - at);
        backend->append(PcmBuffer::fromInt16(std::span(start.data() + at, count)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The speech has not ended, so anything heard is a partial text. The model may still be
    // loading, and the worker catching up with what was fed: a sanitized load on a loaded
    // machine has taken over half a minute. The limit only ends a hang.
    std::optional<std::string> heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while ((!heard || heard->empty()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        heard = backend->heardSoFar();
    }
    ASSERT_TRUE(heard);
    EXPECT_FALSE(heard->empty()) << "no partial text while speech went on";
    EXPECT_TRUE(backend->segmentSeconds().empty()) << "the open segment was closed";
    backend->cancel();
}

TEST_F(RecognitionTest, LanguagesWithoutAModelHaveNoRecognizer) {
    EXPECT_FALSE(DeviceRecognizer::make("ja-JP"));
    EXPECT_FALSE(DeviceRecognizer::makeOffline("ja-JP"));
    EXPECT_FALSE(DeviceRecognizer::makeOffline("en-GB"));
    EXPECT_EQ(DeviceRecognizer::modelState("en-US"), OfflineModelState::ready);
    EXPECT_EQ(DeviceRecognizer::modelState("ja-JP"), OfflineModelState::unsupported);
}

}  // namespace
}  // namespace dovra
