/*
 * Answers polish requests in two modes that share script lookup and waiting. A request goes
 * through a fixed order: token, request id and body are checked first, then arrive() settles which
 * script applies, then a scripted hold is waited out, and only then is the answer built, from the
 * script or by polishedText(). Scripts and request counts live in state documents, so a resend
 * finds what the first request with its id got, as long as that record is kept. Answers with
 * status 200 are noted as usage of the token.
 */
#include "PolishRoutes.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ConnectionSocket.hpp"
#include "HoldGate.hpp"
#include "PolishRules.hpp"
#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "UsageRoutes.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "stores/TranslationChoices.hpp"

namespace dovra::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kScripts = "polish";
constexpr const char* kJobs = "polishJobs";
// Counted in UTF-16 units, not bytes. Exactly 120000 units still pass, since both modes refuse
// only what is greater.
constexpr std::size_t kLongestText = 120000;
// Requests whose record the stand-in keeps.
constexpr std::size_t kKeptJobs = 1000;

// Relies on invalid() not returning, because the pointer is dereferenced right after it. An empty
// string is accepted, so a request can send an empty dictionary.
std::string requiredString(const json& body, const char* key) {
    const json* value = findMember(body, key);
    if (!value || !value->is_string()) invalid(std::string(key) + " must be a string");
    return value->get<std::string>();
}

// The cast matters where plain char is signed: UTF-8 bytes from 0x80 up would be negative there
// and pass as ASCII. Empty text counts as ASCII.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void cutConnection() {
    if (auto socket = ConnectionSocket::current()) socket->cut();
}

// One desk serves all requests of the route, so its mutex can put their arrivals in order. It
// keeps no scripts or counts itself; those stay in the state.
class PolishDesk {
public:
    PolishDesk(StandinState& state, HoldGate& holds) : state_(state), holds_(holds) {}

