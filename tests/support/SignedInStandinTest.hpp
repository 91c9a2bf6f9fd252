#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra::test {

// A stand-in test with the program's transport and client, signed in with kToken, which the
// stand-in accepts.
class SignedInStandinTest : public StandinTest {
protected:
    static constexpr const char* kToken = "token";

    void SetUp() override {
        StandinTest::SetUp();
        standin().setTokens({kToken});
        api_ = std::make_shared<DovraAPI>(
            baseUrl(), transport_, [](bool, std::stop_token) { return std::string(kToken); });
    }

    std::shared_ptr<URLSessionTransport> transport_ =
        std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    std::shared_ptr<DovraAPI> api_;
};

}  // namespace dovra::test
