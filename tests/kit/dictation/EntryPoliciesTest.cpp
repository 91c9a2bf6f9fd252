/*
 * Checks two decisions that depend only on their arguments: which route dictation input takes, and
 * whether navigation is split or compact. The routing rows set several facts at once, so that they
 * fix the order of the rules and not just their results. The order they show is secure field,
 * forbidding host, active keyboard, hardware keyboard, and last the hidden keyboard.
 */
#include "dictation/AdaptiveLayoutPolicy.hpp"
#include "dictation/EntryPlanner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dovra {
namespace {

struct RouteCase {
    // Becomes part of the test's name through the generator below, so it must be unique and made
    // of letters and digits.
    const char* name;
    InputEntryFacts facts;
    InputEntryRoute route;
};

class EntryPlannerRoute : public ::testing::TestWithParam<RouteCase> {};

// In the first row the field is secure and the host also forbids keyboards, and the result is
// secureField. In the third a hardware keyboard is present too, but the active keyboard wins.
TEST_P(EntryPlannerRoute, FirstRuleThatAppliesDecides) {
    EXPECT_EQ(EntryPlanner::route(GetParam().facts), GetParam().route);
}

// Facts in field order: keyboard active, secure field, hardware keyboard, host allows, session.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntryPlannerRoute,
    ::testing::Values(RouteCase{"SecureFieldBeforeTheHost",
                                {true, true, true, false, true},
                                InputEntryRoute::inAppRecord(InAppReason::secureField)},
                      RouteCase{"HostForbidsKeyboards",
                                {true, false, false, false, true},
                                InputEntryRoute::inAppRecord(InAppReason::unsupportedHost)},
                      RouteCase{"ActiveKeyboardWithSession",
                                {true, false, true, true, true},
                                InputEntryRoute::keyboardStart()},
                      RouteCase{"ActiveKeyboardWithoutSession",
                                {true, false, true, true, false},
                                InputEntryRoute::keyboardNeedsSession()},
                      RouteCase{"HardwareKeyboard",
                                {false, false, true, true, true},
                                InputEntryRoute::inAppRecord(InAppReason::hardwareKeyboard)},
                      RouteCase{"KeyboardHidden",
                                {false, false, false, true, false},
                                InputEntryRoute::inAppRecord(InAppReason::keyboardHidden)}),
    [](const auto& info) { return std::string(info.param.name); });

// Each reason must survive the trip to its raw name and back. Matching is exact, so another case
// or an underscore gives nullopt instead of a near match.
TEST(InAppReasonRaw, ExactlyTheFourNames) {
    for (InAppReason reason : {InAppReason::secureField, InAppReason::unsupportedHost,
                               InAppReason::hardwareKeyboard, InAppReason::keyboardHidden}) {
        EXPECT_EQ(inAppReasonFromRaw(rawValue(reason)), reason);
    }
    EXPECT_EQ(rawValue(InAppReason::secureField), "secureField");
    EXPECT_EQ(inAppReasonFromRaw("SecureField"), std::nullopt);
    EXPECT_EQ(inAppReasonFromRaw("secure_field"), std::nullopt);
}

// The limit is inclusive: 700 splits and 699.5 does not, while a false second argument gives
// compact even at 700. NaN compares false with any number, so it ends up compact, whereas infinity
// counts as wide.
TEST(AdaptiveLayoutPolicyStyle, SplitFromSevenHundredWhenAllowed) {
    EXPECT_EQ(AdaptiveLayoutPolicy::style(700.0, true), NavigationStyle::split);
    EXPECT_EQ(AdaptiveLayoutPolicy::style(1e6, true), NavigationStyle::split);
    EXPECT_EQ(AdaptiveLayoutPolicy::style(699.5, true), NavigationStyle::compact);
    EXPECT_EQ(AdaptiveLayoutPolicy::style(700.0, false), NavigationStyle::compact);
    EXPECT_EQ(AdaptiveLayoutPolicy::style(std::nan(""), true), NavigationStyle::compact);
    EXPECT_EQ(AdaptiveLayoutPolicy::style(std::numeric_limits<double>::infinity(), true),
              NavigationStyle::split);
}

}  // namespace
}  // namespace dovra
