/*
 * Answers the "/_control/" calls that script answers, read the request log, let held answers go
 * and edit state documents. handle() checks the token before anything else, then picks a branch by
 * path and method and leaves state documents to handleState(). The helpers that read parameters
 * and bodies report bad input by throwing std::invalid_argument, which handle() turns into a 400.
 * The four stores are held by reference and must outlive this object.
 */
#include "ControlInterface.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "HoldGate.hpp"
#include "RequestLog.hpp"
#include "ScriptBook.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinState.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Json.hpp"

namespace dovra::standin {
namespace {

// The longest a control call may wait for requests or held answers.
constexpr long long kLongestWaitMs = 300'000;

// The fallback is for an absent parameter only; one that is present but empty is refused.
std::size_t wholeParam(const StandinRequest& request, std::string_view name, std::size_t fallback) {
    auto text = request.param(name);
    if (!text) {
        return fallback;
    }
    std::size_t value = 0;
    auto [end, problem] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars() stops at the first character it cannot use, so "12x" is caught by the end
    // check. A sign or a number too large for size_t is reported as a problem.
    if (problem != std::errc() || end != text->data() + text->size()) {
        throw std::invalid_argument("query parameter \"" + std::string(name) +
                                    "\" must be a whole number");
    }
    return value;
}

// Without "waitMs" the deadline is the present moment. The steady clock keeps a change of the
// system time from stretching or cutting the wait.
std::chrono::steady_clock::time_point deadlineFrom(const StandinRequest& request) {
    auto waitMs = std::min<long long>(static_cast<long long>(wholeParam(request, "waitMs", 0)),
                                      kLongestWaitMs);
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
}

nlohmann::json jsonBody(const StandinRequest& request, bool required) {
    // An optional body may be left out and then reads as {}, so callers can ask for "path" without
    // a special case.
    if (request.body.empty() && !required) {
        return nlohmann::json::object();
    }
    std::optional<nlohmann::json> body = tryParseJson(request.body);
    if (!body) {
        throw std::invalid_argument("the body must be JSON");
    }
    return std::move(*body);
}

std::string pathField(const nlohmann::json& body) {
    // find() gives end() for JSON that is not an object, so such a body is refused here as well.
    auto found = body.find("path");
    if (found == body.end() || !found->is_string()) {
        throw std::invalid_argument("field \"path\" must be a string");
    }
    return found->get<std::string>();
}

}  // namespace

ControlInterface::ControlInterface(std::string token, ScriptBook& scripts, RequestLog& log,
                                   HoldGate& holds, StandinState& state)
    : token_(std::move(token)), scripts_(scripts), log_(log), holds_(holds), state_(state) {}

// 32 random bytes, written as 64 hex digits. RAND_bytes() answers 1 on success; anything else
// throws, so no token is made from unfilled bytes.
std::string ControlInterface::makeToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes for the control token");
    }
    return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool ControlInterface::authorized(const StandinRequest& request) const {
    // The sizes are compared first because CRYPTO_memcmp() reads token_.size() bytes from both
    // sides. Its running time does not depend on where the two differ.
    auto found = request.headers.find(kTokenHeader);
    return found != request.headers.end() && found->second.size() == token_.size() &&
           CRYPTO_memcmp(found->second.data(), token_.data(), token_.size()) == 0;
}

