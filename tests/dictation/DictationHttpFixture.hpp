#pragma once

#include "foundation/FakeClock.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"
#include "tests/support/StandinTest.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace dovra::test {

// The program's voice calls over its real transport against a stand-in child, on virtual time.
class DictationHttpFixture : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        api_ = std::make_shared<DovraAPI>(
            baseUrl(), std::make_shared<URLSessionTransport>(DovraConfig::userAgent()),
            [](bool, std::stop_token) { return std::string("token"); });
        calls_ = std::make_shared<DovraVoiceCalls>(api_);
    }

    static VoiceOptions options() {
        VoiceOptions options;
        options.strength = 3;
        options.style = "standard";
        options.languages = {"en-US"};
        return options;
    }

    std::shared_ptr<DovraAPI> api_;
    std::shared_ptr<DovraVoiceCalls> calls_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

}  // namespace dovra::test
