/*
 * Pins the edge cases of the small helpers beneath the service calls: lenient JSON object reading,
 * form and percent encoding, header lookup and URL checking. Most tests are tables whose rows sit
 * on both sides of a rule. None of them needs a transport or any shared state, so they can run in
 * any order.
 */
#include "platform/HTTPTypes.hpp"
#include "service/FormEncoding.hpp"
#include "service/JSONObject.hpp"
#include "service/ServiceURL.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

// Bad input yields an empty object rather than an exception, so callers can look up keys without a
// check first. This covers valid JSON of another kind, truncated or trailing text, and invalid
// UTF-8 inside a string.
TEST(ParseJSONObjectTest, AnythingButAStrictObjectIsEmpty) {
    const char* empties[] = {
        "",           "[1,2]",        "\"text\"",         "42",
        "null",       "\xFF\xFE\x00", "{\"a\":\"\xFF\"}", "{} trailing",
        "{\"a\":1,}", "{'a':1}",      "{\"a\":",          "   ",
    };
    for (const char* body : empties) {
        const Json object = parseJSONObject(bytesOf(body));
        EXPECT_TRUE(object.is_object()) << body;
        EXPECT_TRUE(object.empty()) << body;
    }
    // Given as Bytes so that the zero byte stays in the middle of the input; a C string would end
    // there.
    EXPECT_EQ(parseJSONObject(Bytes{0xFF, 0x00, 0x7B}), Json::object());
    // Nested past the reader's limit: as if it were not JSON.
    const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    // The object adds one level around kMaxJsonDepth arrays, which makes the nesting one deeper
    // than that constant.
    EXPECT_EQ(parseJSONObject(bytesOf(R"({"a":)" + deep + "}")), Json::object());
}

TEST(ParseJSONObjectTest, ObjectsKeepEveryKindOfValue) {
    const Json object = parseJSONObject(
        bytesOf(R"( {"s":"é","n":1.5,"i":-3,"b":true,"z":null,"a":[1,{"x":"y"}],"o":{}} )"));
    EXPECT_EQ(
        object,
        Json::parse(R"({"s":"é","n":1.5,"i":-3,"b":true,"z":null,"a":[1,{"x":"y"}],"o":{}})"));
}

// A space becomes %20 and not a plus, and the star is escaped too. Text that is not valid UTF-8 is
// replaced as a whole by an empty string, so the pair ill, ok\xFF leaves "ill=" without the
// readable "ok". Order and duplicate names are kept.
TEST(FormEncodingTest, EncodesAgainstTheUnreservedSet) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string expected;
    };
    const Case cases[] = {
        {{{"name", "value"}, {"q", "a b/c+d="}}, "name=value&q=a%20b%2Fc%2Bd%3D"},
        {{{"keep", "-._~AZaz09"}}, "keep=-._~AZaz09"},
        {{{"star", "*"}}, "star=%2A"},
        {{{"letter", "é日"}}, "letter=%C3%A9%E6%97%A5"},
        {{{"emoji", "😀"}}, "emoji=%F0%9F%98%80"},
        {{{"amp&eq=", "%"}}, "amp%26eq%3D=%25"},
        {{{"ill", "ok\xFF"}, {"bad\xC0", "v"}}, "ill=&=v"},
        {{{"dup", "1"}, {"dup", "2"}}, "dup=1&dup=2"},
        {{{"", ""}}, "="},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringOf(formURLEncoded(c.pairs)), c.expected);
    }
}

TEST(FormEncodingTest, UnreservedSetIsExactlyRfc3986) {
    std::string members;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop. Going up by byte value also fixes the order of the expected string.
    for (int c = 0; c < 256; ++c) {
        if (isUnreservedCharacter(static_cast<unsigned char>(c))) members += static_cast<char>(c);
    }
    EXPECT_EQ(members, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
}

// A plus becomes a space just when the flag is set, while %2B gives a plus. %FF is a well-formed
// escape but decodes to invalid UTF-8, so it is refused like the cut-off ones. Empty text decodes
// to empty text, not to nullopt.
TEST(FormEncodingTest, DecodingRefusesMalformedEscapesAndBrokenText) {
    struct Case {
        std::string text;
        bool plusAsSpace;
        std::optional<std::string> decoded;
    };
    const std::vector<Case> cases = {
        {"a%20b%2Bc", false, "a b+c"},  {"a+b", false, "a+b"},
        {"a+b", true, "a b"},           {"%E3%81%82", false, "\u3042"},
        {"%e3%81%82", false, "\u3042"}, {"50%", false, std::nullopt},
        {"%4", false, std::nullopt},    {"%zz", false, std::nullopt},
        {"%FF", false, std::nullopt},   {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecoded(c.text, c.plusAsSpace), c.decoded) << c.text;
    }
    // What we encode comes back.
    const std::string text = "Zoë + 東京/?&=";
    EXPECT_EQ(percentDecoded(percentEncodeUnreserved(text)), text);
}

TEST(HTTPRequestTest, HeadersMatchWithoutRegardToCase) {
    HTTPRequest request;
    request.headers = {{"Content-Type", "text/plain"}, {"X-Other", "1"}, {"CONTENT-TYPE", "dup"}};
    EXPECT_EQ(request.header("content-type"), "text/plain");
    EXPECT_EQ(request.header("x-other"), "1");
    EXPECT_EQ(request.header("missing"), std::nullopt);

    // Replacing takes the place of the first match with the new spelling of the name and removes
    // later duplicates, so three headers become two. A name not yet present is appended.
    request.setHeader("content-type", "application/json");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"content-type", "application/json"}, {"X-Other", "1"}};
    EXPECT_EQ(request.headers, expected);

    request.setHeader("Authorization", "Bearer t");
    EXPECT_EQ(request.headers.back(),
              (std::pair<std::string, std::string>{"Authorization", "Bearer t"}));
    EXPECT_EQ(request.header("AUTHORIZATION"), "Bearer t");
}

// The scheme matches in either case, and a user part, port and path are accepted. A query or
// fragment is refused, as are an empty host, a port that is not a number, an unclosed bracket and
// an incomplete percent escape.
TEST(ServiceURLTest, RecognisesHttpBases) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"https://api.example.com", true},
        {"http://127.0.0.1:43117", true},
        {"HTTPS://Example.com/", true},
        {"http://[::1]:8080/base/path", true},
        {"https://user@host/a%20b", true},
        {"", false},
        {"example.com", false},
        {"ftp://example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://host:port", false},
        {"https://host/a b", false},
        {"https://host/a?q=1", false},
        {"https://host/#frag", false},
        {"https://host/%zz", false},
        {"https://host/%2", false},
        {"https://ho\"st", false},
        {"https://[::1/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isHTTPURL(c.text), c.valid) << c.text;
    }
}

}  // namespace
}  // namespace dovra
