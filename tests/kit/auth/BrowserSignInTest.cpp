// Reading the sign-in page's callback POST, comparing states, and the page URL.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/BrowserSignIn.hpp"
#include "service/FormEncoding.hpp"

namespace dovra {
namespace {

using namespace BrowserSignIn;

// Feeds raw HTTP text to the parser of the sign-in callback and compares the outcome: a token, a
// request to ignore, one that needs more bytes, or a failed sign-in. The parser gets the expected
// state with every call, and that state decides whether a POST belongs to this sign-in at all.
// Further tests cover the state comparison itself and the building of the redirect and page URLs.
constexpr const char* kState = "state-123";

// Content-Length is taken from the body, so cases built here are complete. Cases about a wrong or
// missing length spell out the request by hand.
std::string post(const std::string& body, const std::string& target = "/callback",
                 const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A header block of exactly `size` bytes with no blank line yet.
std::string unfinishedHeader(std::size_t size) {
    // The fixed start is 28 bytes long and the rest is filled with "a". A size below 28 would cut
    // into the request line instead.
    std::string text = "POST /callback HTTP/1.1\r\nX: ";
    text.resize(size, 'a');
    return text;
}

struct RequestCase {
    const char* name;
    std::string received;
    Request expected;
};

class ParseRequest : public ::testing::TestWithParam<RequestCase> {};

// Compares the whole result, so a Token case checks the token's text as well as the kind of
// outcome.
TEST_P(ParseRequest, ReadsTheCallback) {
    EXPECT_EQ(parseRequest(GetParam().received, kState), GetParam().expected);
}

// 35 bytes long, which is the number the handwritten Content-Length headers below rely on.
// Changing this text means changing them too.
const std::string kGood = "state=state-123&refresh_token=tok-1";

// A wrong, empty or missing state is ignored, while the right state without a usable token fails
// the sign-in: "+%0A" decodes to blanks only, and the broken escape in "ab%zz" reads as empty.
// Repeated headers and fields take the last value. The limit is 65536 bytes: an unfinished header
// of that size still waits for more, one byte more is ignored, and so is a declared length of
// 65537.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequest,
    ::testing::Values(
        RequestCase{"token", post(kGood), Token{"tok-1"}},
        RequestCase{"queryIgnored", post(kGood, "/callback?cache=1"), Token{"tok-1"}},
        RequestCase{"otherPath", post(kGood, "/other"), Ignore{}},
        RequestCase{"callbackPrefixOnly", post(kGood, "/callbackx"), Ignore{}},
        RequestCase{"get", "GET /callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Ignore{}},
        RequestCase{"options", "OPTIONS /callback HTTP/1.1\r\n\r\n", Ignore{}},
        RequestCase{"singlePiece", "POST\r\n\r\n", Ignore{}},
        RequestCase{"noBlankLineYet", "POST /callback HTTP/1.1\r\nContent-Length: 5\r\n",
                    Incomplete{}},
        RequestCase{"bodyShort",
                    "POST /callback HTTP/1.1\r\nContent-Length: 40\r\n\r\nstate=", Incomplete{}},
        RequestCase{"noLength", "POST /callback HTTP/1.1\r\n\r\n" + kGood, Ignore{}},
        RequestCase{"lengthTooLarge",
                    "POST /callback HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + kGood, Ignore{}},
        RequestCase{"lengthNegative",
                    "POST /callback HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + kGood, Ignore{}},
        RequestCase{"lengthEmpty", "POST /callback HTTP/1.1\r\nContent-Length:  \r\n\r\n" + kGood,
                    Ignore{}},
        RequestCase{"lengthNotANumber",
                    "POST /callback HTTP/1.1\r\nContent-Length: 3x\r\n\r\n" + kGood, Ignore{}},
        RequestCase{"lengthWithPlus",
                    "POST /callback HTTP/1.1\r\nContent-Length: +35\r\n\r\n" + kGood,
                    Token{"tok-1"}},
        RequestCase{"lengthNameAnyCaseAndSpaces",
                    "POST /callback HTTP/1.1\r\n  CoNtEnT-LeNgTh  :   35\r\n\r\n" + kGood,
                    Token{"tok-1"}},
        RequestCase{
            "laterLengthWins",
            "POST /callback HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 35\r\n\r\n" + kGood,
            Token{"tok-1"}},
        RequestCase{"bytesBeyondLengthUnread", post(kGood) + "&refresh_token=other",
                    Token{"tok-1"}},
        RequestCase{"wrongState", post("state=state-124&refresh_token=tok-1"), Ignore{}},
        RequestCase{"stateWithMore", post("state=state-123x&refresh_token=tok-1"), Ignore{}},
        RequestCase{"emptyState", post("state=&refresh_token=tok-1"), Ignore{}},
        RequestCase{"noState", post("refresh_token=tok-1"), Ignore{}},
        RequestCase{"noFields", post("&&"), Ignore{}},
        RequestCase{"noToken", post("state=state-123"), Failed{}},
        RequestCase{"blankToken", post("state=state-123&refresh_token=+%0A"), Failed{}},
        RequestCase{"tokenDecoded", post("state=state-123&refresh_token=a+b%2Fc%3D"),
                    Token{"a b/c="}},
        RequestCase{"malformedEscapeIsEmpty", post("state=state-123&refresh_token=ab%zz"),
                    Failed{}},
        RequestCase{"laterFieldWins", post("refresh_token=x&state=state-123&refresh_token=y"),
                    Token{"y"}},
        RequestCase{"stateEncoded", post("state=state%2D123&refresh_token=t"), Token{"t"}},
        RequestCase{"headerWithoutBlankLineOverLimit", unfinishedHeader(65537), Ignore{}},
        RequestCase{"headerWithoutBlankLineAtLimit", unfinishedHeader(65536), Incomplete{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatesMatch, NeedsTheSameNonEmptyBytes) {
    struct Case {
        std::string received, expected;
        bool match;
    };
    // Two empty states do not match, so a lost state can never pass as equal. The four-byte
    // "abc\0" must differ from "abc", which a comparison that stops at the first zero byte would
    // miss.
    const std::vector<Case> cases{{"abc", "abc", true},  {"", "", false},
                                  {"abd", "abc", false}, {"abc", "ab", false},
                                  {"ab", "abc", false},  {std::string("abc\0", 4), "abc", false},
                                  {"ébc", "ébc", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(statesMatch(c.received, c.expected), c.match)
            << c.received << " / " << c.expected;
    }
}

TEST(BrowserSignInURL, CarriesProviderRedirectAndStateInOrder) {
    EXPECT_EQ(redirectURL(4711), "http://127.0.0.1:4711/callback");
    // The page's own query (old=1) is replaced, not extended, and the fragment #top stays at the
    // end. The redirect is escaped as a whole, so its colons and slashes cannot be read as part of
    // the outer URL.
    EXPECT_EQ(
        url(Provider::apple, 4711, "s t", "https://example.com/auth/desktop?old=1#top"),
        "https://example.com/auth/desktop?provider=apple&redirect=http%3A%2F%2F127.0.0.1%3A4711"
        "%2Fcallback&state=s%20t#top");
    EXPECT_EQ(url(Provider::google, 80, "x", "http://127.0.0.1:9/auth/desktop"),
              "http://127.0.0.1:9/auth/"
              "desktop?provider=google&redirect=http%3A%2F%2F127.0.0.1%3A80%2Fcallback&state=x");
    EXPECT_EQ(signInPage("http://127.0.0.1:9"), "http://127.0.0.1:9/auth/desktop");
    // Text that is not a URL gives no page instead of a broken address.
    EXPECT_EQ(signInPage("not a url"), std::nullopt);
    EXPECT_EQ(providerFromString("apple"), Provider::apple);
    // Provider names are matched with their exact case.
    EXPECT_EQ(providerFromString("Apple"), std::nullopt);
}

}  // namespace
}  // namespace dovra
