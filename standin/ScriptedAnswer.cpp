/*
 * Turns one JSON script into a ScriptedAnswer and decides whether that answer fits a request.
 * fromJson reads its keys through field(), which checks each value's type, and every refusal is a
 * std::invalid_argument, so a caller gets either a complete answer or an exception. Rules that
 * span several keys run after the keys they depend on have been read, so the order of the blocks
 * matters. Keys it does not know are passed over.
 */
#include "ScriptedAnswer.hpp"

#include <strings.h>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/Base64.hpp"

namespace dovra::standin {
namespace {

[[noreturn]] void refuse(const std::string& field, const std::string& why) {
    throw std::invalid_argument("script field \"" + field + "\" " + why);
}

// Looks up an optional key: nullptr when it is missing or null, so callers keep their default, and
// a refusal naming the key when `check` rejects the value. The pointer leads into `script` and is
// good only while that document lives unchanged.
template <typename Check>
const nlohmann::json* field(const nlohmann::json& script, const char* name, Check check,
                            const char* expected) {
    auto found = script.find(name);
    if (found == script.end() || found->is_null()) {
        return nullptr;
    }
    if (!check(*found)) {
        refuse(name, std::string("must be ") + expected);
    }
    return &*found;
}

bool isString(const nlohmann::json& value) { return value.is_string(); }
bool isWhole(const nlohmann::json& value) { return value.is_number_integer(); }
bool isBool(const nlohmann::json& value) { return value.is_boolean(); }
bool isObject(const nlohmann::json& value) { return value.is_object(); }
bool isAny(const nlohmann::json&) { return true; }
bool isArray(const nlohmann::json& value) { return value.is_array(); }

// The key read is always "delayMs"; `name` only says which field the refusal of a negative value
// blames, so a chunk's delay is reported under "chunks".
std::chrono::milliseconds delayField(const nlohmann::json& script, const char* name) {
    auto* delay = field(script, "delayMs", isWhole, "a whole number");
    if (delay == nullptr) {
        return std::chrono::milliseconds(0);
    }
    if (delay->get<long long>() < 0) {
        refuse(name, "must not be negative");
    }
    return std::chrono::milliseconds(delay->get<long long>());
}

ScriptedAnswer::Chunk chunkFromJson(const nlohmann::json& entry) {
    if (!entry.is_object()) {
        refuse("chunks", "must be a list of objects");
    }
    ScriptedAnswer::Chunk chunk;
    auto* data = field(entry, "data", isString, "a string");
    auto* encoded = field(entry, "dataBase64", isString, "a string");
    // The two tests are equal when both keys are given or neither is, and both cases are refused.
    // An empty string counts as given, so {"data": ""} is a valid chunk.
    if ((data == nullptr) == (encoded == nullptr)) {
        refuse("chunks", "must give each chunk \"data\" or \"dataBase64\"");
    }
    if (data != nullptr) {
        chunk.data = data->get<std::string>();
    } else {
        auto decoded = base64Decode(encoded->get<std::string>());
        if (!decoded) {
            refuse("dataBase64", "must be Base64");
        }
        chunk.data.assign(decoded->begin(), decoded->end());
    }
    chunk.delay = delayField(entry, "chunks");
    if (auto* hold = field(entry, "hold", isBool, "true or false")) {
        chunk.hold = hold->get<bool>();
    }
    return chunk;
}

}  // namespace

ScriptedAnswer ScriptedAnswer::fromJson(const nlohmann::json& script) {
    if (!script.is_object()) {
        throw std::invalid_argument("a script must be a JSON object");
    }
    ScriptedAnswer answer;
    if (auto* method = field(script, "method", isString, "a string")) {
        answer.method = method->get<std::string>();
    }
    auto* path = field(script, "path", isString, "a string");
    // A missing path and a malformed one end in the same refusal. The null and empty tests must
    // come first, since the later ones dereference the pointer and read the first character.
    if (path == nullptr || path->get_ref<const std::string&>().empty() ||
        path->get_ref<const std::string&>()[0] != '/') {
        refuse("path", "must be a path starting with /");
    }
    answer.path = path->get<std::string>();
    if (auto* times = field(script, "times", isWhole, "a whole number")) {
        answer.times = times->get<int>();
        if (answer.times < 0) {
            refuse("times", "must not be negative");
        }
    }
    if (auto* status = field(script, "status", isWhole, "a whole number")) {
        answer.status = status->get<int>();
        if (answer.status < 100 || answer.status > 599) {
            refuse("status", "must be an HTTP status");
        }
    }

    // Counts the body forms given. Each block below overwrites the content type, and the first
    // three also the body, so without the count a script with both "body" and "json" would quietly
    // keep the later one; here it reaches 2 and is refused. An empty "body" counts too.
    int bodies = 0;
    if (auto* body = field(script, "body", isString, "a string")) {
        answer.body = body->get<std::string>();
        answer.contentType = "text/plain; charset=utf-8";
        ++bodies;
    }
    if (auto* encoded = field(script, "bodyBase64", isString, "a string")) {
        auto decoded = base64Decode(encoded->get<std::string>());
        if (!decoded) {
            refuse("bodyBase64", "must be Base64");
        }
        answer.body.assign(decoded->begin(), decoded->end());
        answer.contentType = "application/octet-stream";
        ++bodies;
    }
    // Since field() treats null as absent, "json": null gives no body at all. Text that is not
    // valid UTF-8 is written with replacement characters, where the default dump would throw.
    if (auto* json = field(script, "json", isAny, "JSON")) {
        answer.body = json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        answer.contentType = "application/json";
        ++bodies;
    }
    if (auto* chunks = field(script, "chunks", isArray, "a list")) {
        if (chunks->empty()) {
            refuse("chunks", "must not be empty");
        }
        for (const auto& entry : *chunks) {
            answer.chunks.push_back(chunkFromJson(entry));
        }
        answer.contentType = "application/octet-stream";
        ++bodies;
    }
    if (bodies > 1) {
        refuse("body", "must be given once: body, bodyBase64, json or chunks");
    }
    // The content type is settled in three steps, each overriding the one before: the default of
    // the body form, this key, then a content-type entry among the headers.
    if (auto* type = field(script, "contentType", isString, "a string")) {
        answer.contentType = type->get<std::string>();
    }

    if (auto* headers = field(script, "headers", isObject, "an object of strings")) {
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) {
                refuse("headers", "must be an object of strings");
            }
            // Header names are compared without regard to case. Content-Type goes to its own field
            // and stays out of the list, so the answer does not carry it twice.
            if (::strcasecmp(name.c_str(), "content-type") == 0) {
                answer.contentType = value.get<std::string>();
            } else if (::strcasecmp(name.c_str(), "content-length") == 0) {
                refuse("headers", "cannot set content-length; it follows the body");
            } else {
                answer.headers.emplace_back(name, value.get<std::string>());
            }
        }
    }
    answer.delay = delayField(script, "delayMs");
    if (auto* cut = field(script, "cut", isBool, "true or false")) {
        answer.cut = cut->get<bool>();
    }
    if (auto* hold = field(script, "hold", isBool, "true or false")) {
        answer.hold = hold->get<bool>();
    }
    if (auto* endless = field(script, "endless", isBool, "true or false")) {
        answer.endless = endless->get<bool>();
        // Needs "chunks" and "cut" to have been read already. An endless answer without any body
        // passes.
        if (answer.endless && (!answer.chunks.empty() || answer.cut)) {
            refuse("endless", "repeats a plain body: no chunks and no cut");
        }
    }
    if (auto* then = field(script, "then", isString, "a string")) {
        if (then->get_ref<const std::string&>() != "serve") refuse("then", "must be \"serve\"");
        // Relies on the body count, headers and endless flag gathered above. Delay, hold and cut
        // are not tested, because they still apply to an answer the built-in handling produces.
        if (bodies > 0 || script.contains("status") || !answer.headers.empty() || answer.endless) {
            refuse("then",
                   "leaves the answer to the built-in handling: no status, body or headers");
        }
        answer.serve = true;
    }
    return answer;
}

// The path must be equal to the last character, with no prefixes or patterns, while the scripted
// method is compared without regard to case, so "get" answers GET. A script for HEAD does not
// answer GET.
bool ScriptedAnswer::matches(const std::string& requestMethod,
                             const std::string& requestPath) const {
    if (requestPath != path) {
        return false;
    }
    if (!method) {
        return true;
    }
    // A scripted GET also answers HEAD, as the built-in routes do.
    return ::strcasecmp(method->c_str(), requestMethod.c_str()) == 0 ||
           (requestMethod == "HEAD" && ::strcasecmp(method->c_str(), "GET") == 0);
}

}  // namespace dovra::standin