    void polish(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> token = acceptBearer(state_, request, response);
        if (!token) return;
        const std::string id = request.header("x-dovra-polish-request");
        if (id.empty())
            throw ServiceRefusal(400, "missing_request_id", "X-Dovra-Polish-Request is missing");
        // A body that does not parse becomes JSON null and fails the object check like any other
        // wrong type.
        const json body = tryParseJson(request.body).value_or(nullptr);
        if (!body.is_object()) invalid("the body must be a JSON object");
        // Branches off before the other fields are read, since a reading body has no dictionary,
        // styleMode or strength and would fail their checks.
        if (const json* mode = findMember(body, "inputMode"); mode && *mode == "reading") {
            read(request, *token, id, body, response);
            return;
        }

        const std::string text = requiredString(body, "text");
        const std::string dictionary = requiredString(body, "dictionary");
        const std::string style = requiredString(body, "styleMode");
        const std::string mode = requiredString(body, "inputMode");
        const json* strength = findMember(body, "strength");
        if (!strength || !strength->is_number_integer()) invalid("strength must be an integer");
        if (mode != "dictation" && mode != "selection")
            invalid("inputMode must be dictation or selection");
        const json* recognizer = findMember(body, "recognizer");
        const json* rewrite = findMember(body, "purposeRewrite");
        const json* instruction = findMember(body, "revisionInstruction");
        const json* target = findMember(body, "translationTarget");
        // Comparing JSON values needs no type check first: a number or null simply differs from
        // the expected string.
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

        // Comes after the body checks, so a refused request neither takes a script from the queue
        // nor raises the count of its id.
        const Arrival arrival = arrive(id);
        const json& script = arrival.script;
        // The request is already counted while it waits, so a resend during the hold sees a higher
        // count.
        if (!waitAsScripted(script, request)) {
            cutConnection();
            return;
        }
        const json* pending = findMember(script, "pending");
        json answer;
        int status = 200;
        // An error wins over pending, and pending over a normal answer. With "pending": 2, the
        // requests whose earlier is 0 and 1 get 409, and the third, with earlier 2, is answered.
        if (const json* error = findMember(script, "error")) {
            status = scriptedError(*error, answer, response);
        } else if (pending && pending->is_number_integer() &&
                   arrival.earlier < pending->get<long long>()) {
            status = 409;
            answer = {{"error", "voice_request_pending"},
                      {"state", "processing"},
                      {"retryAfterSeconds", 1}};
            response.setHeader("Retry-After", "1");
        } else {
            const json* scriptedText = findMember(script, "text");
            std::string polished = scriptedText && scriptedText->is_string()
                                       ? scriptedText->get<std::string>()
                                       : polishedText(text, dictionary);
            answer = {{"strength", *strength},
                      {"styleMode", style},
                      {"inputMode", mode},
                      {"requestId", id}};
            if (rewrite) answer["purposeRewrite"] = true;
            const json* translation = findMember(script, "translation");
            // Takes precedence over a scripted text as well. Without a scripted translation the
            // target is not echoed, and the usage feature below then follows the input mode.
            if (target && translation && translation->is_string()) {
                polished = translation->get<std::string>();
                answer["translationTarget"] = *target;
            }
            if (instruction) {
                answer["userInstruction"] =
                    trimWhitespacesAndNewlines(instruction->get<std::string>());
            }
            // Runs after the echo above so that the scripted wording wins. It is answered even
            // when the request carried no revision instruction.
            if (const json* understood = findMember(script, "instruction");
                understood && understood->is_string()) {
                answer["userInstruction"] = *understood;
            }
            // Checked last so that it covers a scripted text or translation too. The whole answer
            // is replaced, so none of the echoed members remain beside the error.
            if (trimWhitespacesAndNewlines(polished).empty()) {
                status = 422;
                answer = {{"error", "no_clear_content"}};
            } else {
                answer["text"] = polished;
            }
        }
        if (status == 200) {
            // A dictation polished here is still a dictation; a selection is a polish.
            const char* feature = answer.contains("translationTarget") ? "translation"
                                  : mode == "dictation"                ? "dictation"
                                                                       : "polish";
            noteUsage(state_, *token, id, feature, answerChars(answer));
        }
        response.setJson(status, answer);
    }

private:
    // Reading mode: {"text", "inputMode": "reading", "translationTarget"} and an optional
    // "readingFallbackTarget", nothing else.
    void read(const StandinRequest& request, const std::string& token, const std::string& id,
              const json& body, StandinResponse& response) {
        // Works as a list of allowed keys: members that the other modes require, such as
        // dictionary or strength, are refused here.
        for (const auto& [key, value] : body.items()) {
            if (key != "text" && key != "inputMode" && key != "translationTarget" &&
                key != "readingFallbackTarget") {
                invalid("a reading request has no " + key);
            }
        }
        const std::string text = requiredString(body, "text");
        const std::string target = requiredString(body, "translationTarget");
        if (!TranslationChoices::contains(target)) invalid("translationTarget is not supported");
        if (const json* fallback = findMember(body, "readingFallbackTarget")) {
            // The type test must stay first, because get<std::string>() throws a JSON exception on
            // any other type instead of giving the 400 answer.
            if (!fallback->is_string() ||
                !TranslationChoices::contains(fallback->get<std::string>()) ||
                *fallback == target) {
                invalid("readingFallbackTarget must be another supported target");
            }
        }
        if (utf16Length(text) > kLongestText) {
            throw ServiceRefusal(413, "transcript_too_large", "the text is too long");
        }

        // Only the script is used; the count of earlier requests is dropped, which is why pending
        // has no effect in this mode.
        const json script = arrive(id).script;
        if (!waitAsScripted(script, request)) {
            cutConnection();
            return;
        }
        json answer;
        int status = 200;
        if (const json* error = findMember(script, "error")) {
            status = scriptedError(*error, answer, response);
        } else {
            // The prefix is added after polishing, so the capital goes to the text itself: "hello
            // there" becomes the bracketed target followed by "Hello there".
            answer = {{"text", "[" + target + "] " + polishedText(text, "")},
                      {"translationTarget", target}};
            if (isAscii(text)) answer["sourceLanguage"] = "en";
            // A scripted member replaces the built-in one; null leaves it out.
            for (const char* key : {"text", "translationTarget", "sourceLanguage"}) {
                if (const json* scripted = findMember(script, key)) {
                    if (scripted->is_null()) {
                        answer.erase(key);
                    } else {
                        answer[key] = *scripted;
                    }
                }
            }
        }
        if (status == 200) {
            // Counted once the scripted members are in place, so the characters are taken from the
            // answer as it is sent.
            noteUsage(state_, token, id, "translation", answerChars(answer));
        }
        response.setJson(status, answer);
    }

