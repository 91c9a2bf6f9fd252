/*
 * Encodes generated signals to AAC, decodes them again and compares the outcome with the source.
 * The codec is lossy, so expectFollows checks length, container duration and loudness envelope
 * instead of single samples, while ffprobe gives an independent reading of codec, rate and
 * channels. Other tests pin down typed errors: the writer's for bad paths and late writes, the
 * decoder's for input that is not media, has no sound or points to other files. Sample counts are
 * at 16 kHz mono unless a test names another rate.
 */
#include "audio/AACEncoder.hpp"
#include "audio/RecorderError.hpp"
#include "platform/AacFileWriter.hpp"
#include "platform/AudioDecoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "foundation/PrivateTempDir.hpp"
#include "platform/PcmBuffer.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::ScratchFolder;

// One AAC frame: the most the encoder's padding may add or the end may lose.
constexpr double kFrameSamples = 1024;

// Speech-like bursts with quiet between them: an envelope worth following.
std::vector<std::int16_t> burstsAndPauses() {
    // 0.8 + 0.4 + 1.1 + 0.3 + 0.5 = 3.1 s, or 49,600 samples. The jumps between loud speech, hiss
    // of at most 20 units and a tone of peak 3000 give the envelope enough variance to correlate.
    std::vector<std::int16_t> samples;
    test::append(samples, test::speechLike(0.8, 1));
    test::append(samples, test::hiss(0.4, 20));
    test::append(samples, test::speechLike(1.1, 2));
    test::append(samples, test::hiss(0.3, 20));
    test::append(samples, test::tone(0.5, 440, 3000));
    return samples;
}

void expectFollows(const std::vector<std::int16_t>& source, const DecodedAudio& decoded) {
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), static_cast<double>(source.size()),
                kFrameSamples);
    // Guards the dereference below. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_TRUE(decoded.containerDuration.has_value());
    EXPECT_NEAR(*decoded.containerDuration, static_cast<double>(source.size()) / 16000,
                kFrameSamples / 16000);
    // The default window is 800 samples, or 50 ms, so 3.1 s gives 62 values to compare.
    // Correlation ignores overall gain, so a change of level alone would not be noticed here.
    double r = test::correlation(test::envelope(source), test::envelope(decoded.samples));
    EXPECT_GT(r, 0.97);
}

// nw=1 drops the section wrappers, leaving bare key=value lines that the tests compare as one
// string, order included.
std::string probe(const std::filesystem::path& file) {
    return test::runTool(
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=codec_name,sample_rate,channels -of default=nw=1 " +
        test::quoted(file));
}

class AacRoundTrip : public ::testing::Test {
protected:
    // Declared first because temp is created inside it; destruction then runs the other way round.
    ScratchFolder scratch;
    PrivateTempDir temp{scratch / "private"};
};

TEST_F(AacRoundTrip, MemoryEncodingDecodesToTheSameDurationAndEnvelope) {
    std::vector<std::int16_t> source = burstsAndPauses();
    // A minimum of 0 asks for no padding, so the length check sees only what the codec itself adds
    // or loses.
    Bytes m4a = AACEncoder::encode(source, 0);
    std::filesystem::path copy = scratch / "memory.m4a";
    // The stream is a temporary, closed and flushed at the end of this statement, before ffprobe
    // opens the file.
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(m4a.data()), std::streamsize(m4a.size()));

    expectFollows(source, AudioDecoder::decodeBytes(m4a));
    EXPECT_EQ(probe(copy), "codec_name=aac\nsample_rate=16000\nchannels=1\n");
    // 32 kbit/s: 3.1 s of audio takes about 12 kB plus the header.
    EXPECT_LT(m4a.size(), 16000u);
}

TEST_F(AacRoundTrip, FileWriterFedInTapSizedPiecesGivesAPrivateValidFile) {
    std::vector<std::int16_t> source = burstsAndPauses();
    std::filesystem::path file = temp.createFile("dovra-", ".m4a");
    {
        std::unique_ptr<AacFileWriter> writer = AACEncoder::openWriter(file);
        // 49,600 samples make 36 full pieces and a last one of 460. As 1365 is no multiple of the
        // 1024-sample AAC frame, pieces straddle frames and the writer has to carry the remainder
        // from call to call.
        for (std::size_t at = 0; at < source.size(); at += 1365) {
            std::size_t count = std::min<std::size_t>(1365, source.size() - at);
            writer->write(PcmBuffer::fromInt16(std::span(source).subspan(at, count)));
        }
        // Counts the frames handed in, without the encoder's padding, so the match is exact.
        EXPECT_EQ(writer->framesWritten(), static_cast<std::int64_t>(source.size()));
        EXPECT_TRUE(writer->takeBytes().empty());  // a file writer keeps nothing in memory
        // Released unfinished: releasing finishes the file.
    }
    EXPECT_EQ(ScratchFolder::mode(file), 0600u);
    expectFollows(source, AudioDecoder::decodeFile(file));
    EXPECT_EQ(probe(file), "codec_name=aac\nsample_rate=16000\nchannels=1\n");
}

