/*
 * Checks how AudioConverter turns PCM of several sample formats, rates and layouts into 16 kHz
 * mono int16, and what PcmBuffer accepts. Most tests synthesise a sine with sineIn, pass it
 * through convert and flush, and compare length, level or exact samples with a computed value or a
 * second converter. The converter carries resampler state and unread output from one convert call
 * to the next, so buffers must arrive in stream order and flush comes last. The remaining tests
 * cover refused formats and the limits of a buffer's capacity.
 */
#include "platform/AudioConverter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "platform/PcmBuffer.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"

namespace dovra {
namespace {

using test::powerAt;
using test::rms;

// A sine of `hz` at `peak` (full scale 1.0) in every channel of `format`, `frames` long.
PcmBuffer sineIn(const PcmFormat& format, std::size_t frames, double hz, double peak,
                 std::size_t firstFrame = 0) {
    PcmBuffer buffer(format, frames);
    // The constructor sets only the capacity and a new buffer holds no frames, so the length has
    // to be set for the samples written below to count.
    buffer.setFrameLength(frames);
    std::size_t sampleBytes = bytesPerSample(format.sampleFormat);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase comes from the frame's place in the whole stream, so consecutive chunks join
        // without a click. With 1 kHz at 48 kHz a period is 48 frames, and a chunk starting at
        // frame 4096 begins 16 frames into one.
        double value =
            peak * std::sin(2 * std::numbers::pi * hz * double(i + firstFrame) / format.sampleRate);
        for (int c = 0; c < format.channels; ++c) {
            // Interleaved samples sit frame by frame, planar ones in a run per channel. For stereo
            // int16, frame 2 of channel 1 is at byte (2 * 2 + 1) * 2 = 10 of the buffer, or at
            // byte 4 of its own plane.
            std::uint8_t* at = format.interleaved
                                   ? buffer.data() + (i * format.channels + c) * sampleBytes
                                   : buffer.channelData(c) + i * sampleBytes;
            switch (format.sampleFormat) {
                case SampleFormat::uint8: {
                    // Unsigned 8-bit audio has its silence at 128; scaling by 127 keeps a
                    // full-scale sine within 1 to 255.
                    auto v = static_cast<std::uint8_t>(std::lround(128 + 127 * value));
                    std::memcpy(at, &v, 1);
                    break;
                }
                case SampleFormat::int16: {
                    auto v = static_cast<std::int16_t>(std::lround(32767 * value));
                    std::memcpy(at, &v, 2);
                    break;
                }
                case SampleFormat::int32: {
                    // The scale has to be a double: a float would round it up to 2147483648, which
                    // overflows int32 at a peak of 1.0.
                    auto v = static_cast<std::int32_t>(std::lround(2147483647.0 * value));
                    std::memcpy(at, &v, 4);
                    break;
                }
                case SampleFormat::float32: {
                    auto v = static_cast<float>(value);
                    std::memcpy(at, &v, 4);
                    break;
                }
                case SampleFormat::float64:
                    std::memcpy(at, &value, 8);
                    break;
            }
        }
    }
    return buffer;
}

// Streams `seconds` of a 1 kHz sine at half scale through a converter in tap-sized buffers.
std::vector<std::int16_t> streamThrough(const PcmFormat& format, double seconds,
                                        std::size_t chunk) {
    AudioConverter converter(format);
    auto total = static_cast<std::size_t>(seconds * format.sampleRate);
    std::vector<std::int16_t> out;
    // The last chunk is cut to what remains: 96000 frames in chunks of 4096 make 23 full ones and
    // one of 1792.
    for (std::size_t done = 0; done < total; done += chunk) {
        PcmBuffer converted =
            converter.convert(sineIn(format, std::min(chunk, total - done), 1000, 0.5, done));
        auto samples = converted.int16Samples();
        out.insert(out.end(), samples.begin(), samples.end());
    }
    // The resampler holds back its last samples until it knows no more input follows; without the
    // flush the output would end short.
    PcmBuffer rest = converter.flush();
    out.insert(out.end(), rest.int16Samples().begin(), rest.int16Samples().end());
    return out;
}

struct FormatCase {
    const char* name;
    PcmFormat format;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const FormatCase& value, std::ostream* out) { *out << value.name; }

class ConverterFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ConverterFormats, KeepsLengthPitchAndLevelOfASine) {
    const PcmFormat& format = GetParam().format;
    std::vector<std::int16_t> out = streamThrough(format, 2.0, 4096);

    // Two seconds in give two seconds at 16 kHz, give or take the resampler's last sample.
    EXPECT_NEAR(static_cast<double>(out.size()), 32000.0, 1.0);

