#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dovra::standin {

class StandinServer;
class StandinState;

// The service's usage paths, with the stand-in's API base at its root; each needs a bearer
// token (see acceptBearer), and an account's records are those of its tokens (accountOfBearer:
// "uid:<user id>" for a token the identity routes issued, else "token:<token>"):
//   POST /v1/activity/time   {"deviceId": text, "activeMs", "manualMs": whole numbers within
//                            0...10^12} (else 400 "invalid_request"): keeps the latest totals
//                            of that device and answers {"account": {"activeMs", "manualMs"}
//                            summed over the account's devices, "device": this one's}
//   GET  /v1/usage/history?view=day|week|month|year&offset=<minutes west of UTC, -840...840>
//                            &anchor=yyyy-MM-dd (else 400 "invalid_request"): the period of the
//                            anchor in that offset, counted from the usage events: {"view",
//                            "start", "end" (the day after the period), "buckets": [{"label",
//                            "chars", "uses"}] (hours "0"..."23", days yyyy-MM-dd, months
//                            yyyy-MM), "total", "previous" (the period before): {"chars",
//                            "uses"}, "byFeature": [{"feature", ...}], "byPlatform":
//                            [{"platform", ...}], "insights": {"peakHour", "peakWeekday" (0 is
//                            Monday; both null without use), "activeDays", "streakDays" (the
//                            longest run of active days in the period), "averagePerActiveDay"},
//                            "since" (the account's first use in seconds since 1970; 0 without
//                            use)}
// The periods are worked out with the standard library's calendar, independently of the
// client's own period arithmetic.
//
// State documents:
//   "activityTime"  {"<account>": {"<device id>": {"activeMs", "manualMs"}}}, kept by the route
//   "usageEvents"   [{"account", "timeMs" (ms since 1970), "feature", "platform", "chars",
//                   "id"?}]: the voice and polish paths add their finished requests (platform
//                   "mac", once per request id); tests may seed events of their own
// Faults are the control interface's scripted answers.
void addUsageRoutes(StandinServer& server);

// Unicode scalars of an answer's "text"; 0 without a text.
std::int64_t answerChars(const nlohmann::json& answer);

// Counts one finished request of `token`'s account now, unless `requestID` was counted before.
void noteUsage(StandinState& state, const std::string& token, const std::string& requestID,
               const std::string& feature, std::int64_t chars);

}  // namespace dovra::standin