TEST_F(AacRoundTrip, EncodePadsWithSilenceUpToTheMinimum) {
    std::vector<std::int16_t> half = test::tone(0.5, 440, 8000);
    ASSERT_EQ(half.size(), 8000u);
    DecodedAudio decoded = AudioDecoder::decodeBytes(AACEncoder::encode(half, 1));
    // An ASSERT because the spans below reach up to sample 14,500; passing it guarantees at least
    // 14,976.
    ASSERT_NEAR(static_cast<double>(decoded.samples.size()), 16000, kFrameSamples);
    std::span<const std::int16_t> samples(decoded.samples);
    // A sine of peak 8000 has an RMS of about 5657, so 4000 leaves room for coding loss. Samples
    // 1000 to 7000 lie well inside the tone.
    EXPECT_GT(test::rms(samples.subspan(1000, 6000)), 4000);
    // Starts 1500 samples after the tone ends at 8000, more than one frame, so the codec's
    // smearing of the edge stays out of the silence check.
    EXPECT_LT(test::rms(samples.subspan(9500, 5000)), 30);
}

TEST_F(AacRoundTrip, WriteSamplesLeavesAFinishedFile) {
    std::filesystem::path file = temp.createFile("dovra-", ".m4a");
    std::vector<std::int16_t> source = test::speechLike(2.3);
    // There is no writer to release here, so the file must be complete by the time this call
    // returns.
    AACEncoder::writeSamples(source, file);
    expectFollows(source, AudioDecoder::decodeFile(file));
}

TEST_F(AacRoundTrip, WriterRefusesLinksMissingFoldersAndWritesAfterFinish) {
    std::filesystem::path target = scratch / "target";
    ScratchFolder::write(target, "keep");
    std::filesystem::create_symlink(target, scratch / "link.m4a");
    try {
        AacFileWriter::toFile(scratch / "link.m4a");
        FAIL() << "a link was followed";
    } catch (const AacWriterError& error) {
        EXPECT_EQ(error.kind, AacWriterError::Kind::open);
    }
    // The error alone would not show that the target escaped being truncated through the link
    // before the refusal.
    EXPECT_EQ(ScratchFolder::read(target), "keep");

    EXPECT_THROW(AACEncoder::openWriter(scratch / "missing" / "x.m4a"), AacWriterError);

    std::unique_ptr<AacFileWriter> writer = AacFileWriter::toMemory();
    writer->finish();
    try {
        writer->write(test::tone(0.1, 440, 1000));
        FAIL() << "wrote after finish";
    } catch (const AacWriterError& error) {
        EXPECT_EQ(error.kind, AacWriterError::Kind::finished);
    }
    // This writer is already finished, yet the exception expected for a float32 buffer is
    // std::invalid_argument.
    EXPECT_THROW(writer->write(PcmBuffer(PcmFormat{SampleFormat::float32, 16000, 1, true}, 1)),
                 std::invalid_argument);
}

TEST_F(AacRoundTrip, EncoderWithoutABitRateStillWrites) {
    AacWriterSettings settings;
    // Empties the optional, so no bit rate is requested and the choice falls to the encoder.
    settings.bitRate.reset();
    std::unique_ptr<AacFileWriter> writer = AacFileWriter::toMemory(settings);
    std::vector<std::int16_t> source = test::speechLike(1.0);
    writer->write(source);
    // No finish() comes first, so takeBytes itself has to hand over a complete, decodable
    // container.
    expectFollows(source, AudioDecoder::decodeBytes(writer->takeBytes()));
}

