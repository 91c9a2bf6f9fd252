#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "StandinServer.hpp"

#include <nlohmann/json_fwd.hpp>

namespace dovra::standin {

class StandinState;
struct StandinResponse;

// A refusal of the service's own paths, answered as {"error": code, "message": ...}: the
// service's error shape, which the client reads as its APIError code.
struct ServiceRefusal : std::runtime_error {
    ServiceRefusal(int status, std::string code, const std::string& message);
    int status;
    std::string code;
};

void answerRefusal(StandinResponse& response, const ServiceRefusal& refusal);

// Refuses a request whose body a route cannot use: 400 "invalid_request".
[[noreturn]] inline void invalid(const std::string& why) {
    throw ServiceRefusal(400, "invalid_request", why);
}

// A route served by one of a desk's methods, its refusals answered in the service's shape.
template <auto Serve, typename Desk>
StandinHandler deskRoute(std::shared_ptr<Desk> desk) {
    return [desk](const StandinRequest& request, StandinResponse& response) {
        try {
            ((*desk).*Serve)(request, response);
        } catch (const ServiceRefusal& refusal) {
            answerRefusal(response, refusal);
        }
    };
}

// The body and "Retry-After" of a scripted error {"status", "code", "state"?, "retryAfter"?};
// returns its status. Throws ServiceRefusal 500 when the script is malformed.
int scriptedError(const nlohmann::json& error, nlohmann::json& body, StandinResponse& response);

// The script a test set for request `id` in the state document `document`: its
// "byRequest"[id], else the first of its list `nextKey`, which is removed. Null when there is
// none. Callers serialise their calls.
nlohmann::json takeScript(StandinState& state, const std::string& document,
                          const std::string& nextKey, const std::string& id);

// Keeps the state's record of requests bounded: drops the records of the smallest ids (request
// ids begin with their time, so the oldest) beyond `keep`.
void forgetOldestJobs(nlohmann::json& jobs, std::size_t keep);

// Reads a whole decimal number (an optional "-", then digits); throws ServiceRefusal 400 with
// `code` when `text` is anything else.
long long wholeNumber(const std::string& text, const std::string& what, const std::string& code);

}  // namespace dovra::standin