void ControlInterface::handle(const StandinRequest& request, StandinResponse& response) {
    if (!authorized(request)) {
        response.setError(403, "forbidden", "control calls need this instance's token");
        return;
    }
    const std::string& path = request.path;
    const std::string& method = request.method;
    try {
        if (path == "/_control/script" && method == "POST") {
            auto body = jsonBody(request, true);
            // All scripts are parsed before the first is added, so a bad one in the middle of an
            // array leaves the book as it was. A single object is handled like an array of one.
            std::vector<ScriptedAnswer> answers;
            if (body.is_array()) {
                for (const auto& script : body) {
                    answers.push_back(ScriptedAnswer::fromJson(script));
                }
            } else {
                answers.push_back(ScriptedAnswer::fromJson(body));
            }
            for (auto& answer : answers) {
                scripts_.add(std::move(answer));
            }
            response.setJson(200, {{"scripted", answers.size()}});
        } else if (path == "/_control/clear" && method == "POST") {
            auto body = jsonBody(request, false);
            // A "path" that is not a string throws in pathField() before anything is cleared.
            std::optional<std::string> only;
            if (body.contains("path")) {
                only = pathField(body);
            }
            response.setJson(200, {{"cleared", scripts_.clear(only)}});
        } else if (path == "/_control/requests" && method == "GET") {
            std::string only = request.param("path").value_or("");
            std::size_t atLeast = wholeParam(request, "atLeast", 0);
            const bool answered = wholeParam(request, "answered", 0) != 0;
            // "waitMs" and "answered" have an effect only together with "atLeast":
            // atLeast=2&waitMs=5000 waits up to five seconds for two requests, while without
            // "atLeast" the log is listed at once.
            auto listed = atLeast == 0
                              ? log_.list(only)
                              : log_.waitFor(only, atLeast, deadlineFrom(request), answered);
            response.setJson(200, listed);
        } else if (path == "/_control/release" && method == "POST") {
            auto body = jsonBody(request, false);
            std::size_t released =
                body.contains("path") ? holds_.release(pathField(body)) : holds_.releaseAll();
            response.setJson(200, {{"released", released}});
        } else if (path == "/_control/held" && method == "GET") {
            std::string only = request.param("path").value_or("");
            // The wait comes first and its outcome is not looked at: the answer gives the count at
            // that moment, so the caller has to compare it with the one it asked for.
            if (request.param("count")) {
                holds_.waitForHeld(only, wholeParam(request, "count", 0), deadlineFrom(request));
            }
            response.setJson(200, {{"held", holds_.heldCount(only)}});
        } else if (path == "/_control/reset" && method == "POST") {
            // A reset covers all four stores given to the constructor; a further store would need
            // its own line here.
            scripts_.clear();
            log_.clear();
            holds_.releaseAll();
            state_.clear();
            response.setJson(200, {{"reset", true}});
        } else if (path.starts_with("/_control/state/") &&
                   path.size() > std::string_view("/_control/state/").size()) {
            // The name is all that follows the prefix, further slashes included. The bare prefix
            // has no name and ends in the 404 below.
            handleState(request, response,
                        path.substr(std::string_view("/_control/state/").size()));
        } else {
            response.setError(404, "not_found", "no control call " + method + " " + path);
        }
    } catch (const std::invalid_argument& error) {
        // Other kinds of exception are not caught here and leave handle().
        response.setError(400, "bad_request", error.what());
    }
}

void ControlInterface::handleState(const StandinRequest& request, StandinResponse& response,
                                   const std::string& name) {
    if (request.method == "GET") {
        auto document = state_.document(name);
        if (!document) {
            response.setError(404, "not_found", "no state document " + name);
            return;
        }
        response.setJson(200, *document);
    } else if (request.method == "PUT") {
        auto document = jsonBody(request, true);
        if (document.is_null()) {
            // Thrown before anything is stored and answered as a 400 by handle(), which makes this
            // call inside its try block.
            throw std::invalid_argument("a state document cannot be null");
        }
        state_.setDocument(name, std::move(document));
        response.setJson(200, {{"stored", name}});
    } else if (request.method == "DELETE") {
        // Unlike GET, this has no 404 of its own: what removeDocument() returns goes into the
        // answer.
        response.setJson(200, {{"removed", state_.removeDocument(name)}});
    } else {
        response.setError(405, "method_not_allowed", "state documents take GET, PUT and DELETE");
    }
}

}  // namespace dovra::standin