TEST_F(AacRoundTrip, DecoderReadsOtherFormatsAndRates) {
    // 44.1 kHz stereo WAV, the same speech in both channels.
    std::vector<std::int16_t> mono = test::speechLike(1.5, 3, 44100);
    std::vector<std::int16_t> stereo;
    for (std::int16_t s : mono) {
        stereo.push_back(s);
        stereo.push_back(s);
    }
    std::filesystem::path wav = scratch / "stereo.wav";
    test::writeWav(wav, stereo, 44100, 2);
    DecodedAudio decoded = AudioDecoder::decodeFile(wav);
    // 1.5 s is 66,150 samples per channel at 44.1 kHz and 24,000 at 16 kHz. WAV adds no codec
    // padding, so one sample of rounding is all that is allowed.
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 24000, 1);
    ASSERT_TRUE(decoded.containerDuration.has_value());
    EXPECT_NEAR(*decoded.containerDuration, 1.5, 0.001);
    // Averaging two equal channels keeps the level; adding them would double it, far outside the 3
    // percent margin.
    EXPECT_NEAR(test::rms(decoded.samples), test::rms(mono), 0.03 * test::rms(mono));

    // Ogg Vorbis made by sox, read block by block.
    std::filesystem::path ogg = scratch / "speech.ogg";
    test::runTool("sox " + test::quoted(wav) + " " + test::quoted(ogg));
    std::unique_ptr<AudioDecoder> decoder = AudioDecoder::openFile(ogg);
    std::vector<std::int16_t> samples;
    int blocks = 0;
    while (decoder->readNext(samples)) ++blocks;
    // Several blocks show that the input is handed out in pieces. The total checked next holds
    // only if readNext appends to samples rather than replacing them.
    EXPECT_GT(blocks, 5);
    EXPECT_NEAR(static_cast<double>(samples.size()), 24000, kFrameSamples);
    // Reading past the end must keep answering false rather than throw or start over.
    EXPECT_FALSE(decoder->readNext(samples));
}

struct BadInput {
    const char* name;
    std::string content;  // written to a file; "<missing>" for no file
    AudioDecoderError::Kind kind;
};

// Without this overload gtest would print the struct as raw bytes in failure messages.
void PrintTo(const BadInput& value, std::ostream* out) { *out << value.name; }

class DecoderRefusals : public ::testing::TestWithParam<BadInput> {};

TEST_P(DecoderRefusals, AreTyped) {
    ScratchFolder scratch;
    const BadInput& input = GetParam();
    std::filesystem::path file = scratch / "input.bin";
    if (input.content != "<missing>") ScratchFolder::write(file, input.content);
    try {
        AudioDecoder::decodeFile(file);
        FAIL() << "decoded " << input.name;
    } catch (const AudioDecoderError& error) {
        EXPECT_EQ(error.kind, input.kind) << error.what();
    }
    // The same content must fail with the same kind from memory as from a file. A missing file has
    // no bytes to pass, so that case stops above.
    if (input.content != "<missing>") {
        try {
            AudioDecoder::decodeBytes(bytesOf(input.content));
            FAIL() << "decoded " << input.name << " from memory";
        } catch (const AudioDecoderError& error) {
            EXPECT_EQ(error.kind, input.kind) << error.what();
        }
    }
}

std::string garbage() {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "these words are no audio at all, line " + std::to_string(i) + "\n";
    return text;
}

// The explicit length 16 keeps the zero bytes of truncatedHeader; built as a C string it would end
// after five characters. The names become part of the test names, so they must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecoderRefusals,
    ::testing::Values(BadInput{"empty", "", AudioDecoderError::Kind::notMedia},
                      BadInput{"text", garbage(), AudioDecoderError::Kind::notMedia},
                      BadInput{"missing", "<missing>", AudioDecoderError::Kind::notMedia},
                      BadInput{"truncatedHeader", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16),
                               AudioDecoderError::Kind::notMedia}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDecoder, RefusesVideoWithoutSoundAndPlaylistsThatNameOtherFiles) {
    ScratchFolder scratch;
    std::filesystem::path video = scratch / "video.mp4";
    // The test pattern has no audio stream, which makes this valid media with nothing to decode:
    // noAudio is expected, not notMedia.
    test::runTool(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x32:rate=5 -t 0.4 -c:v mpeg4 " +
        test::quoted(video));
    try {
        AudioDecoder::decodeFile(video);
        FAIL() << "decoded a video without sound";
    } catch (const AudioDecoderError& error) {
        EXPECT_EQ(error.kind, AudioDecoderError::Kind::noAudio);
    }

    // A playlist that points at a real audio file beside it: only the given input is read.
    std::vector<std::int16_t> speech = test::speechLike(1.0);
    // The target is real and decodable, so a decoder that followed the playlist would return
    // samples and fail the test.
    test::writeWav(scratch / "speech.wav", speech);
    std::filesystem::path playlist = scratch / "list.m3u8";
    ScratchFolder::write(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
                                       (scratch / "speech.wav").string() + "\n#EXT-X-ENDLIST\n");
    // Accepts a refusal or an empty result, which is turned into the same exception type; only
    // decoded samples make it fail.
    EXPECT_THROW(
        {
            DecodedAudio decoded = AudioDecoder::decodeFile(playlist);
            if (decoded.samples.empty())
                throw AudioDecoderError(AudioDecoderError::Kind::readFailed, "empty");
        },
        AudioDecoderError);
}

}  // namespace
}  // namespace dovra
