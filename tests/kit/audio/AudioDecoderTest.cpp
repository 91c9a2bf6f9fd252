// What the decoder refuses before any work is sized by what a file claims.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Bytes.hpp"
#include "platform/AudioDecoder.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"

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

}  // namespace
}  // namespace dovra
