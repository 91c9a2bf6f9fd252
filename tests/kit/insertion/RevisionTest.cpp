/*
 * Table-driven tests for the rules that decide whether an inserted text may still be revised. The
 * text rules are checked first on their own, for the instruction and for the text to revise. The
 * gate then takes a captured source, the current account and a time, and answers with one
 * decision; its rows repeat just the edges of the length rule. Times are offsets from one shared
 * capture moment, and the sample characters differ in scalars, UTF-16 units and bytes, so a limit
 * counted in the wrong measure fails a row.
 */
#include "insertion/RevisionDecision.hpp"
#include "insertion/RevisionGate.hpp"
#include "insertion/RevisionSource.hpp"
#include "service/RevisionRules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace dovra {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the enum's own
// namespace and outside the unnamed one below. Failures then print the decision's name.
void PrintTo(RevisionDecision decision, std::ostream* out) { *out << toString(decision); }

namespace {

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

const std::string kGrin = "\xF0\x9F\x98\x80";  // 1 scalar, 2 UTF-16 units, 4 bytes
const std::string kA = "\xE3\x81\x82";         // あ: 1 scalar, 1 unit, 3 bytes
// Built from a count because a "\0" literal would end at its first character and give an empty
// string.
const std::string kNul(1, '\0');

struct TextCase {
    const char* name;
    std::string text;
    bool expected;
};

TEST(RevisionRulesTest, InstructionIsTrimmedNonEmptyAtMost1000ScalarsWithoutNul) {
    // The limit counts scalars: 1000 grins pass although they are 2000 UTF-16 units and 4000
    // bytes. It applies after trimming, so 3 + 1000 + 2 characters pass as well. Ideographic space
    // and line separator are trimmed away, while a zero-width space counts as content.
    const TextCase cases[] = {
        {"plain", "make it more formal", true},
        {"empty", "", false},
        {"only spaces", "   ", false},
        {"only whitespace and newlines", " \t\n\r\n", false},
        {"only ideographic space and line separator", "\xE3\x80\x80\xE2\x80\xA8", false},
        {"zero-width space is not whitespace", "\xE2\x80\x8B", true},
        {"1000 scalars", repeated(kA, 1000), true},
        {"1001 scalars", repeated(kA, 1001), false},
        {"1000 scalars of 2 units each", repeated(kGrin, 1000), true},
        {"1001 scalars of 2 units each", repeated(kGrin, 1001), false},
        {"1000 scalars inside spaces", "  \n" + repeated("x", 1000) + " \t", true},
        {"embedded NUL", "shorter" + kNul + "please", false},
        {"only NUL", kNul, false},
    };
    for (const auto& c : cases) {
        // The rows share one EXPECT line, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RevisionRules::isValidInstruction(c.text), c.expected);
    }
}

TEST(RevisionRulesTest, RevisableTextHasTwoTrimmedScalarsAndAtMost6000Units) {
    // The two ends use different measures. The minimum is two scalars after trimming, so one grin
    // fails although it is 2 units. The maximum is 6000 UTF-16 units before trimming: 3000 grins
    // fit exactly, and "ok" with 5999 spaces is 6001 units and fails, though it trims to two
    // letters.
    const TextCase cases[] = {
        {"two letters", "ok", true},
        {"one letter", "a", false},
        {"one letter inside spaces", "  a \n", false},
        {"one emoji of 2 units", kGrin, false},
        {"emoji with skin tone is 2 scalars", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", true},
        {"6000 units", repeated("x", 6000), true},
        {"6001 units", repeated("x", 6001), false},
        {"6000 units as 3000 emoji", repeated(kGrin, 3000), true},
        {"6001 units with emoji", repeated(kGrin, 3000) + "x", false},
        {"6000 three-byte units", repeated(kA, 6000), true},
        {"untrimmed spaces count toward the limit", "ok" + repeated(" ", 5998), true},
        {"one space too many", "ok" + repeated(" ", 5999), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RevisionRules::isRevisable(c.text), c.expected);
    }
}

// Seconds. A double of this size still resolves steps far below a millisecond, so offsets such as
// 179.9 and -0.001 survive the addition.
constexpr double kCaptured = 700'000'000;

// The defaults pass the gate for "acct-1", so a row spells out just what it changes.
RevisionSource source(std::string text = "Thanks for the update.", std::string account = "acct-1") {
    // The braces take the account before the text, the reverse of the parameters. Both are
    // strings, so a swap would still compile.
    return RevisionSource{std::move(account), std::move(text), Date{kCaptured}};
}

// `elapsed` is added to the capture time to make the current time, so a negative value is a clock
// behind the capture. An empty `account` means signed out.
struct GateCase {
    const char* name;
    std::optional<RevisionSource> source;
    std::optional<std::string> account;
    double elapsed;
    RevisionDecision expected;
};

TEST(RevisionGateTest, DecideChecksSourceAccountWindowThenLength) {
    // NaN compares false with every number, so a check for "older than 180" alone would let it
    // through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The window is half open: 0 and 179.9 are inside, 180 and -0.001 outside. Rows with two
    // faults fix the order of the checks, as "a" after 500 s is expired and not a length refusal.
    // The length decision also answers a text that is too short, such as "a" after 10 s.
    const GateCase cases[] = {
        {"valid and recent", source(), "acct-1", 10, RevisionDecision::allowed},
        {"just inserted", source(), "acct-1", 0, RevisionDecision::allowed},
        {"179.9 s ago", source(), "acct-1", 179.9, RevisionDecision::allowed},
        {"exactly 180 s ago", source(), "acct-1", 180, RevisionDecision::expired},
        {"clock set back", source(), "acct-1", -0.001, RevisionDecision::expired},
        {"elapsed not a number", source(), "acct-1", nan, RevisionDecision::expired},
        {"no source", std::nullopt, "acct-1", 10, RevisionDecision::noSource},
        {"no source and no account", std::nullopt, std::nullopt, 10, RevisionDecision::noSource},
        {"signed out", source(), std::nullopt, 10, RevisionDecision::accountChanged},
        {"other account", source(), "acct-2", 10, RevisionDecision::accountChanged},
        {"other account beats expiry", source(), "acct-2", 500, RevisionDecision::accountChanged},
        {"expiry beats a bad text", source("a"), "acct-1", 500, RevisionDecision::expired},
        {"one character", source("a"), "acct-1", 10, RevisionDecision::sourceTooLong},
        {"6000 units", source(repeated(kGrin, 3000)), "acct-1", 10, RevisionDecision::allowed},
        {"6001 units", source(repeated(kGrin, 3000) + "."), "acct-1", 10,
         RevisionDecision::sourceTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RevisionGate::decide(c.source, c.account, Date{kCaptured + c.elapsed}),
                  c.expected);
    }
}

// Asks the source directly, without account or text, and expects the edges that decide() has.
// Infinity and NaN are not recent.
TEST(RevisionGateTest, IsRecentUsesTheSameWindow) {
    const RevisionSource recent = source();
    EXPECT_TRUE(recent.isRecent(Date{kCaptured}));
    EXPECT_TRUE(recent.isRecent(Date{kCaptured + 179.9}));
    EXPECT_FALSE(recent.isRecent(Date{kCaptured + 180}));
    EXPECT_FALSE(recent.isRecent(Date{kCaptured - 1}));
    EXPECT_FALSE(recent.isRecent(Date{std::numeric_limits<double>::quiet_NaN()}));
    EXPECT_FALSE(recent.isRecent(Date{std::numeric_limits<double>::infinity()}));
}

TEST(RevisionGateTest, DecisionNamesFormTheMessageKeys) {
    const std::pair<RevisionDecision, std::string> names[] = {
        {RevisionDecision::allowed, "allowed"},
        {RevisionDecision::noSource, "noSource"},
        {RevisionDecision::expired, "expired"},
        {RevisionDecision::accountChanged, "accountChanged"},
        {RevisionDecision::sourceTooLong, "sourceTooLong"},
    };
    for (const auto& [decision, name] : names) {
        EXPECT_EQ(toString(decision), name);
        EXPECT_EQ(revisionDecisionFromString(name), decision);
    }
    // Only the bare name parses; a full key gives nullopt.
    EXPECT_EQ(revisionDecisionFromString("rev.err.expired"), std::nullopt);
}

// "\xC3\xA9" is one composed scalar and "e\xCC\x81" is a letter with a combining accent: different
// bytes, equal text. A missing accent still differs, and so do another account or a capture time
// one second later.
TEST(RevisionGateTest, SourcesCompareTextsByCanonicalEquivalence) {
    EXPECT_EQ(source("Caf\xC3\xA9 later"), source("Cafe\xCC\x81 later"));
    EXPECT_NE(source("Cafe later"), source("Caf\xC3\xA9 later"));
    EXPECT_NE(source(), source("Thanks for the update.", "acct-2"));
    RevisionSource later = source();
    later.capturedAt = Date{kCaptured + 1};
    EXPECT_NE(source(), later);
}

}  // namespace
}  // namespace dovra
