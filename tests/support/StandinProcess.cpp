#include "tests/support/StandinProcess.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace dovra::test {
namespace {

// Percent-encodes byte by byte, leaving letters, digits, "-_.~" and also "/" as they are. The loop
// variable is unsigned so that bytes from 0x80 up index kDigits properly: 0xC3 gives 12 and 3,
// written "%C3".
std::string encodeQueryValue(const std::string& value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

// Only an IPv6 address holds a colon, and a URL needs it in brackets to tell it from the port:
// "::1" becomes "[::1]".
std::string hostForUrl(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// With exceptions turned off, parse reports bad input as a discarded value, so the error raised
// here can say which answer it was and quote it.
nlohmann::json parseJson(const std::string& text, const std::string& what) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        throw std::runtime_error("the stand-in answered " + what +
                                 " with something that is not JSON: " + text);
    }
    return parsed;
}

}  // namespace

// An HTTP answer of whatever status. A call that got no answer throws and never becomes one of
// these.
struct StandinProcess::Answer {
    int status = 0;
    std::string body;
};

StandinProcess::StandinProcess() : StandinProcess(StandinProcessOptions{}) {}

// The reads must follow the order in which the program prints: the port line first, then the token
// line. Each read gets the whole startLimit, so a start with control on may take up to twice that.
StandinProcess::StandinProcess(StandinProcessOptions options) : options_(std::move(options)) {
    process_ = std::make_unique<ChildProcess>(binaryPath(), argumentsFor(options_));
    // Never returns normally, so the code after each use may rely on its check having passed. The
    // child is stopped first; the zero wait then fetches its exit status without blocking, and the
    // message includes the status if there is one.
    auto failStart = [&](const std::string& what) {
        process_->stop(std::chrono::seconds(10));
        auto status = process_->waitForExit(std::chrono::milliseconds(0));
        throw std::runtime_error(
            "dovra-standin " + what +
            (status ? " (" + describeWaitStatus(*status) + ")" : std::string()));
    };

    auto portLine = process_->readLine(options_.startLimit);
    if (!portLine) {
        failStart("did not print its port");
    }
    int port = 0;
    // from_chars stops at the first character that does not fit, so "80a" parses as 80 with end at
    // the "a"; comparing end with the end of the line rejects it. A minus sign does parse, which
    // the range check catches.
    auto [end, problem] =
        std::from_chars(portLine->data(), portLine->data() + portLine->size(), port);
    if (problem != std::errc() || end != portLine->data() + portLine->size() || port <= 0 ||
        port > 65535) {
        failStart("printed \"" + *portLine + "\" where its port belongs");
    }
    // The printed port, not options_.port, is what call and baseUrl use from here on.
    port_ = port;

    if (options_.control) {
        auto tokenLine = process_->readLine(options_.startLimit);
        static const std::string kPrefix = "control-token ";
        // The token must be exactly 64 characters long, so a cut line fails here and not later as
        // a refused control call.
        if (!tokenLine || !tokenLine->starts_with(kPrefix) ||
            tokenLine->size() != kPrefix.size() + 64) {
            failStart("did not print its control token");
        }
        token_ = tokenLine->substr(kPrefix.size());
    }
}

StandinProcess::~StandinProcess() { stop(); }

std::filesystem::path StandinProcess::binaryPath() { return DOVRA_STANDIN_PATH; }

// Each option and its value are separate arguments, so no quoting is needed. The extra arguments
// go last, after those built from the other options.
std::vector<std::string> StandinProcess::argumentsFor(const StandinProcessOptions& options) {
    std::vector<std::string> arguments{"--port", std::to_string(options.port), "--bind",
                                       options.bindAddress};
    if (options.control) {
        arguments.push_back("--control");
    }
    if (options.exitOnStdinEof) {
        arguments.push_back("--exit-on-stdin-eof");
    }
    if (options.stateDir) {
        arguments.push_back("--state-dir");
        arguments.push_back(options.stateDir->string());
    }
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
    return arguments;
}

