#pragma once

#include "service/DovraAPI.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"
#include "tests/kit/service/FakeTransports.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dovra::testing_support {

inline VoiceOptions sampleOptions() {
    VoiceOptions options;
    options.strength = 3;
    options.style = "standard";
    options.translationTarget = "";
    options.languages = {"ja-JP", "en-US"};
    options.dictionary = "Dovra\tdobra, ドブラ\nKubernetes";
    options.template_ = "";
    return options;
}

// The voice calls over a client whose transport records every request. Tokens are "t1",
// "t2", ... and each provider call records whether it forced a refresh.
template <class Transport = FakeTransport>
class VoiceCallsFixture {
public:
    VoiceCallsFixture()
        : transport(std::make_shared<Transport>()),
          api(std::make_shared<DovraAPI>("http://127.0.0.1:43117/api", transport,
                                         [this](bool force, std::stop_token) {
                                             std::lock_guard guard(lock_);
                                             tokenCalls_.push_back(force);
                                             return "t" + std::to_string(tokenCalls_.size());
                                         })),
          calls(api) {}

    std::vector<bool> tokenCalls() const {
        std::lock_guard guard(lock_);
        return tokenCalls_;
    }
    // Nothing left the client: no token asked, no request sent.
    void expectNothingSent() const {
        EXPECT_TRUE(transport->requests().empty());
        EXPECT_TRUE(tokenCalls().empty());
    }

    std::shared_ptr<Transport> transport;
    std::shared_ptr<DovraAPI> api;
    DovraVoiceCalls calls;

private:
    mutable std::mutex lock_;
    std::vector<bool> tokenCalls_;
};

// The request's body with every occurrence of `boundary` replaced by "B".
inline std::string withPlainBoundary(const HTTPRequest& request, const std::string& boundary) {
    std::string body(request.body.begin(), request.body.end());
    for (std::size_t at = body.find(boundary); at != std::string::npos;
         at = body.find(boundary, at + 1)) {
        body.replace(at, boundary.size(), "B");
    }
    return body;
}

// The boundary named in a multipart request's Content-Type.
inline std::string boundaryOf(const HTTPRequest& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    if (type.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "not a multipart content type: " << type;
        return "<none>";
    }
    return type.substr(prefix.size());
}

// The query text of a URL, without "?".
inline std::string queryOf(const std::string& url) {
    const auto mark = url.find('?');
    return mark == std::string::npos ? std::string() : url.substr(mark + 1);
}

inline std::string pathOf(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace dovra::testing_support
