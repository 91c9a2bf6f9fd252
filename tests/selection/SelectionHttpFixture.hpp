#pragma once

#include "foundation/FakeClock.hpp"
#include "platform/URLSessionTransport.hpp"
#include "selection/SelectionCall.hpp"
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

// Selection requests over the program's transport against the stand-in's "v1/polish". The
// token provider hands out a stale token until it is forced to refresh, when `fresh_` is off.
class SelectionHttpTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin().setStateDocument("tokens", {{"valid", {"fresh-token"}}});
        api_ =
            std::make_shared<DovraAPI>(baseUrl(), transport_, [this](bool force, std::stop_token) {
                if (force) ++refreshes_;
                return std::string(force || fresh_ ? "fresh-token" : "stale-token");
            });
    }

    // Scripts taken in order by the request ids the stand-in has not seen yet.
    void scriptInOrder(const nlohmann::json& scripts) {
        standin().setStateDocument("polish", {{"next", scripts}});
    }

    std::vector<RecordedRequest> polishRequests() { return standin().requests("/v1/polish"); }
    static std::string idOf(const RecordedRequest& request) {
        return request.header("x-dovra-polish-request");
    }
    static nlohmann::json bodyOf(const RecordedRequest& request) {
        return nlohmann::json::parse(request.body);
    }

    std::shared_ptr<SelectionCall> newCall() { return std::make_shared<SelectionCall>(clock_); }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<URLSessionTransport> transport_ =
        std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    std::shared_ptr<DovraAPI> api_;
    std::atomic<int> refreshes_{0};
    std::atomic<bool> fresh_{true};
};

}  // namespace dovra::test
