// What the decoder refuses before any work is sized by what a file claims.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "audio/AudioSplitter.hpp"
#include "foundation/Bytes.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/FfmpegSupport.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

TEST(AudioDecoder, HeaderRatesOutsideRealAudioAreUnsupportedBeforeAnyResampler) {
    struct Case {
        std::uint32_t rate;
        bool decodes;
    };
    const Case cases[] = {
        {999, false},
        {1'000, true},
        {768'000, true},
        {768'001, false},
        // What a fuzzing pass found: a 76-byte file whose decoding took 30 s and 3.6 GB, all of
        // it setting up the resampler (twice).
        {1'768'649'536, false},
    };
    const std::vector<std::int16_t> samples = {0, 3000, 5000, 3000, 0, -3000, -5000, -3000,
                                               0, 3000, 5000, 3000, 0, -3000, -5000, -3000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string wav = test::wavBytes(samples, c.rate);
        ASSERT_EQ(wav.size(), 76u);
        if (c.decodes) {
            EXPECT_NO_THROW(AudioDecoder::decodeBytes(bytesOf(wav)));
            continue;
        }
        try {
            AudioDecoder::decodeBytes(bytesOf(wav));
            ADD_FAILURE() << "decoded";
        } catch (const AudioDecoderError& error) {
            EXPECT_EQ(error.kind, AudioDecoderError::Kind::noDecoder);
            EXPECT_NE(std::string(error.what())
                          .find("unsupported sample rate " + std::to_string(c.rate) + " Hz"),
                      std::string::npos)
                << error.what();
        }
    }
}

std::string littleEndian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// A chunk's header declaring `size`, then `payload` (which may be shorter than declared).
std::string chunk(const char* id, std::uint32_t size, const std::string& payload) {
    return id + littleEndian(size, 4) + payload;
}

// RIFF WAVE of 16 kHz mono 16-bit PCM, then `chunks`.
std::string riffWave(const std::string& chunks) {
    const std::string format = littleEndian(1, 2) + littleEndian(1, 2) + littleEndian(16000, 4) +
                               littleEndian(32000, 4) + littleEndian(2, 2) + littleEndian(16, 2);
    const std::string body = "WAVE" + chunk("fmt ", 16, format) + chunks;
    return chunk("RIFF", static_cast<std::uint32_t>(body.size()), body);
}

long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(AudioDecoder, HugeDeclaredSizesAreUnsupportedWithoutTheirMemory) {
    // What a fuzzing pass found: 57 bytes, no data chunk, one INFO tag declaring 1.7 GB. FFmpeg
    // allocated and zeroed the declared size (9 s) before finding the file too short.
    const std::string wav =
        riffWave(chunk("LIST", 0xFFFFFFF0u, "INFO" + chunk("INAM", 0x66666666u, "x")));
    ASSERT_EQ(wav.size(), 57u);
    test::ScratchFolder scratch;
    const std::filesystem::path file = scratch.path() / "tag.wav";
    test::ScratchFolder::write(file, wav);

    // An import opens the file, a downloaded part the bytes, the splitter the file again.
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"file", [&] { AudioDecoder::openFile(file); }},
        {"bytes", [&] { AudioDecoder::decodeBytes(bytesOf(wav)); }},
        // The bound is the libraries' own setting, made again when they are opened again.
        {"bytes, the codecs closed before",
         [&] {
             ASSERT_TRUE(ffmpeg::closeUnheld());
             AudioDecoder::decodeBytes(bytesOf(wav));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = peakResidentKilobytes();
        try {
            c.open();
            ADD_FAILURE() << "opened";
        } catch (const AudioDecoderError& error) {
            EXPECT_NE(error.kind, AudioDecoderError::Kind::readFailed) << error.what();
        }
        EXPECT_LT(peakResidentKilobytes() - before, 256 * 1024) << "the declared size was taken";
    }
    try {
        AudioSplitter::readPCM(file, 10, {});
        ADD_FAILURE() << "read";
    } catch (const AudioSplitter::SplitError& error) {
        EXPECT_EQ(error.kind, AudioSplitter::SplitError::Kind::unsupported);
    }

    // A tag that fits the file is read as ever.
    const std::string named = riffWave(chunk("LIST", 14, "INFO" + chunk("INAM", 2, "ab")) +
                                       chunk("data", 4, littleEndian(0x0bb80bb8u, 4)));
    EXPECT_EQ(AudioDecoder::decodeBytes(bytesOf(named)).samples.size(), 2u);
}

}  // namespace
}  // namespace dovra
