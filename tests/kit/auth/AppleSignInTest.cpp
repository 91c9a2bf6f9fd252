// The nonce and identity-token checks of a sign-in with an Apple identity token.

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "auth/AppleNonce.hpp"
#include "auth/AppleSignIn.hpp"
#include "auth/AuthError.hpp"
#include "foundation/Localization.hpp"

namespace dovra::test {
namespace {

bool isLowerHex(const std::string& text) {
    // An empty text passes too, so callers have to check the length separately.
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AppleNonce, LengthIsAtLeastOneAndEveryCharacterFromTheAlphabet) {
    EXPECT_EQ(AppleNonce::alphabet().size(), 65u);
    // Lengths below one are raised to one, so 0 and -5 both still give a single character.
    EXPECT_EQ(AppleNonce::random(0).raw.size(), 1u);
    EXPECT_EQ(AppleNonce::random(-5).raw.size(), 1u);
    EXPECT_EQ(AppleNonce::random(200).raw.size(), 200u);

    std::set<char> seen;
    // With a uniform draw the chance that a given character stays unseen is (64/65)^6400, about
    // 1e-43, so the count below does not make the test flaky.
    for (int i = 0; i < 200; ++i) {
        const AppleNonce nonce = AppleNonce::random();
        ASSERT_EQ(nonce.raw.size(), 32u);
        for (char c : nonce.raw) {
            ASSERT_NE(AppleNonce::alphabet().find(c), std::string_view::npos) << nonce.raw;
            seen.insert(c);
        }
        EXPECT_EQ(nonce.sha256.size(), 64u);
        EXPECT_TRUE(isLowerHex(nonce.sha256));
        // Building a nonce from the raw text alone gives an equal one, so the digest depends on
        // nothing but that text.
        EXPECT_EQ(nonce, AppleNonce(nonce.raw));
    }
    // 6400 draws reach every one of the 65 characters (a biased or narrow draw would not).
    EXPECT_EQ(seen.size(), 65u);
}

TEST(AppleNonce, DigestIsTheSha256OfTheRawText) {
    EXPECT_EQ(AppleNonce("abc").sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(AppleNonce("").sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

std::optional<Bytes> bytes(const std::string& text) { return bytesOf(text); }

TEST(AppleSignIn, IdentityTokenIsTrimmedAndMustHaveThreeParts) {
    EXPECT_EQ(AppleSignIn::identityToken(bytes("  a.b.c\n")), "a.b.c");
    // The no-break space and the line separator are trimmed as well, so the trim is not limited to
    // ASCII blanks.
    EXPECT_EQ(AppleSignIn::identityToken(bytes("\u00a0\u2028h.p.s\t\r\n")), "h.p.s");
    // Leading and doubled dots make empty pieces, which are dropped.
    EXPECT_EQ(AppleSignIn::identityToken(bytes(".h..p.s.")), ".h..p.s.");

    const AuthError unusable = AuthError::withKey("apple_failed", "auth.apple_failed");
    // Two or four non-empty pieces are refused: "a..c" counts as two, because its empty middle is
    // dropped. The last entry does have three pieces and fails just because 0xff is not valid
    // UTF-8.
    const std::optional<Bytes> refused[] = {
        std::nullopt,
        bytes(""),
        bytes("a..c"),
        bytes("a.b.c.d"),
        bytes("a.b"),
        bytes("   "),
        Bytes{'a', '.', 0xff, '.', 'c'},
    };
    for (const auto& input : refused) {
        try {
            AppleSignIn::identityToken(input);
            ADD_FAILURE() << "accepted " << (input ? stringOf(*input) : "no bytes");
        } catch (const AuthError& error) {
            EXPECT_EQ(error, unusable);
        }
    }
    EXPECT_NE(unusable.message, "auth.apple_failed") << "the key has a text";
}

TEST(AppleSignIn, IdpBodyNamesTokenProviderAndRawNonceInOrder) {
    EXPECT_EQ(AppleSignIn::idpBody("headerPayloadSig", "rawNonce"),
              "id_token=headerPayloadSig&providerId=apple.com&nonce=rawNonce");
    // The dot stays as it is, while the other punctuation is percent-encoded and a space becomes
    // %20, not a plus. Unescaped, the & in the nonce would end the field early and the + in the
    // token would be read as a space by a form decoder.
    EXPECT_EQ(AppleSignIn::idpBody("a.b+c/=", "n n&"),
              "id_token=a.b%2Bc%2F%3D&providerId=apple.com&nonce=n%20n%26");
}

}  // namespace
}  // namespace dovra::test