    // False when the answer is not to be sent: its hold ended without a release.
    bool waitAsScripted(const json& script, const StandinRequest& request) {
        // A missing hold and an explicit false both mean no waiting.
        const json* hold = findMember(script, "hold");
        if (hold == nullptr || *hold == false) return true;
        // A named hold is released on its own: "/v1/polish#<name>".
        const std::string place =
            hold->is_string() ? request.path + "#" + hold->get<std::string>() : request.path;
        HoldGate::Ticket ticket = holds_.enter(place);
        auto socket = ConnectionSocket::current();
        std::function<bool()> clientGone;
        // Refers to the local socket, so the function must not be used after this method returns.
        // Without a current socket it stays empty.
        if (socket) clientGone = [&socket] { return socket->peerHasLeft(); };
        return holds_.wait(ticket, clientGone) == HoldGate::Outcome::Released;
    }

    // What answers this request of `id`: the script the id got with its first request, and
    // how many requests with the id came before this one. A script with "times": n answers
    // only the first n; later requests get the built-in answer.
    struct Arrival {
        json script;
        long long earlier = 0;
    };

    // Finds or assigns the script of an id and counts the request. The lock spans all the updates:
    // two first requests with the same id arriving together would otherwise both find it unknown,
    // and each would take a script.
    Arrival arrive(const std::string& id) {
        std::lock_guard guard(assigning_);
        Arrival arrival;
        bool known = false;
        state_.update(kJobs, [&](json& jobs) {
            if (jobs.is_object() && jobs.contains(id)) {
                arrival.script = jobs[id].value("script", json());
                // An id stored with a null script is known too, so its resends do not take a
                // script that was queued later.
                known = true;
            }
        });
        if (!known) {
            arrival.script = takeScript(state_, kScripts, "next", id);
            state_.update(kJobs, [&](json& jobs) {
                if (!jobs.is_object()) jobs = json::object();
                jobs[id] = {{"script", arrival.script}, {"requests", 0}};
                // An id dropped here is new again when it returns: it goes through takeScript()
                // once more and its count restarts at 0.
                forgetOldestJobs(jobs, kKeptJobs);
            });
        }
        state_.update(kJobs, [&](json& jobs) {
            // Read before the increment, so the first request sees 0 and the second sees 1.
            arrival.earlier = jobs[id].value("requests", 0LL);
            jobs[id]["requests"] = arrival.earlier + 1;
        });
        const json* times = findMember(arrival.script, "times");
        // With "times": 1, the first request (earlier 0) keeps the script and the second (earlier
        // 1) loses it, along with its hold, error and pending. Only this copy is cleared; the
        // stored script stays.
        if (times && times->is_number_integer() && arrival.earlier >= times->get<long long>()) {
            arrival.script = json();
        }
        return arrival;
    }

    StandinState& state_;
    HoldGate& holds_;
    // Held only inside arrive() and released before any hold is waited out, so a held request does
    // not keep others from arriving.
    std::mutex assigning_;
};

}  // namespace

// The desk keeps references to the server's state and hold gate, so both must outlive it.
void addPolishRoutes(StandinServer& server) {
    auto desk = std::make_shared<PolishDesk>(server.state(), server.holds());
    server.addRoute("POST", "/v1/polish", deskRoute<&PolishDesk::polish>(desk));
}

}  // namespace dovra::standin
