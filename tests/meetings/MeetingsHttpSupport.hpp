#pragma once

#include "meetings/MeetingService.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "tests/support/CallOutcome.hpp"
#include "tests/support/StandinTest.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovra::test {

using nlohmann::json;

// The meeting client over the program's transport against a stand-in of its own. The token
// provider hands out a stale token until it is forced to refresh when `stale_` is set.
class MeetingsHttpTest : public StandinTest {
protected:
    static constexpr const char* kTranscribe = "/v1/meetings/transcribe";
    static constexpr const char* kCaptions = "/v1/meetings/captions";
    static constexpr const char* kMinutes = "/v1/meetings/minutes";
    static constexpr const char* kStatus = "/v1/meetings/status";

    void SetUp() override {
        StandinTest::SetUp();
        allowToken();
        api_ =
            std::make_shared<DovraAPI>(baseUrl(), transport_, [this](bool force, std::stop_token) {
                if (force) ++refreshes_;
                return std::string(force || !stale_ ? "token" : "stale-token");
            });
        service_ = std::make_shared<MeetingService>(api_);
    }

    void allowToken() { standin().setTokens({"token"}); }

    // Clears every script, record and hold of the stand-in, keeping the token good.
    void resetStandin() {
        standin().reset();
        allowToken();
    }

    void scriptMeetings(const json& byPath, const json& byRequest = json::object()) {
        standin().setStateDocument("meetings", {{"byPath", byPath}, {"byRequest", byRequest}});
    }

    json meetingJobs() { return standin().stateDocument("meetingJobs").value_or(json::object()); }

    // The request ids the stand-in saw on `path` ("transcribe", "captions", "minutes").
    std::vector<std::string> idsSeen(const std::string& path) {
        std::vector<std::string> ids;
        const json jobs = meetingJobs();
        for (const auto& [id, job] : jobs.items()) {
            if (job.value("path", "") == path) ids.push_back(id);
        }
        return ids;
    }

    std::shared_ptr<URLSessionTransport> transport_ =
        std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    std::shared_ptr<DovraAPI> api_;
    std::shared_ptr<MeetingService> service_;
    std::atomic<int> refreshes_{0};
    bool stale_ = false;
};

}  // namespace dovra::test
