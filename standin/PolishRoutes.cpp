#include "PolishRoutes.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "PolishRules.hpp"
#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"

namespace dovra::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kScripts = "polish";
constexpr const char* kJobs = "polishJobs";
constexpr std::size_t kLongestText = 120000;
// Requests whose record the stand-in keeps.
constexpr std::size_t kKeptJobs = 1000;

[[noreturn]] void invalid(const std::string& why) {
    throw ServiceRefusal(400, "invalid_request", why);
}

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string requiredString(const json& body, const char* key) {
    const json* value = member(body, key);
    if (!value || !value->is_string()) invalid(std::string(key) + " must be a string");
    return value->get<std::string>();
}

class PolishDesk {
public:
    explicit PolishDesk(StandinState& state) : state_(state) {}

    void polish(const StandinRequest& request, StandinResponse& response) {
        if (!acceptBearer(state_, request, response)) return;
        const std::string id = request.header("x-dovra-polish-request");
        if (id.empty())
            throw ServiceRefusal(400, "missing_request_id", "X-Dovra-Polish-Request is missing");
        const json body = tryParseJson(request.body).value_or(nullptr);
        if (!body.is_object()) invalid("the body must be a JSON object");

        const std::string text = requiredString(body, "text");
        const std::string dictionary = requiredString(body, "dictionary");
        const std::string style = requiredString(body, "styleMode");
        const std::string mode = requiredString(body, "inputMode");
        const json* strength = member(body, "strength");
        if (!strength || !strength->is_number_integer()) invalid("strength must be an integer");
        if (mode != "dictation" && mode != "selection")
            invalid("inputMode must be dictation or selection");
        const json* recognizer = member(body, "recognizer");
        const json* rewrite = member(body, "purposeRewrite");
        const json* instruction = member(body, "revisionInstruction");
        const json* target = member(body, "translationTarget");
        if (recognizer && (mode != "dictation" || *recognizer != "device"))
            invalid("recognizer is device, in dictation");
        if (rewrite && (mode != "dictation" || *rewrite != true))
            invalid("purposeRewrite is true, in dictation");
        if (instruction && (!instruction->is_string() || instruction->get<std::string>().empty())) {
            invalid("revisionInstruction must be a non-empty string");
        }
        if (target && (!target->is_string() || target->get<std::string>().empty())) {
            invalid("translationTarget must be a non-empty string");
        }
        if (instruction && target) invalid("a revision is never translated");
        if (utf16Length(text) > kLongestText) {
            throw ServiceRefusal(413, "transcript_too_large", "the text is too long");
        }

        const json script = scriptFor(id);
        json answer;
        int status = 200;
        if (const json* error = member(script, "error")) {
            status = scriptedError(*error, answer, response);
        } else if (pendingOnce(id, script)) {
            status = 409;
            answer = {{"error", "voice_request_pending"},
                      {"state", "processing"},
                      {"retryAfterSeconds", 1}};
            response.setHeader("Retry-After", "1");
        } else {
            const json* scriptedText = member(script, "text");
            std::string polished = scriptedText && scriptedText->is_string()
                                       ? scriptedText->get<std::string>()
                                       : polishedText(text, dictionary);
            answer = {{"strength", *strength},
                      {"styleMode", style},
                      {"inputMode", mode},
                      {"requestId", id}};
            if (rewrite) answer["purposeRewrite"] = true;
            const json* translation = member(script, "translation");
            if (target && translation && translation->is_string()) {
                polished = translation->get<std::string>();
                answer["translationTarget"] = *target;
            }
            if (instruction) {
                answer["userInstruction"] =
                    trimWhitespacesAndNewlines(instruction->get<std::string>());
            }
            if (const json* understood = member(script, "instruction");
                understood && understood->is_string()) {
                answer["userInstruction"] = *understood;
            }
            if (trimWhitespacesAndNewlines(polished).empty()) {
                status = 422;
                answer = {{"error", "no_clear_content"}};
            } else {
                answer["text"] = polished;
            }
        }
        response.setJson(status, answer);
    }

private:
    json scriptFor(const std::string& id) {
        std::lock_guard guard(assigning_);
        json script;
        bool known = false;
        state_.update(kJobs, [&](json& jobs) {
            if (jobs.is_object() && jobs.contains(id)) {
                script = jobs[id].value("script", json());
                known = true;
            }
        });
        if (known) return script;
        script = takeScript(state_, kScripts, "next", id);
        state_.update(kJobs, [&](json& jobs) {
            if (!jobs.is_object()) jobs = json::object();
            jobs[id] = {{"script", script}, {"requests", 0}};
            forgetOldestJobs(jobs, kKeptJobs);
        });
        return script;
    }

    // Counts the request; true while it is among the first "pending" ones of its id.
    bool pendingOnce(const std::string& id, const json& script) {
        const json* pending = member(script, "pending");
        const long long limit =
            pending && pending->is_number_integer() ? pending->get<long long>() : 0;
        long long seen = 0;
        state_.update(kJobs, [&](json& jobs) {
            seen = jobs[id].value("requests", 0LL);
            jobs[id]["requests"] = seen + 1;
        });
        return seen < limit;
    }

    StandinState& state_;
    std::mutex assigning_;
};

}  // namespace

void addPolishRoutes(StandinServer& server) {
    auto desk = std::make_shared<PolishDesk>(server.state());
    server.addRoute("POST", "/v1/polish",
                    [desk](const StandinRequest& request, StandinResponse& response) {
                        try {
                            desk->polish(request, response);
                        } catch (const ServiceRefusal& refusal) {
                            answerRefusal(response, refusal);
                        }
                    });
}

}  // namespace dovra::standin