std::string StandinProcess::baseUrl() const {
    return "http://" + hostForUrl(options_.bindAddress) + ":" + std::to_string(port_);
}

// Makes one control request with a client of its own, so no connection is kept between calls.
// Methods other than GET and PUT are sent as POST, and a GET ignores the body. The status is left
// for the caller to judge.
StandinProcess::Answer StandinProcess::call(const std::string& method,
                                            const std::string& pathAndQuery,
                                            const std::string& body,
                                            std::chrono::milliseconds limit) {
    httplib::Client client(options_.bindAddress, port_);
    client.set_connection_timeout(std::chrono::seconds(30));
    // The server may hold its answer for the whole limit, so the client waits 30 seconds longer: a
    // limit of 5 s gives a read timeout of 35 s. Otherwise the client could give up just as the
    // answer comes.
    client.set_read_timeout(limit + std::chrono::seconds(30));
    client.set_write_timeout(std::chrono::seconds(30));
    // token_ is filled in only when the control option is on.
    httplib::Headers headers{{"x-standin-control", token_}};
    // Starts out as a failure; whichever branch runs replaces it.
    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (method == "GET") {
        result = client.Get(pathAndQuery, headers);
    } else if (method == "PUT") {
        result = client.Put(pathAndQuery, headers, body, "application/json");
    } else {
        result = client.Post(pathAndQuery, headers, body, "application/json");
    }
    // False means that no HTTP answer came, for example after a refused connection or a timeout;
    // an error status such as 404 still counts as a result.
    if (!result) {
        throw std::runtime_error("control call " + method + " " + pathAndQuery +
                                 " failed: " + httplib::to_string(result.error()));
    }
    return Answer{result->status, result->body};
}

void StandinProcess::script(const nlohmann::json& script) {
    auto answer = call("POST", "/_control/script", script.dump());
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused a script (" + std::to_string(answer.status) +
                                 "): " + answer.body);
    }
}

// An empty path is left out of the body, so the server gets {} and not an empty string as the
// path.
void StandinProcess::clear(const std::string& path) {
    nlohmann::json body = nlohmann::json::object();
    if (!path.empty()) {
        body["path"] = path;
    }
    auto answer = call("POST", "/_control/clear", body.dump());
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to clear scripts: " + answer.body);
    }
}

void StandinProcess::reset() {
    auto answer = call("POST", "/_control/reset", "");
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to reset: " + answer.body);
    }
}

// Asks for the log as it stands, with no count or wait; use waitForRequests when a request may
// still be on its way.
std::vector<RecordedRequest> StandinProcess::requests(const std::string& path) {
    auto answer = call("GET", "/_control/requests?path=" + encodeQueryValue(path), "");
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to list requests: " + answer.body);
    }
    std::vector<RecordedRequest> result;
    for (const auto& record : parseJson(answer.body, "a request list")) {
        result.push_back(RecordedRequest::fromJson(record));
    }
    return result;
}

std::vector<RecordedRequest> StandinProcess::waitForRequests(const std::string& path,
                                                             std::size_t count,
                                                             std::chrono::milliseconds limit) {
    return waitInLog(path, count, limit, false);
}

// waitInLog only makes sure that enough requests are listed, so the answered ones are counted
// here: with count 2, three requests of which one is answered still throw. The list returned may
// hold unanswered requests too.
std::vector<RecordedRequest> StandinProcess::waitForAnswered(const std::string& path,
                                                             std::size_t count,
                                                             std::chrono::milliseconds limit) {
    auto result = waitInLog(path, count, limit, true);
    const auto answered = std::count_if(result.begin(), result.end(), [](const auto& request) {
        return request.answerLastByteAt.has_value();
    });
    if (static_cast<std::size_t>(answered) < count) {
        throw std::runtime_error("expected " + std::to_string(count) + " answered requests to " +
                                 path + ", got " + std::to_string(answered));
    }
    return result;
}

