#pragma once

#include <string>

namespace dovra::standin {

class HoldGate;
class RequestLog;
class ScriptBook;
class StandinState;
struct StandinRequest;
struct StandinResponse;

// The test-only control paths under "/_control/": scripted answers, the request log, held
// answers and the state. Every call must carry the instance's random token in
// "x-standin-control", so another local user cannot script an instance that is not theirs.
class ControlInterface {
public:
    static constexpr const char* kPathPrefix = "/_control/";
    static constexpr const char* kTokenHeader = "x-standin-control";

    ControlInterface(std::string token, ScriptBook& scripts, RequestLog& log, HoldGate& holds,
                     StandinState& state);

    // 32 random bytes as 64 lower-case hex digits.
    static std::string makeToken();

    const std::string& token() const { return token_; }
    void handle(const StandinRequest& request, StandinResponse& response);

private:
    bool authorized(const StandinRequest& request) const;
    void handleState(const StandinRequest& request, StandinResponse& response,
                     const std::string& name);

    std::string token_;
    ScriptBook& scripts_;
    RequestLog& log_;
    HoldGate& holds_;
    StandinState& state_;
};

}  // namespace dovra::standin
