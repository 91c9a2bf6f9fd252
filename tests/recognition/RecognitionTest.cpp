// Real speech through the on-device recognizer: pocketsphinx's English model with the
// recordings of pocketsphinx-testdata.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/AACEncoder.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PocketSphinxBackend.hpp"
#include "recognition/DeviceRecognizer.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;

const fs::path kData = "/usr/share/pocketsphinx/test/data";

std::vector<std::int16_t> rawSamples(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Appends the samples as a capture would: 0.1 s buffers.
void appendLive(DeviceRecognizer& recognizer, const std::vector<std::int16_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, samples.size() - at);
        recognizer.append(PcmBuffer::fromInt16(std::span(samples.data() + at, count)));
    }
}

class RecognitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kData / "goforward.raw") ||
            PocketSphinxBackend::installedLanguages().empty()) {
            GTEST_SKIP() << "needs pocketsphinx-en-us and pocketsphinx-testdata";
        }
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

TEST_F(RecognitionTest, LiveRecognitionHearsGoForward) {
    auto recognizer = DeviceRecognizer::make("en-US");
    ASSERT_TRUE(recognizer);
    auto samples = rawSamples(kData / "goforward.raw");
    samples.resize(samples.size() + 16000, 0);  // the pause after speaking
    appendLive(*recognizer, samples);
    EXPECT_EQ(recognizer->finish(30.0), DeviceRecognizer::Outcome::heard("go forward ten meters"));
}

TEST_F(RecognitionTest, KeptTakeIsRecognizedAfterAnAacRoundTripAndLeavesNoFile) {
    const Bytes aac = AACEncoder::encode(rawSamples(kData / "goforward.raw"), 0.0);
    auto recognizer = DeviceRecognizer::makeOffline("en-US");
    ASSERT_TRUE(recognizer);
    EXPECT_EQ(DeviceRecognizer::recognize(aac, recognizer, 30.0, *tempDir_),
              DeviceRecognizer::Outcome::heard("go forward ten meters"));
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

TEST_F(RecognitionTest, SilenceIsHeardAsNothing) {
    auto recognizer = DeviceRecognizer::make("en-US");
    ASSERT_TRUE(recognizer);
    appendLive(*recognizer, std::vector<std::int16_t>(32000, 0));
    EXPECT_EQ(recognizer->finish(30.0), DeviceRecognizer::Outcome::empty());
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Word errors (substitutions, insertions, deletions) of `heard` against `expected`.
std::size_t wordErrors(const std::vector<std::string>& expected,
                       const std::vector<std::string>& heard) {
    std::vector<std::size_t> row(heard.size() + 1);
    for (std::size_t j = 0; j <= heard.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= heard.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (expected[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[heard.size()];
}

TEST_F(RecognitionTest, LibriVoxClipsStayUnderAWordErrorBound) {
    std::ifstream transcription(kData / "librivox" / "transcription");
    if (!transcription) GTEST_SKIP() << "no LibriVox clips in pocketsphinx-testdata";
    std::size_t errors = 0;
    std::size_t total = 0;
    std::string line;
    while (std::getline(transcription, line)) {
        // "<s> words </s> (file id)"
        const auto open = line.rfind('(');
        const std::string id = line.substr(open + 1, line.rfind(')') - open - 1);
        std::vector<std::string> expected = words(line.substr(0, open));
        std::erase_if(expected, [](const std::string& w) { return w == "<s>" || w == "</s>"; });
        auto recognizer = DeviceRecognizer::make("en-US");
        ASSERT_TRUE(recognizer);
        auto samples = AudioDecoder::decodeFile(kData / "librivox" / (id + ".wav")).samples;
        samples.resize(samples.size() + 16000, 0);
        appendLive(*recognizer, samples);
        const auto outcome = recognizer->finish(60.0);
        ASSERT_EQ(outcome.kind, DeviceRecognizer::Outcome::Kind::text) << id;
        errors += wordErrors(expected, words(outcome.text));
        total += expected.size();
    }
    ASSERT_GT(total, 0u);
    // The package's own reference decoding of these clips is at about 30% word errors.
    EXPECT_LT(static_cast<double>(errors) / static_cast<double>(total), 0.45)
        << errors << " word errors in " << total << " words";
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
