#pragma once

#include <optional>
#include <string>

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"
#include "service/VoiceOptions.hpp"
#include "stores/DeviceTextAttempt.hpp"

namespace dovra {

// A dictation request that has been sent, or is about to be, kept until its text has been
// delivered or the request is given up.
struct PendingJob {
    // The service keeps a request's result a little less than a day.
    static constexpr double resumableSeconds = 86'100.0;

    std::string requestID;  // "v1.<milliseconds since 1970>.<lower-case UUID>"
    VoiceOptions options;
    bool sent = false;  // the finish upload has been started at least once
    Date createdAt;
    std::optional<bool> autoBlocked;  // automatic recovery must not try it again
    std::optional<std::string> deviceRequestID;
    std::optional<std::string> deviceText;

    bool operator==(const PendingJob&) const = default;

    // The four required keys always, each optional one only with a value.
    Json toJson() const;
    // A missing or null optional key is no value; a missing or mistyped required key (or a
    // mistyped optional one) throws JsonError.
    static PendingJob fromJson(const Json& json);

    // Whether the service can still give the request's result: the id's time is not in the
    // future and less than 86,100 s before `now`.
    bool canResume(Date now) const;
    // As canResume, unless automatic recovery was blocked for the job.
    bool canAutoResume(Date now) const;
    // The on-device text with its request id, when both are there and not empty.
    std::optional<DeviceTextAttempt> deviceAttempt() const;
};

}  // namespace dovra
