/*
 * Checks how an HTTP answer is turned into either a JSON object or a thrown APIError. A table
 * pairs status, body and headers with the expected outcome, and one loop runs them all through
 * APIError::check. A failure takes its code and state from the body where they are usable, and a
 * 429 also gets a delay, from the header first and the body second. The remaining tests cover
 * equality of errors and what their description gives away.
 */
#include "platform/APIError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <variant>

namespace dovra {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct CheckCase {
    const char* name;
    std::int64_t status;
    std::string body;
    HTTPHeaders headers;
    // The alternative held here picks the check: a Json must be returned, an APIError must be
    // thrown.
    std::variant<Json, APIError> expected;
};

// The argument is pasted in as raw JSON, so a case can pass true, null or 1e300; text needs its
// own quotes, as in "\"12\"".
std::string body429(const std::string& retryAfterSeconds) {
    return R"({"error":"rate_limited","retryAfterSeconds":)" + retryAfterSeconds + "}";
}

// The delay is compared even when the answer gives none, in which case it is 0.
APIError limited(std::int64_t retryAfter) {
    return APIError(429, "rate_limited", std::nullopt, retryAfter);
}

// Statuses from 200 to 299 succeed, and a body that is empty or not an object then counts as an
// empty object. Other statuses throw, with "request_failed" standing in when the body cannot be
// read or its error is empty or not a string. An empty state is kept as such, while one of another
// type counts as absent.
TEST(APIErrorCheckTest, JudgesAnswersAsTheTableSays) {
    // The header must be one optional sign and ASCII digits that fit in 64 bits, with no spaces;
    // anything else, and also zero, hands over to the body. So "30" beats the body's 5, but "30 "
    // yields 5. The body is more lenient: fractions are cut toward zero (-2.9 gives -2), true
    // counts as 1, numbers out of range stop at the limits, and text or null leave 0.
    const CheckCase cases[] = {
        {"204 empty", 204, "", {}, Json::object()},
        {"200 array", 200, "[1,2]", {}, Json::object()},
        {"200 bare string", 200, "\"ok\"", {}, Json::object()},
        {"200 object", 200, R"({"a":{"b":[1,null]}})", {}, Json{{"a", {{"b", {1, nullptr}}}}}},
        {"299 is success", 299, R"({"x":1})", {}, Json{{"x", 1}}},
        {"500 not JSON", 500, "<html>oops</html>", {}, APIError(500, "request_failed")},
        {"302 with error object",
         302,
         R"({"error":"moved_away"})",
         {},
         APIError(302, "moved_away")},
        {"100 is a failure", 100, "", {}, APIError(100, "request_failed")},
        {"300 is a failure", 300, "{}", {}, APIError(300, "request_failed")},
        {"header wins over body", 429, body429("5"), {{"retry-after", "30"}}, limited(30)},
        {"header 0 falls back", 429, body429("5"), {{"retry-after", "0"}}, limited(5)},
        {"header -0 falls back", 429, body429("5"), {{"retry-after", "-0"}}, limited(5)},
        {"trailing space falls back", 429, body429("5"), {{"retry-after", "30 "}}, limited(5)},
        {"leading space falls back", 429, body429("5"), {{"retry-after", " 30"}}, limited(5)},
        {"HTTP date falls back",
         429,
         body429("5"),
         {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         limited(5)},
        {"fraction falls back", 429, body429("5"), {{"retry-after", "1.5"}}, limited(5)},
        {"two signs fall back", 429, body429("5"), {{"retry-after", "+-7"}}, limited(5)},
        {"sign alone falls back", 429, body429("5"), {{"retry-after", "-"}}, limited(5)},
        {"empty header falls back", 429, body429("5"), {{"retry-after", ""}}, limited(5)},
        {"non-ASCII digit falls back",
         429,
         body429("5"),
         {{"retry-after", "\xD9\xA3"}},
         limited(5)},
        {"beyond int64 falls back",
         429,
         body429("5"),
         {{"retry-after", "9223372036854775808"}},
         limited(5)},
        {"negative header used", 429, body429("5"), {{"retry-after", "-5"}}, limited(-5)},
        {"plus sign accepted", 429, body429("5"), {{"retry-after", "+7"}}, limited(7)},
        {"int64 max",
         429,
         "{\"error\":\"rate_limited\"}",
         {{"retry-after", "9223372036854775807"}},
         limited(kMax)},
        {"int64 min",
         429,
         "{\"error\":\"rate_limited\"}",
         {{"retry-after", "-9223372036854775808"}},
         limited(kMin)},
        {"fraction dropped", 429, body429("2.9"), {}, limited(2)},
        {"negative fraction toward zero", 429, body429("-2.9"), {}, limited(-2)},
        {"digit string ignored", 429, body429("\"12\""), {}, limited(0)},
        {"true counts 1", 429, body429("true"), {}, limited(1)},
        {"false counts 0", 429, body429("false"), {}, limited(0)},
        {"null ignored", 429, body429("null"), {}, limited(0)},
        {"huge double saturates", 429, body429("1e300"), {}, limited(kMax)},
        {"huge negative saturates", 429, body429("-1e300"), {}, limited(kMin)},
        {"huge unsigned saturates", 429, body429("18446744073709551615"), {}, limited(kMax)},
        {"empty error", 400, R"({"error":""})", {}, APIError(400, "request_failed")},
        {"numeric error", 400, R"({"error":42})", {}, APIError(400, "request_failed")},
        {"empty state kept", 409, R"({"error":"busy","state":""})", {}, APIError(409, "busy", "")},
        {"numeric state absent", 409, R"({"error":"busy","state":7})", {}, APIError(409, "busy")},
        {"string state",
         409,
         R"({"error":"busy","state":"queued"})",
         {},
         APIError(409, "busy", "queued")},
        {"ill-formed UTF-8 body unread",
         403,
         "{\"error\":\"nope\",\"m\":\"\xFF\"}",
         {},
         APIError(403, "request_failed")},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure, which would otherwise point at the same few lines for
        // the whole table.
        SCOPED_TRACE(c.name);
        const Bytes body = bytesOf(c.body);
        if (const auto* object = std::get_if<Json>(&c.expected)) {
            // An APIError thrown here is not caught in the loop, so it fails the test and the
            // cases after it do not run.
            EXPECT_EQ(APIError::check(c.status, body, c.headers), *object);
            continue;
        }
        try {
            APIError::check(c.status, body, c.headers);
            // Reached when check returns although an error was expected; the loop still goes on to
            // the next case.
            ADD_FAILURE() << "no error thrown";
        } catch (const APIError& error) {
            // Cannot throw, because the other alternative was dealt with above.
            const auto& expected = std::get<APIError>(c.expected);
            // The fields are compared one by one, so a failure shows which of them differs.
            EXPECT_EQ(error.status, expected.status);
            EXPECT_EQ(error.code, expected.code);
            EXPECT_EQ(error.state, expected.state);
            EXPECT_EQ(error.retryAfter, expected.retryAfter);
        }
    }
}

TEST(APIErrorTest, ComparesAllFourFields) {
    EXPECT_EQ(APIError::loginRequired(), APIError(401, "login_required", std::nullopt, 0));
    EXPECT_NE(APIError::loginRequired(), APIError(401, "login_required", std::nullopt, 1));
    // An absent state and an empty one are different errors, which matches the table, where an
    // empty state is kept.
    EXPECT_NE(APIError::loginRequired(), APIError(401, "login_required", "", 0));
    // Both have status 401, so the code alone tells them apart.
    EXPECT_NE(APIError::loginRequired(), APIError::accountChanged());
    EXPECT_EQ(APIError::accountChanged(), APIError(401, "account_changed"));
    // Local errors carry status 0, which no HTTP answer has, so they cannot equal an error of the
    // same code from a server.
    EXPECT_EQ(APIError::local("network"), APIError(0, "network"));
    EXPECT_NE(APIError::local("network"), APIError(500, "network"));
}

TEST(APIErrorTest, DescriptionNamesOnlyStatusAndCode) {
    // Sets all four fields, so that leaving the state out of the text is a real omission and not
    // just an empty value.
    const APIError error(403, "forbidden", "user-secret-state", 9);
    const std::string text = error.what();
    EXPECT_THAT(text, testing::HasSubstr("403"));
    EXPECT_THAT(text, testing::HasSubstr("forbidden"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("user-secret-state")));
}

}  // namespace
}  // namespace dovra
