// The stand-in hears uploaded speech with the on-device recognizer when no test scripted it; the
// words are compared without case and punctuation.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/AACEncoder.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra {
namespace {

using test::kGoForward;

// The recording is read and encoded anew at every call, so a test may use this just after SetUp
// has found the file.
Bytes goForwardAac() { return AACEncoder::encode(test::rawSamples(kGoForward), 0.0); }

class StandinHearingTest : public test::StandinTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
        // the recording reports a skip instead of a failure.
        if (!std::filesystem::exists(kGoForward)) {
            GTEST_SKIP() << "needs pocketsphinx-testdata";
        }
        test::StandinTest::SetUp();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        api_ = std::make_shared<DovraAPI>(
            baseUrl(), transport_, [](bool, std::stop_token) { return std::string("token"); });
        calls_ = std::make_unique<DovraVoiceCalls>(api_);
        options_.strength = 3;
        options_.style = "standard";
        options_.languages = {"en-US"};
    }

    std::shared_ptr<URLSessionTransport> transport_ =
        std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    std::shared_ptr<DovraAPI> api_;
    std::unique_ptr<DovraVoiceCalls> calls_;
    VoiceOptions options_;
};

TEST_F(StandinHearingTest, FinishUploadOfRealSpeechIsHeard) {
    // Nothing is scripted for the id "v1.hear.a", so the words have to come from the audio itself.
    const VoiceTextResult result =
        calls_->finish(goForwardAac(), options_, "v1.hear.a", 0, false, ProgressHandler(), {});
    EXPECT_EQ(test::spoken(result.heard), "go forward ten meters");
    EXPECT_FALSE(result.text.empty());
}

TEST_F(StandinHearingTest, ScriptedAnswersStillComeFirst) {
    // The script is keyed by request id and must name the id passed to finish below; under another
    // id the recording would be recognized instead.
    standin().setStateDocument("voice",
                               {{"byRequest", {{"v1.hear.b", {{"text", "scripted words"}}}}}});
    const VoiceTextResult result =
        calls_->finish(goForwardAac(), options_, "v1.hear.b", 0, false, ProgressHandler(), {});
    // Scripted words come back exactly as written, so they are compared without test::spoken.
    EXPECT_EQ(result.heard, "scripted words");
}

}  // namespace
}  // namespace dovra
