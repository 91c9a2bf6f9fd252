// When an id token counts as stale, and the readings of token payloads and lifetimes.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/TokenPolicy.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

// One row of the staleness table. secondsLeft is counted from the fixed now and is negative for a
// token already expired.
struct StaleCase {
    const char* name;
    std::string token;
    double secondsLeft;
    bool force;
    bool stale;
};

TEST(TokenPolicy, TokenIsStaleFromTwoMinutesBeforeItsExpiry) {
    const Date now{1000.0};
    // The limit belongs to the stale side: 120 s left is stale, 120.5 s is not, so the time left
    // is not rounded down first. An empty token and a forced refresh are stale even with an hour
    // left.
    const StaleCase cases[] = {
        {"121 s left", "t", 121, false, false},
        {"120.5 s left", "t", 120.5, false, false},
        {"exactly 120 s left", "t", 120, false, true},
        {"119 s left", "t", 119, false, true},
        {"expired", "t", -5, false, true},
        {"empty token", "", 3600, false, true},
        {"forced", "t", 3600, true, true},
    };
    for (const auto& c : cases) {
        // The expiry is built from now, so 120 s left means an expiry of 1120 against a now of
        // 1000.
        EXPECT_EQ(TokenPolicy::needsRefresh(c.token, Date{now.secondsSince2001 + c.secondsLeft},
                                            now, c.force),
                  c.stale)
            << c.name;
    }
}

TEST(TokenPolicy, ClaimsComeFromTheUrlSafePayload) {
    // Characters that differ between the two Base64 alphabets, and a length needing padding.
    const json claims{{"sub", "u?>~"}, {"email", "ä@x.io"}, {"email_verified", true}};
    EXPECT_EQ(TokenPolicy::claims(testToken(claims)), claims);
    // The signature is never read; two pieces are enough, empty pieces are skipped.
    const std::string payload = base64UrlEncode(claims.dump());
    EXPECT_EQ(TokenPolicy::claims("h." + payload), claims);
    // The text is "..h..payload."; once the empty pieces are dropped, the payload is again the
    // second one.
    EXPECT_EQ(TokenPolicy::claims(".." + std::string("h..") + payload + "."), claims);
}

TEST(TokenPolicy, UnreadablePayloadsGiveNoClaims) {
    // "[1,2]" is valid JSON but not an object, and is treated like text that cannot be parsed. The
    // answer is an empty object and never an exception, so callers can look up claims without a
    // check first.
    const std::string cases[] = {
        "",
        "onlyonepiece",
        "h." + base64UrlEncode(std::string("[1,2]")) + ".s",
        "h." + base64UrlEncode(std::string("not json")) + ".s",
        "h.!!!!.s",
        "h.a.s",  // one Base64 character cannot be decoded
    };
    for (const auto& token : cases) {
        EXPECT_EQ(TokenPolicy::claims(token), json::object()) << token;
    }
}

TEST(TokenPolicy, LifetimesReadFromNumbersAndDecimalStrings) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Fractions are cut toward zero, so -2.9 gives -2 and not -3. Strings are held to a stricter
    // form: one optional sign and then digits to the end, without spaces, exponent or fraction.
    // Both 64-bit limits are still read, and one past the maximum gives nothing rather than
    // wrapping around.
    const std::pair<json, std::optional<std::int64_t>> cases[] = {
        {3600, 3600},
        {-7, -7},
        {2.9, 2},
        {-2.9, -2},
        {"3600", 3600},
        {"+7", 7},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 60", std::nullopt},
        {"60 ", std::nullopt},
        {"1e3", std::nullopt},
        {"3.5", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::array({1}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(TokenPolicy::seconds(&value), expected) << value.dump();
    }
    // A null pointer, a value that is not there at all, is handled apart from the JSON null in the
    // table.
    EXPECT_EQ(TokenPolicy::seconds(nullptr), std::nullopt);
}

}  // namespace
}  // namespace dovra::test
