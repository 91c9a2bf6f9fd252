#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json_fwd.hpp>

#include "auth/AuthService.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/RecordedRequest.hpp"

namespace dovra::test {

struct StandinProcessOptions {
    bool control = true;
    bool exitOnStdinEof = true;
    int port = 0;
    std::string bindAddress = "127.0.0.1";
    std::optional<std::filesystem::path> stateDir;
    std::vector<std::string> extraArguments;
    // How long the stand-in may take to print its port. Only a hang guard: a sanitized stand-in
    // that loads its recognizer first took 34 s with the machine building alongside.
    std::chrono::milliseconds startLimit = std::chrono::seconds(180);
};

// The built dovra-standin run as a child of the test, with its control interface: scripted
// answers, recorded requests, held answers and state. Control calls throw std::runtime_error
// when the stand-in refuses them. The destructor stops the child by its pid.
class StandinProcess {
public:
    StandinProcess();
    explicit StandinProcess(StandinProcessOptions options);
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    static std::filesystem::path binaryPath();
    static std::vector<std::string> argumentsFor(const StandinProcessOptions& options);

    int port() const { return port_; }
    std::string baseUrl() const;  // "http://127.0.0.1:<port>"
    // The service and the identity and token services it plays beneath its own address.
    dovra::AuthService::Endpoints endpoints() const {
        const std::string base = baseUrl();
        return {base, base + "/identitytoolkit", base + "/securetoken"};
    }
    const std::string& controlToken() const { return token_; }
    pid_t pid() const { return process_->pid(); }
    ChildProcess& process() { return *process_; }

    // Adds a scripted answer (a JSON object) or several (an array), see the control interface.
    void script(const nlohmann::json& script);
    // Removes the scripted answers, all or only those for `path`.
    void clear(const std::string& path = {});
    // Clears scripts, recorded requests and state, and releases held answers.
    void reset();
    // The requests recorded for `path` (all when empty), in arrival order.
    std::vector<RecordedRequest> requests(const std::string& path = {});
    // Waits in the stand-in until at least `count` requests to `path` arrived; throws when the
    // limit passes first.
    std::vector<RecordedRequest> waitForRequests(
        const std::string& path, std::size_t count,
        std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits in the stand-in until at least `count` requests to `path` were answered to their
    // last byte; throws when the limit passes first. Lists them all, answered or not.
    std::vector<RecordedRequest> waitForAnswered(
        const std::string& path, std::size_t count,
        std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Releases the answers held on `path` now (all when empty); returns how many.
    std::size_t release(const std::string& path = {});
    // Answers held and not yet released on `path` (all when empty).
    std::size_t held(const std::string& path = {});
    // Waits until exactly `count` answers are held on `path`; throws when the limit passes first.
    void waitForHeld(const std::string& path, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The stand-in's named state documents.
    std::optional<nlohmann::json> stateDocument(const std::string& name);
    void setStateDocument(const std::string& name, const nlohmann::json& document);
    // The bearer tokens "/_standin/echo" accepts, and those it refuses as not verified.
    void setTokens(const std::vector<std::string>& valid,
                   const std::vector<std::string>& unverified = {});
    // "/_standin/echo" and "/_standin/sink" on this instance.
    std::string echoUrl() const { return baseUrl() + "/_standin/echo"; }
    std::string sinkUrl() const { return baseUrl() + "/_standin/sink"; }

    // SIGTERM, a wait up to `limit`, SIGKILL as the last resort; returns the wait status. The
    // limit is a hang guard: the leak check at exit walks a loaded model's heap, slowly when
    // sanitized on a busy machine.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(90));

private:
    struct Answer;
    std::vector<RecordedRequest> waitInLog(const std::string& path, std::size_t count,
                                           std::chrono::milliseconds limit, bool answered);
    Answer call(const std::string& method, const std::string& pathAndQuery, const std::string& body,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

    StandinProcessOptions options_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    std::string token_;
};

}  // namespace dovra::test