    // Away from the edges: the level of a half-scale sine, and the energy at 1 kHz.
    std::span<const std::int16_t> middle(out.data() + 4000, 24000);
    // A sine's RMS is its peak divided by the square root of 2, here about 11585, and the
    // tolerance is about 328. The level alone would not notice a wrong pitch, which is why the
    // power at 1 kHz is compared with two other frequencies next.
    EXPECT_NEAR(rms(middle), 0.5 * 32767 / std::sqrt(2.0), 0.02 * 32767 * 0.5);
    double at1k = powerAt(middle, 1000);
    EXPECT_GT(at1k, 100 * powerAt(middle, 1500));
    EXPECT_GT(at1k, 100 * powerAt(middle, 700));
}

// The 8 kHz case is the one that raises the rate; the others lower it, except the capture format,
// which needs no conversion. The lambda's names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConverterFormats,
    ::testing::Values(FormatCase{"float48kStereo", {SampleFormat::float32, 48000, 2, true}},
                      FormatCase{"float48kStereoPlanar", {SampleFormat::float32, 48000, 2, false}},
                      FormatCase{"int16_44k1Mono", {SampleFormat::int16, 44100, 1, true}},
                      FormatCase{"int32_96kSixChannels", {SampleFormat::int32, 96000, 6, true}},
                      FormatCase{"double22k05Stereo", {SampleFormat::float64, 22050, 2, true}},
                      FormatCase{"uint8_8kMono", {SampleFormat::uint8, 8000, 1, true}},
                      FormatCase{"captureFormatPassesThrough", PcmFormat::capture()}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality is exact, so state lost or rounded at a buffer's edge would show. One second goes in as
// 1 buffer, as 12 of up to 4096 frames, or as 62 of up to 777. As 4096 is not a multiple of the
// 3:1 rate ratio, cuts also fall between output samples.
TEST(AudioConverter, CuttingTheStreamIntoBuffersChangesNothing) {
    PcmFormat format{SampleFormat::float32, 48000, 2, true};
    std::vector<std::int16_t> whole = streamThrough(format, 1.0, 48000);
    std::vector<std::int16_t> tapSized = streamThrough(format, 1.0, 4096);
    std::vector<std::int16_t> ragged = streamThrough(format, 1.0, 777);
    EXPECT_EQ(tapSized, whole);
    EXPECT_EQ(ragged, whole);
}

TEST(AudioConverter, MixesChannelsByAveragingThem) {
    // Left carries the tone, right its inverse plus a constant: the mix is the constant / 2.
    PcmFormat format{SampleFormat::float32, 16000, 2, true};
    std::vector<float> frames;
    for (int i = 0; i < 1600; ++i) {
        float v = 0.5f * std::sin(0.3f * static_cast<float>(i));
        frames.push_back(v);
        frames.push_back(-v + 0.5f);
    }
    AudioConverter converter(format);
    PcmBuffer out = converter.convert(PcmBuffer::fromFloat32(frames, 16000, 2));
    ASSERT_EQ(out.frameLength(), 1600u);
    // The tone cancels and leaves 0.5 / 2 = 0.25 of full scale, which is 8192; the 1 allows for
    // rounding. Input already at 16 kHz gives one output frame per input frame.
    for (std::int16_t s : out.int16Samples()) EXPECT_NEAR(s, 8192, 1);
}

TEST(AudioConverter, WritesIntoACallersBufferAndKeepsWhatDoesNotFit) {
    PcmFormat format{SampleFormat::int16, 48000, 1, true};
    AudioConverter converter(format);
    PcmBuffer small(PcmFormat::capture(), 100);
    // 4800 frames at 48 kHz make about 1600 at 16 kHz, so the 100-frame buffer fills and the
    // converter has to keep the rest.
    std::size_t first = converter.convert(sineIn(format, 4800, 440, 0.3), small);
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(small.frameLength(), 100u);
    // The rest comes out with the next buffer.
    PcmBuffer big(PcmFormat::capture(), converter.maxOutputFrames(4800));
    std::size_t second = converter.convert(sineIn(format, 4800, 440, 0.3, 4800), big);
    // Both inputs together are 9600 frames, a third of which is 3200: nothing may be lost or
    // repeated between the two buffers and the flush.
    EXPECT_NEAR(double(first + second + converter.flush().frameLength()), 3200, 1);
}

TEST(AudioConverter, RefusesBuffersOfAnotherFormatAndFollowsAReconfiguration) {
    AudioConverter converter(PcmFormat{SampleFormat::float32, 48000, 2, true});
    PcmFormat other{SampleFormat::int16, 44100, 1, true};
    EXPECT_THROW(converter.convert(sineIn(other, 441, 500, 0.5)), std::invalid_argument);

    converter.reconfigure(other);
    EXPECT_EQ(converter.inputFormat(), other);
    PcmBuffer out = converter.convert(sineIn(other, 44100, 500, 0.5));
    out = converter.flush();  // the tail only
    EXPECT_GT(out.frameLength(), 0u);

    EXPECT_THROW(converter.reconfigure(PcmFormat{SampleFormat::int16, 0, 1, true}),
                 AudioConverterError);
    // A refused reconfiguration leaves the previous format in force.
    EXPECT_EQ(converter.inputFormat(), other);
}

TEST(AudioConverter, ResetForgetsTheStreamSoFar) {
    PcmFormat format{SampleFormat::float32, 48000, 2, true};
    AudioConverter fresh(format);
    AudioConverter reused(format);
    // A loud tone of another frequency goes first, so anything left of it in the resampler would
    // change the samples compared below.
    reused.convert(sineIn(format, 1000, 3000, 0.9));
    reused.reset();
    PcmBuffer input = sineIn(format, 4096, 1000, 0.5);
    EXPECT_EQ(reused.convert(input), fresh.convert(input));
}

TEST(AudioConverter, FlushLeavesItFreshForTheNextStream) {
    // Sound in one of three channels only, where averaging differs from the library's own
    // down-mix: the mixing matrix must outlive the flush too.
    PcmFormat format{SampleFormat::float32, 44100, 3, false};
    AudioConverter fresh(format);
    AudioConverter flushed(format);
    flushed.convert(sineIn(format, 3000, 3000, 0.9));
    EXPECT_GT(flushed.flush().frameLength(), 0u);
    PcmBuffer input = sineIn(format, 4096, 1000, 0.6);
    // Planar channels are contiguous, so one memset silences each of the first two; the tone stays
    // in the third.
    for (int c = 0; c < 2; ++c) std::memset(input.channelData(c), 0, 4096 * sizeof(float));
    PcmBuffer out = flushed.convert(input);
    EXPECT_EQ(out, fresh.convert(input));
    // A third of the one channel's sine, away from the resampler's start.
    std::span<const std::int16_t> middle = out.int16Samples().subspan(300, 1000);
    // Averaging three channels turns the 0.6 peak into 0.2, an RMS of about 4634 with a tolerance
    // of about 131.
    EXPECT_NEAR(rms(middle), 0.2 * 32767 / std::sqrt(2.0), 0.02 * 32767 * 0.2);
    EXPECT_EQ(flushed.flush(), fresh.flush());
}

TEST(AudioConverter, RatesOutsideRealAudioAreRefused) {
    // The accepted range is 1000 to 768000 Hz, both ends included. The format, the converter and
    // the buffer each have to refuse a rate outside it.
    for (int rate : {-16000, 0, 999, 768'001, 1'768'649'536}) {
        SCOPED_TRACE(rate);
        PcmFormat format{SampleFormat::int16, rate, 1, true};
        EXPECT_FALSE(format.isValid());
        EXPECT_THROW(AudioConverter{format}, AudioConverterError);
        EXPECT_THROW(PcmBuffer(format, 16), std::invalid_argument);
    }
    for (int rate : {1'000, 768'000}) {
        SCOPED_TRACE(rate);
        PcmFormat format{SampleFormat::int16, rate, 1, true};
        AudioConverter converter(format);
        converter.convert(sineIn(format, 1'000, 100, 0.5));
        EXPECT_NO_THROW(converter.flush());
    }
}

TEST(PcmBuffer, HoldsFramesUpToItsCapacityInEitherLayout) {
    PcmBuffer buffer(PcmFormat{SampleFormat::int16, 16000, 2, true}, 3);
    const std::int16_t frames[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(buffer.appendInterleaved(frames, 2), 2u);
    // Counts are in frames, so the third stereo frame starts at frames + 4. Only one place is left
    // of the capacity of 3, and the return value says how many frames were taken.
    EXPECT_EQ(buffer.appendInterleaved(frames + 4, 2), 1u);
    EXPECT_THAT(buffer.int16Samples(), ::testing::ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_THROW(buffer.setFrameLength(4), std::length_error);
    EXPECT_THROW(buffer.float32Samples(), std::logic_error);

    PcmBuffer planar(PcmFormat{SampleFormat::float32, 16000, 2, false}, 10);
    // Planes are spaced by capacity, not by length: 10 frames of 4 bytes are 40, though the buffer
    // holds no frames yet.
    EXPECT_EQ(planar.channelData(1) - planar.channelData(0), 40);
    EXPECT_THROW(planar.appendInterleaved(frames, 1), std::logic_error);
    EXPECT_THROW(PcmBuffer(PcmFormat{SampleFormat::int16, 16000, 0, true}, 1),
                 std::invalid_argument);
}

}  // namespace
}  // namespace dovra
