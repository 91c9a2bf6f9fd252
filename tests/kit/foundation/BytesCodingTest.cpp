/*
 * Checks the byte coders against fixed answers and by turning their results back. Base64 goes both
 * ways in its padded and URL forms, hex likewise, and SHA-256 digests are compared as text and as
 * raw bytes decoded from that text. The decoders answer with an optional, so refused input shows
 * as nullopt and an empty result stays a value of its own.
 */
#include "foundation/Base64.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovra {
namespace {

TEST(Base64Test, KnownVectorsRoundTrip) {
    struct Case {
        std::string plain, standard, url;
    };
    // The last two rows reach the places where the alphabets differ: FB FF splits into the six-bit
    // groups 62, 63 and 60, giving `+/8` here and `-_8` in the URL form.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {"\xfb\xef\xbe", "++++", "----"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64Encode(c.plain), c.standard);
        EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.standard);
        EXPECT_EQ(base64Decode(c.standard), bytesOf(c.plain));
        EXPECT_EQ(base64UrlEncode(c.plain), c.url);
        EXPECT_EQ(base64UrlDecode(c.url), bytesOf(c.plain));
    }
}

TEST(Base64Test, EveryByteRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Sizes 254, 255 and 256 leave 2, 0 and 1 bytes after the last group of three, so each padding
    // length is met: one `=`, none, two.
    for (std::size_t size : {size_t{254}, size_t{255}, size_t{256}}) {
        Bytes part(all.begin(), all.begin() + static_cast<long>(size));
        EXPECT_EQ(base64Decode(base64Encode(part)), part);
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(part)), part);
    }
}

TEST(Base64Test, StandardDecodeRefusesBadInput) {
    const char* bad[] = {"Zg",    "Zg=",   "Z===", "====", "=Zm9",     "Zg==Zg==", "Zm9v\n",
                         "Zm 9v", " Zm9v", "Zm8*", "-_8=", "Zm9v====", "Zm9=v"};
    for (const char* text : bad) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

TEST(Base64Test, UrlDecodeAcceptsPaddingButRefusesTheRest) {
    EXPECT_EQ(base64UrlDecode("Zg=="), bytesOf("f"));
    EXPECT_EQ(base64UrlDecode("-_8="), bytesOf("\xfb\xff"));
    // A lone `A` carries six bits, too few for a byte. Padding may be left out whole but not given
    // in part.
    const char* bad[] = {"A", "Zg=", "Zg===", "+/8", "Zm 9v", "Z=g"};
    for (const char* text : bad) EXPECT_EQ(base64UrlDecode(text), std::nullopt) << text;
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
    Bytes bytes{0x00, 0xff, 0x10, 0xab, 0x7f};
    EXPECT_EQ(hexEncode(bytes), "00ff10ab7f");
    EXPECT_EQ(hexEncode(std::string_view("AZ")), "415a");
    EXPECT_EQ(hexDecode("00FF10aB7f"), bytes);
    EXPECT_EQ(hexDecode(""), Bytes{});
    EXPECT_EQ(hexDecode("abc"), std::nullopt);
    EXPECT_EQ(hexDecode("zz"), std::nullopt);
}

TEST(Sha256Test, KnownVectors) {
    struct Case {
        std::string input, digest;
    };
    // The 56-byte input leaves no room in its 64-byte block for the end mark and the 8-byte
    // length, so hashing runs into a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.digest);
        EXPECT_EQ(sha256Hex(bytesOf(c.input)), c.digest);
        EXPECT_EQ(sha256(c.input), hexDecode(c.digest));
    }
}

TEST(RandomBytesTest, GivesTheSizeAskedAndDiffers) {
    EXPECT_TRUE(randomBytes(0).empty());
    Bytes a = randomBytes(32);
    Bytes b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dovra
