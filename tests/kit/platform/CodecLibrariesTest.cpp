// The codec libraries stay only while something holds codec state, and for the quiet time after.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/AACEncoder.hpp"
#include "foundation/Bytes.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/FfmpegCalls.hpp"
#include "platform/FfmpegSupport.hpp"
#include "platform/TempoFilter.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ProcessTable.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// How many of the libraries the program opens for codec work are mapped.
int librariesMapped() {
    int mapped = 0;
    for (const LateLibrary* library : {&ffmpeg::avutil, &ffmpeg::avcodec, &ffmpeg::avformat,
                                       &ffmpeg::avfilter, &ffmpeg::swresample}) {
        mapped += test::mapsFile(::getpid(), library->soname()) ? 1 : 0;
    }
    return mapped;
}

Bytes encode(const std::vector<std::int16_t>& samples) { return AACEncoder::encode(samples, 0); }

// Everything the program does with the libraries, so each is opened.
struct Round {
    Bytes file;
    std::size_t decoded = 0;
    std::size_t stretched = 0;
};
Round round(const std::vector<std::int16_t>& samples) {
    Round result;
    result.file = encode(samples);
    // The decoder converts the AAC encoder's float planes to 16 kHz mono through the resampler.
    result.decoded = AudioDecoder::decodeBytes(result.file).samples.size();
    TempoFilter tempo(1.5);
    std::vector<std::int16_t> out;
    tempo.push(samples, out);
    tempo.finish(out);
    result.stretched = out.size();
    return result;
}

TEST(CodecLibraries, ClosedWhenUnheldAndOpenedAgainAsTheyWere) {
    const std::vector<std::int16_t> speech = test::speechLike(2.0);
    const Round first = round(speech);
    ASSERT_GT(first.decoded, 0u);
    EXPECT_EQ(librariesMapped(), 5);

    {
        // Codec state alive: nothing closes under it.
        auto decoder = AudioDecoder::openBytes(first.file);
        EXPECT_FALSE(ffmpeg::closeUnheld());
        EXPECT_EQ(librariesMapped(), 5);
        std::vector<std::int16_t> samples;
        while (decoder->readNext(samples)) {
        }
        EXPECT_EQ(samples.size(), first.decoded);
    }

    EXPECT_TRUE(ffmpeg::closeUnheld());
    EXPECT_EQ(librariesMapped(), 0);

    // Opened again, with the same results to the byte.
    const Round again = round(speech);
    EXPECT_EQ(again.file, first.file);
    EXPECT_EQ(again.decoded, first.decoded);
    EXPECT_EQ(again.stretched, first.stretched);
    EXPECT_EQ(librariesMapped(), 5);
    EXPECT_TRUE(ffmpeg::closeUnheld());
}

TEST(CodecLibraries, GoAfterTheQuietTimeUnlessHeldAgainWithinIt) {
    const test::ScopedEnv quiet("DOVRA_RECOGNIZER_QUIET_SECONDS", "0.3");
    const std::vector<std::int16_t> speech = test::speechLike(0.5);
    const Bytes file = encode(speech);

    // Held again at once: the close due after the last hold does not happen.
    auto decoder = AudioDecoder::openBytes(file);
    const int opened = librariesMapped();
    EXPECT_GT(opened, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(librariesMapped(), opened);
    std::vector<std::int16_t> samples;
    while (decoder->readNext(samples)) {
    }
    EXPECT_FALSE(samples.empty());
    decoder.reset();

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (librariesMapped() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(librariesMapped(), 0) << "not closed after the quiet time";
    EXPECT_EQ(encode(speech), file);
}

}  // namespace
}  // namespace dovra
