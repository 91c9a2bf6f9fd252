/*
 * Checks how a failed voice request, given as a status, a code and an optional state, becomes a
 * VoiceFailure with a next action and a message, and whether such a failure counts as final. Both
 * questions are put to tables of cases, each asked once with the separate values and once with an
 * APIError built from them, so the two overloads cannot drift apart. The message is looked up by
 * key in the kit's table. The last test ties each NextAction to its raw string in both directions.
 */
#include "dictation/NextAction.hpp"
#include "dictation/VoiceFailure.hpp"
#include "foundation/Localization.hpp"
#include "platform/APIError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dovra {
namespace {

// The name becomes the end of the test's name, so GoogleTest needs it to be unique and free of
// spaces and punctuation.
struct FromCase {
    const char* name;
    std::int64_t status;
    std::string code;
    std::optional<std::string> state;
    NextAction next;
    std::string key;
};

class VoiceFailureFrom : public ::testing::TestWithParam<FromCase> {};

TEST_P(VoiceFailureFrom, PicksTheFirstMatchingRow) {
    const FromCase& row = GetParam();
    const VoiceFailure failure = VoiceFailure::from(row.status, row.code, row.state);
    EXPECT_EQ(failure.next, row.next);
    EXPECT_EQ(failure.message, l10n::text(row.key, l10n::kKitTable));
    // A lookup without a text returns the key, so the comparison above would also pass for a key
    // that the table lacks. This line catches that.
    EXPECT_NE(failure.message, row.key) << "the kit's table should hold a text for " << row.key;
    EXPECT_EQ(failure.code, row.code);
    EXPECT_EQ(VoiceFailure::from(APIError(row.status, row.code, row.state)), failure);
}

// Several rows would fit more than one rule and so pin the order. The state "uncertain" gives
// restart even with 401, which otherwise means login; "no_speech" gives newRecording even with
// 403; "usage_limit" gives quota even with 503. Among the 4xx rows with the plain code
// "request_failed", 408 may be retried but 418 asks for a new recording. A 302 is treated like a
// 500.
INSTANTIATE_TEST_SUITE_P(
    Rows, VoiceFailureFrom,
    ::testing::Values(
        FromCase{"UncertainWhateverTheStatus", 503, "voice_request_pending", "uncertain",
                 NextAction::restart, "failure.uncertain"},
        FromCase{"UncertainWithLoginStatus", 401, "voice_request_pending", "uncertain",
                 NextAction::restart, "failure.uncertain"},
        FromCase{"Pending", 409, "voice_request_pending", "processing", NextAction::wait,
                 "failure.pending"},
        FromCase{"Expired", 410, "voice_request_expired", std::nullopt, NextAction::restart,
                 "failure.expired"},
        FromCase{"NoSpeechBeforeTheStatus", 403, "no_speech", std::nullopt,
                 NextAction::newRecording, "failure.no_speech"},
        FromCase{"NoClearContent", 422, "no_clear_content", std::nullopt, NextAction::newRecording,
                 "failure.no_speech"},
        FromCase{"Dictionary", 400, "dictionary_too_large", std::nullopt, NextAction::dictionary,
                 "failure.dictionary"},
        FromCase{"TooLong", 413, "audio_too_large", std::nullopt, NextAction::newRecording,
                 "failure.too_long"},
        FromCase{"Login", 401, "login_required", std::nullopt, NextAction::login, "failure.login"},
        FromCase{"PaymentAnyCode", 402, "whatever", std::nullopt, NextAction::quota,
                 "failure.quota"},
        FromCase{"UsageLimitOnAServerStatus", 503, "usage_limit", std::nullopt, NextAction::quota,
                 "failure.quota"},
        FromCase{"Busy", 429, "rate_limited", std::nullopt, NextAction::retry, "failure.busy"},
        FromCase{"TimeOut", 408, "request_failed", std::nullopt, NextAction::retry, "failure.busy"},
        FromCase{"Teapot", 418, "request_failed", std::nullopt, NextAction::newRecording,
                 "failure.rejected"},
        FromCase{"Network", 0, "network", std::nullopt, NextAction::retry, "failure.network"},
        FromCase{"Redirect", 302, "request_failed", std::nullopt, NextAction::retry,
                 "failure.server"},
        FromCase{"Server", 500, "request_failed", std::nullopt, NextAction::retry,
                 "failure.server"}),
    [](const auto& info) { return std::string(info.param.name); });

// The check for missing texts in VoiceFailureFrom depends on this fallback.
TEST(VoiceFailureMessage, AKeyWithoutTextShowsTheKeyItself) {
    EXPECT_EQ(l10n::text("failure.not_in_the_table", l10n::kKitTable), "failure.not_in_the_table");
}

struct FinalCase {
    const char* name;
    std::int64_t status;
    std::string code;
    bool final;
};

class VoiceFailureIsFinal : public ::testing::TestWithParam<FinalCase> {};

TEST_P(VoiceFailureIsFinal, DecidesByStatusThenCode) {
    const FinalCase& row = GetParam();
    EXPECT_EQ(VoiceFailure::isFinal(row.status, row.code), row.final);
    EXPECT_EQ(VoiceFailure::isFinal(APIError(row.status, row.code)), row.final);
}

// Neither value decides alone. Status 500 is final with "translation_unavailable" but not with
// "request_failed", and "no_speech" is final with 422 but not with 0 or 403.
INSTANTIATE_TEST_SUITE_P(
    Rows, VoiceFailureIsFinal,
    ::testing::Values(FinalCase{"ServerWithoutReason", 500, "request_failed", false},
                      FinalCase{"ServerWithAReason", 500, "translation_unavailable", true},
                      FinalCase{"NotFound", 404, "request_not_found", true},
                      FinalCase{"UsageLimit", 429, "usage_limit", false},
                      FinalCase{"NetworkAnyCode", 0, "no_speech", false},
                      FinalCase{"Login", 403, "no_speech", false},
                      FinalCase{"Payment", 402, "request_failed", false},
                      FinalCase{"Pending", 409, "voice_request_pending", false},
                      FinalCase{"AccountDisabled", 400, "account_disabled", false},
                      FinalCase{"Rejected", 422, "no_speech", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextActionRawValues, RoundTripExactlyTheSevenValues) {
    const std::pair<NextAction, const char*> rows[] = {
        {NextAction::retry, "retry"},     {NextAction::login, "login"},
        {NextAction::quota, "quota"},     {NextAction::dictionary, "dictionary"},
        {NextAction::wait, "wait"},       {NextAction::newRecording, "new_recording"},
        {NextAction::restart, "restart"},
    };
    // Each pair is checked both ways, so a value whose string changes on one side fails here.
    // isNotNewRecording must be true for the other six values.
    for (const auto& [action, raw] : rows) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(rawValue(action), raw);
        EXPECT_EQ(nextActionFromRaw(raw), action);
        EXPECT_EQ(isNotNewRecording(action), action != NextAction::newRecording);
    }
    // The lookup is exact: another case, the C++ spelling, a trailing space or an empty string
    // gives nullopt and no nearest match.
    for (const char* other : {"newRecording", "New_Recording", "RETRY", "Wait", "", "retry "}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(nextActionFromRaw(other), std::nullopt);
    }
}

}  // namespace
}  // namespace dovra
