/*
 * Checks the text form of UUIDs and the conversions of a date held as a double of seconds since
 * the start of 2001. The UUID tests cover fresh ids in both cases and which spellings the parser
 * takes. The date tests convert to and from milliseconds since 1970 and the system clock,
 * including rounding before 1970 and values beyond the range of the target type.
 */
#include "foundation/Date.hpp"
#include "foundation/Uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace dovra {
namespace {

TEST(UuidTest, NewIdsAreVersion4InTheirCaseAndDistinct) {
    // Besides the case, the pattern fixes two digits: the third group starts with the version, 4,
    // and the fourth with the variant, one of 8, 9, a or b.
    const std::string lower(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string upper(
        "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string l = newUuidLowercase();
        std::string u = newUuidUppercase();
        EXPECT_THAT(l, testing::MatchesRegex(lower));
        EXPECT_THAT(u, testing::MatchesRegex(upper));
        // Only the lowercase ids are collected. A repeated one would leave the set smaller than
        // 200.
        seen.insert(l);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, ParsesOnlyTheHyphenatedForm) {
    const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    struct Case {
        std::string text;
        bool valid;
    };
    // The refused rows are each a small step from the valid form: a digit too few or too many,
    // hyphens absent or shifted, an underscore, a non-hex letter, and surrounding braces.
    const Case cases[] = {
        {canonical, true},
        {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
        {"6ba7B810-9dad-11D1-80b4-00c04fd430C8", true},
        {"", false},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c80", false},
        {"6ba7b8109dad11d180b400c04fd430c8", false},
        {"6ba7b81-09dad-11d1-80b4-00c04fd430c8", false},
        {"6ba7b810-9dad-11d1-80b4_00c04fd430c8", false},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
        {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUuid(c.text), c.valid) << c.text;
        if (c.valid) {
            // The case of the input is not kept, so all three valid spellings come out the same.
            // Parsing is dereferenced only for rows expected to be valid.
            EXPECT_EQ(Uuid::parse(c.text)->lowercased(), canonical);
        }
    }
    EXPECT_EQ(Uuid::parse(canonical)->uppercased(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    // Bytes are stored in the order of the text: the first two digits, 6b, are byte 0.
    EXPECT_EQ(Uuid::parse(canonical)->bytes[0], 0x6b);
}

TEST(DateTest, MillisecondsSince1970AreFloored) {
    // The int64 maximum has no exact double, so the cast rounds up to 2^63. Converting a value
    // that large back to int64 without a range check would be undefined.
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    struct Case {
        double secondsSince2001;
        std::int64_t milliseconds;
    };
    // 2001 starts 978307200 s after 1970, so 1.5 gives 978307201.5 s or 978307201500 ms. Results
    // outside int64 stop at its nearest end, and NaN gives 0.
    const Case cases[] = {
        {0, 978307200000},
        {1.5, 978307201500},
        {726842096.789, 1705149296789},
        {-978307200, 0},
        {-978307201.5, -1500},
        {-978307200.25, -250},
        {-978307200.0005, -1},  // floored, not cut toward zero
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {kMax, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Date{c.secondsSince2001}.millisecondsSince1970(), c.milliseconds)
            << c.secondsSince2001;
    }
}

TEST(DateTest, ConvertsFromMillisecondsAndSystemTime) {
    using namespace std::chrono;
    EXPECT_EQ(Date::fromMillisecondsSince1970(978307200000), Date{0});
    EXPECT_EQ(Date::fromMillisecondsSince1970(978307201500), Date{1.5});
    EXPECT_EQ(Date::fromMillisecondsSince1970(0).secondsSince2001, -Date::kReferenceSince1970);

    system_clock::time_point reference = sys_days{2001y / January / 1};
    EXPECT_EQ(Date::fromSystem(reference), Date{0});
    EXPECT_EQ(Date{0}.toSystem(), reference);

    // The quarter second has an exact binary form, so the round trip can be compared with == and
    // no tolerance.
    system_clock::time_point later = sys_days{2024y / March / 5} + 13h + 7min + 9s + 250ms;
    Date date = Date::fromSystem(later);
    EXPECT_EQ(date.secondsSince2001, 731336829.25);
    EXPECT_EQ(date.toSystem(), later);
    EXPECT_EQ(date.millisecondsSince1970(),
              duration_cast<milliseconds>(later.time_since_epoch()).count());

    system_clock::time_point fine = later + 123456ns;
    // Near 7.3e8 seconds neighbouring doubles lie about 119 ns apart, so single nanoseconds can't
    // survive. The result has to be within a microsecond.
    EXPECT_LT(abs(Date::fromSystem(fine).toSystem() - fine), 1us);

    // Lies before 1970, where the system clock counts negative, and still has to come back
    // unchanged.
    system_clock::time_point early = sys_days{1969y / December / 31} + 500ms;
    EXPECT_EQ(Date::fromSystem(early).toSystem(), early);
}

// These dates lie about 2000 years either side of 2001. A 64-bit count of nanoseconds reaches only
// some 292 years from 1970, so the conversion must stop at the clock's ends and not wrap.
TEST(DateTest, FarDatesSaturateInSystemTime) {
    EXPECT_EQ(Date{63113904000.0}.toSystem(), std::chrono::system_clock::time_point::max());
    EXPECT_EQ(Date{-63114076800.0}.toSystem(), std::chrono::system_clock::time_point::min());
}

TEST(DateTest, OrdersBySeconds) {
    EXPECT_LT(Date{1}, Date{2});
    EXPECT_GT(Date{-1}, Date{-2});
    EXPECT_EQ(Date{3.25}, Date{3.25});
    EXPECT_NE(Date{3.25}, Date{3.5});
}

}  // namespace
}  // namespace dovra
