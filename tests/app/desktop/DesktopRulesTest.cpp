// The desktop layer's pure rules: offsets between the bus's code points and UTF-16 units, the
// target check, terminal windows and the error-to-message mapping.

#include "desktop/FocusedElement.hpp"
#include "desktop/GuardedDelivery.hpp"
#include "desktop/TargetCheck.hpp"
#include "foundation/CancellationError.hpp"
#include "personalization/PersonalizationError.hpp"
#include "platform/APIError.hpp"
#include "stores/AppStyleError.hpp"
#include "stores/CustomTextError.hpp"
#include "ui/UserMessage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace dovra {
namespace {

// The adjacent bytes spell UTF-8: one byte for a, two for é, four for the emoji and one for z,
// eight in all. The emoji is the one character that takes two UTF-16 units, so the two counts
// agree up to offset 2 and differ by one after it.
const std::string kMixed =
    "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, 😀, z: 4 code points, 5 UTF-16 units

TEST(DesktopOffsetsTest, CodePointsAndUtf16UnitsConvertBothWays) {
    struct Case {
        std::int64_t codePoints;
        std::int64_t units;
    };
    // Every pair lies on a character boundary, which is why it converts both ways. The last one is
    // past the end: 6 is two beyond the 4 code points, and 7 is two beyond the 5 units, so the
    // excess carries over one for one instead of being clamped.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{4, 5}, Case{6, 7}}) {
        EXPECT_EQ(utf16OffsetOfCodePoint(kMixed, c.codePoints), c.units) << c.codePoints;
        EXPECT_EQ(codePointOffsetOfUtf16(kMixed, c.units), c.codePoints) << c.units;
    }
    // A unit offset inside the surrogate pair falls back to the emoji's start.
    EXPECT_EQ(codePointOffsetOfUtf16(kMixed, 3), 2);
}

// Each variant changes one field of the plain element, so a differing verdict can be traced to
// that field.
TEST(DesktopTargetCheckTest, DecidesInTheOrderOfItsTests) {
    FocusedElement plain;
    plain.processID = 10;
    plain.isTextEntry = true;
    FocusedElement secure = plain;
    secure.isSecure = true;
    FocusedElement notText = plain;
    notText.isTextEntry = false;
    FocusedElement otherProcess = plain;
    otherProcess.processID = 11;
    FocusedElement unknownRole = plain;
    // An empty optional means the role is unknown, which is distinct from false.
    unknownRole.isTextEntry.reset();

    // One secure element is enough for the secure verdict, even with no second element to compare
    // it with.
    EXPECT_EQ(checkTarget(secure, std::nullopt), TargetCheck::secure);
    EXPECT_EQ(checkTarget(plain, std::nullopt), TargetCheck::sameTarget);
    EXPECT_EQ(checkTarget(plain, secure), TargetCheck::secure);
    EXPECT_EQ(checkTarget(plain, notText), TargetCheck::notTextField);
    // A missing element on either side does not block delivery by itself; the other one must give
    // a reason.
    EXPECT_EQ(checkTarget(std::nullopt, plain), TargetCheck::sameTarget);
    EXPECT_EQ(checkTarget(plain, otherProcess), TargetCheck::otherField);
    // Only an explicit false gives notTextField; an unknown role passes.
    EXPECT_EQ(checkTarget(plain, unknownRole), TargetCheck::sameTarget);
    EXPECT_EQ(checkTarget(plain, plain), TargetCheck::sameTarget);
}

// The names are matched as given here, capitals included, and an empty class must not count as a
// terminal.
TEST(DesktopTerminalTest, KnownTerminalClassesPasteWithShift) {
    EXPECT_TRUE(isTerminalWindowClass("Sakura"));
    EXPECT_TRUE(isTerminalWindowClass("Gnome-terminal"));
    EXPECT_TRUE(isTerminalWindowClass("konsole"));
    EXPECT_FALSE(isTerminalWindowClass("firefox"));
    EXPECT_FALSE(isTerminalWindowClass(""));
}

TEST(UserMessageTest, MapsEveryKindOfErrorToItsKey) {
    struct Case {
        // An exception_ptr lets one table hold unrelated types, even a thrown int and a null
        // pointer.
        std::exception_ptr error;
        std::string key;
    };
    // Status and code both matter. With request_failed, status 0 gives the network message and 500
    // the generic one, while a specific code such as recorder decides even at status 0. Codes are
    // case-sensitive: Rate_Limited at status 400 falls to generic.
    const std::vector<Case> cases{
        {std::make_exception_ptr(APIError(500, "request_failed")), "err.generic"},
        {std::make_exception_ptr(APIError(0, "request_failed")), "err.network"},
        {std::make_exception_ptr(APIError(429, "rate_limited")), "err.busy"},
        {std::make_exception_ptr(APIError(401, "account_changed")), "err.account_changed"},
        {std::make_exception_ptr(APIError(403, "forbidden")), "err.login"},
        {std::make_exception_ptr(APIError(402, "usage_limit")), "err.quota"},
        {std::make_exception_ptr(APIError(0, "no_clear_content")), "err.no_speech"},
        {std::make_exception_ptr(APIError(503, "profile_unavailable")), "err.unavailable"},
        {std::make_exception_ptr(APIError(400, "unsupported_audio")), "err.unsupported_audio"},
        {std::make_exception_ptr(APIError(400, "Rate_Limited")), "err.generic"},
        {std::make_exception_ptr(APIError(0, "recorder")), "err.recorder"},
        {std::make_exception_ptr(APIError(0, "sync_busy")), "err.busy"},
        {std::make_exception_ptr(APIError(0, "network")), "err.network"},
        {std::make_exception_ptr(CustomTextError(CustomTextError::Kind::duplicateTrigger)),
         "err.custom.duplicateTrigger"},
        {std::make_exception_ptr(AppStyleError(AppStyleError::Kind::limitReached)),
         "err.appstyle.limitReached"},
        {std::make_exception_ptr(PersonalizationError(PersonalizationError::Kind::tooShort)),
         "err.personal.tooShort"},
        {std::make_exception_ptr(PersonalizationError(PersonalizationError::Kind::consentRequired)),
         "err.personal.consentRequired"},
        {std::make_exception_ptr(PersonalizationError(PersonalizationError::Kind::accountChanged)),
         "err.personal.accountChanged"},
        {std::make_exception_ptr(CancellationError()), "err.cancelled"},
        {std::make_exception_ptr(
             std::filesystem::filesystem_error("x", std::make_error_code(std::errc::io_error))),
         "err.generic"},
        {std::make_exception_ptr(42), "err.generic"},
        {nullptr, "err.generic"},
    };
    for (const Case& c : cases) EXPECT_EQ(userMessageKey(c.error), c.key);
    // Every key has an English text.
    for (const Case& c : cases) {
        // The null row is left out here, but its key, err.generic, is still covered by other rows.
        if (c.error) {
            // A lookup that handed back the key itself would make both sides equal and fail here.
            EXPECT_NE(userMessage(c.error), userMessageKey(c.error));
        }
    }
}

}  // namespace
}  // namespace dovra
