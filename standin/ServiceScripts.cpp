/*
 * Helpers that pick the script for a request, turn scripted errors and refusals into JSON answers,
 * bound the job records and read numbers. Bad input is reported by throwing ServiceRefusal, whose
 * status, code and message answerRefusal writes into the response.
 */
#include "ServiceScripts.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "StandinResponse.hpp"
#include "StandinState.hpp"

namespace dovra::standin {

ServiceRefusal::ServiceRefusal(int statusCode, std::string errorCode, const std::string& message)
    : std::runtime_error(message), status(statusCode), code(std::move(errorCode)) {}

void answerRefusal(StandinResponse& response, const ServiceRefusal& refusal) {
    response.setJson(refusal.status, {{"error", refusal.code}, {"message", refusal.what()}});
}

int scriptedError(const nlohmann::json& error, nlohmann::json& body, StandinResponse& response) {
    // The whole shape is checked before `body` or `response` is touched, so a malformed script
    // leaves both as they were. The `contains` tests guard the `at` calls, which throw on a
    // missing key.
    if (!error.is_object() || !error.contains("status") ||
        !error.at("status").is_number_integer() || !error.contains("code") ||
        !error.at("code").is_string()) {
        throw ServiceRefusal(500, "bad_script",
                             "a scripted error needs an integer status and a code");
    }
    body = {{"error", error.at("code")}};
    if (error.contains("state")) body["state"] = error.at("state");
    if (error.contains("retryAfter") && error.at("retryAfter").is_number_integer()) {
        body["retryAfterSeconds"] = error.at("retryAfter");
        response.setHeader("Retry-After", std::to_string(error.at("retryAfter").get<long long>()));
    }
    return error.at("status").get<int>();
}

nlohmann::json takeScript(StandinState& state, const std::string& document,
                          const std::string& nextKey, const std::string& id) {
    nlohmann::json script;
    // The lookup and the removal happen inside one update, so the script returned is the one taken
    // off the list. `script` stays null when nothing is found.
    state.update(document, [&](nlohmann::json& scripts) {
        if (!scripts.is_object()) return;
        // A script under "byRequest" is left in place, so a repeated id gets it again, and the
        // list of next scripts is not used up by it.
        if (auto named = scripts.find("byRequest"); named != scripts.end() && named->is_object()) {
            if (auto found = named->find(id); found != named->end()) {
                script = *found;
                return;
            }
        }
        if (auto next = scripts.find(nextKey);
            next != scripts.end() && next->is_array() && !next->empty()) {
            script = next->front();
            next->erase(next->begin());
        }
    });
    return script;
}

// A JSON object keeps its keys sorted, so begin() is the smallest id: with `keep` 2, the ids "a",
// "b" and "c" lose "a". The order is that of text, not of numbers.
void forgetOldestJobs(nlohmann::json& jobs, std::size_t keep) {
    if (!jobs.is_object()) return;
    while (jobs.size() > keep) jobs.erase(jobs.begin());
}

long long wholeNumber(const std::string& text, const std::string& what, const std::string& code) {
    long long value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [stop, problem] = std::from_chars(begin, end, value);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is caught
    // by `stop != end`. A leading space or "+" and a value too large for long long are refused as
    // well.
    if (text.empty() || problem != std::errc() || stop != end) {
        throw ServiceRefusal(400, code, what + " must be a whole number");
    }
    return value;
}

}  // namespace dovra::standin