// Shared by both wait methods. For path "/a b", count 2 and 500 ms the query is
// "path=/a%20b&atLeast=2&waitMs=500", with "&answered=1" added for waitForAnswered. The limit also
// goes to call, which needs it for its read timeout.
std::vector<RecordedRequest> StandinProcess::waitInLog(const std::string& path, std::size_t count,
                                                       std::chrono::milliseconds limit,
                                                       bool answered) {
    auto answer = call(
        "GET",
        "/_control/requests?path=" + encodeQueryValue(path) + "&atLeast=" + std::to_string(count) +
            "&waitMs=" + std::to_string(limit.count()) + (answered ? "&answered=1" : ""),
        "", limit);
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to list requests: " + answer.body);
    }
    std::vector<RecordedRequest> result;
    for (const auto& record : parseJson(answer.body, "a request list")) {
        result.push_back(RecordedRequest::fromJson(record));
    }
    // The answer may come back with fewer requests than asked for, so the count is checked here.
    // More than count is fine, and all of them are returned.
    if (result.size() < count) {
        throw std::runtime_error("expected " + std::to_string(count) + " requests to " + path +
                                 ", got " + std::to_string(result.size()));
    }
    return result;
}

// Returns the number the server reports as released. As in clear, an empty path is left out of the
// body.
std::size_t StandinProcess::release(const std::string& path) {
    nlohmann::json body = nlohmann::json::object();
    if (!path.empty()) {
        body["path"] = path;
    }
    auto answer = call("POST", "/_control/release", body.dump());
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to release: " + answer.body);
    }
    return parseJson(answer.body, "a release").at("released").get<std::size_t>();
}

std::size_t StandinProcess::held(const std::string& path) {
    auto answer = call("GET", "/_control/held?path=" + encodeQueryValue(path), "");
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to count held answers: " + answer.body);
    }
    return parseJson(answer.body, "a held count").at("held").get<std::size_t>();
}

// Unlike the request waits, this wants the exact number: three held answers where two were
// expected throw just as one would.
void StandinProcess::waitForHeld(const std::string& path, std::size_t count,
                                 std::chrono::milliseconds limit) {
    auto answer =
        call("GET",
             "/_control/held?path=" + encodeQueryValue(path) + "&count=" + std::to_string(count) +
                 "&waitMs=" + std::to_string(limit.count()),
             "", limit);
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to count held answers: " + answer.body);
    }
    auto held = parseJson(answer.body, "a held count").at("held").get<std::size_t>();
    if (held != count) {
        throw std::runtime_error("expected " + std::to_string(count) + " held answers on " + path +
                                 ", got " + std::to_string(held));
    }
}

// Only 404 means that there is no such document; other statuses but 200 throw. A "/" in the name
// is not encoded and so splits the URL path.
std::optional<nlohmann::json> StandinProcess::stateDocument(const std::string& name) {
    auto answer = call("GET", "/_control/state/" + encodeQueryValue(name), "");
    if (answer.status == 404) {
        return std::nullopt;
    }
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to read state: " + answer.body);
    }
    return parseJson(answer.body, "a state document");
}

void StandinProcess::setStateDocument(const std::string& name, const nlohmann::json& document) {
    auto answer = call("PUT", "/_control/state/" + encodeQueryValue(name), document.dump());
    if (answer.status != 200) {
        throw std::runtime_error("the stand-in refused to store state: " + answer.body);
    }
}

// The braces make a JSON object with two arrays, as each inner pair starts with a string:
// {"valid": [...], "unverified": [...]}. Both keys are sent even when a list is empty.
void StandinProcess::setTokens(const std::vector<std::string>& valid,
                               const std::vector<std::string>& unverified) {
    setStateDocument("tokens", {{"valid", valid}, {"unverified", unverified}});
}

// The destructor calls this too, so after an explicit stop the child's stop runs a second time and
// must cope with a process that has already ended.
int StandinProcess::stop(std::chrono::milliseconds limit) { return process_->stop(limit); }

}  // namespace dovra::test
