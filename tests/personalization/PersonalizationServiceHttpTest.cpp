#include "PersonalizationHttpSupport.hpp"

#include "foundation/Date.hpp"
#include "personalization/PersonalizationService.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidence.hpp"
#include "tests/support/RecordedRequest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace dovra::test {
namespace {

using nlohmann::json;

constexpr const char* kScript = "/v1/personalize/script";
constexpr const char* kProfile = "/v1/personalize/profile";
constexpr const char* kSpeakers = "/v1/personalize/speakers";

class PersonalizationServiceHttpTest : public PersonalizationHttpTest {
protected:
    void SetUp() override {
        // The base goes first, so that whatever it prepares is in place before the service is
        // built from api_.
        PersonalizationHttpTest::SetUp();
        // The callbacks hold their own copy of the shared pointer instead of the fixture, so they
        // stay valid for as long as the store does. The clock is fixed: time does not move in
        // these tests.
        store_ = PersonalizationStore::shared(
            scratch_ / "account", box_, [open = open_] { return open->load(); },
            [] { return Date::fromSecondsSince1970(1'700'000'000); });
        service_ = std::make_shared<PersonalizationService>(
            api_, store_, [open = open_] { return open->load(); });
    }

    // Gives the whole WAV file with its header, as the profile upload takes it. Where only the
    // samples are wanted, wavPCM cuts them out.
    Bytes reading(const char* clip = "sense_and_sensibility_01_austen_64kb-0870.wav") {
        return fileBytes(kLibrivox / clip);
    }

    // Set to false, this makes the store and the service see the account as closed at their next
    // look.
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<PersonalizationStore> store_;
    std::shared_ptr<PersonalizationService> service_;
};

TEST_F(PersonalizationServiceHttpTest, ReadsTheScriptsReadSteps) {
    // Without consent the call has to fail before anything is sent, which the empty request list
    // shows.
    EXPECT_EQ(personalOutcomeOf([&] { service_->script("en"); }), "consentRequired");
    EXPECT_TRUE(standin().requests(kScript).empty());
    store_->grantConsent(Date::fromSecondsSince1970(1));

    // The built-in English script mixes read steps with entries to pass over.
    const auto english = service_->script("en-GB");
    EXPECT_EQ(english.steps, (std::vector<PersonalizationService::Step>{
                                 {"The quick brown fox jumps over the lazy dog."},
                                 {"She sells sea shells by the sea shore, every summer."}}));
    EXPECT_EQ(english.maxSeconds, 90);
    // The tag goes out as given, region included.
    EXPECT_EQ(json::parse(standin().requests(kScript).back().body), (json{{"language", "en-GB"}}));

    struct Case {
        const char* name;
        json answer;
        std::vector<std::string> steps;
        int maxSeconds;
    };
    // An untyped step is no read step, so the sentences step in, trimmed and without blanks: " one
    // ", "", "two" gives "one", "two". Only the boolean true makes a step free, so "yes" leaves
    // "y" in. A sentences list that holds a number gives no steps. maxSeconds is 60 when absent or
    // a string, and 45.9 is cut to 45.
    const std::vector<Case> cases = {
        {"untyped steps fall back to the sentences",
         {{"steps", {{{"text", "a"}}}}, {"sentences", {" one ", "", "two"}}, {"maxSeconds", 30}},
         {"one", "two"},
         30},
        {"a free read step is skipped",
         {{"steps",
           {{{"type", "read"}, {"text", "x"}, {"free", true}},
            {{"type", "read"}, {"text", "y"}, {"free", "yes"}}}}},
         {"y"},
         60},
        {"a string maxSeconds", {{"maxSeconds", "45"}}, {}, 60},
        {"a fraction", {{"maxSeconds", 45.9}, {"sentences", {"s", 3}}}, {}, 45},
        {"steps holding a text", {{"steps", {"read this"}}, {"sentences", {"z"}}}, {"z"}, 60},
    };
    for (const Case& c : cases) {
        standin().setStateDocument("personalizeScripts", json{{"fr", c.answer}});
        const auto script = service_->script("fr");
        std::vector<std::string> texts;
        for (const auto& step : script.steps) texts.push_back(step.text);
        EXPECT_EQ(texts, c.steps) << c.name;
        EXPECT_EQ(script.maxSeconds, c.maxSeconds) << c.name;
    }
}

TEST_F(PersonalizationServiceHttpTest, RefusesAnswersThatAreNoObject) {
    store_->grantConsent(Date::fromSecondsSince1970(1));
    const Bytes audio = {1, 2, 3};
    // All three bodies arrive with status 200: a page, valid JSON that is an array, and nothing.
    // The 502 in the outcome is therefore the client's own verdict, not the server's status.
    for (const char* body : {"<html><body>Gateway</body></html>", "[]", ""}) {
        standin().script({{"path", kScript}, {"status", 200}, {"body", body}});
        EXPECT_EQ(personalOutcomeOf([&] { service_->script("en"); }), "502 invalid_answer") << body;
        standin().script({{"path", kSpeakers}, {"status", 200}, {"body", body}});
        EXPECT_EQ(personalOutcomeOf([&] { service_->speakers(audio, audio, {"en"}); }),
                  "502 invalid_answer")
            << body;
    }
    // A refusal keeps its own code.
    standin().script({{"path", kScript}, {"status", 429}, {"json", {{"error", "rate_limited"}}}});
    EXPECT_EQ(personalOutcomeOf([&] { service_->script("en"); }), "429 rate_limited");
}

TEST_F(PersonalizationServiceHttpTest, AnalysesAReadingAndStoresIt) {
    EXPECT_EQ(personalOutcomeOf([&] { service_->submitReading(reading(), "en"); }),
              "consentRequired");
    store_->grantConsent(Date::fromSecondsSince1970(1));
    standin().setStateDocument("personalizeSwaps",
                               json::array({{{"spoken", "marry"}, {"written", "Mary"}}}));
    const VoiceAnalysis analysis = service_->submitReading(reading(), "en");
    // The analysis handed back and the stored one must be the same.
    EXPECT_EQ(store_->analysis(), analysis);
    EXPECT_EQ(analysis.swaps, (std::vector<VoiceAnalysis::Swap>{{"marry", "Mary"}}));
    EXPECT_FALSE(analysis.words.empty());
    ASSERT_FALSE(analysis.traits.empty());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(analysis.traits[0].rfind("pitch ", 0), 0u) << analysis.traits[0];
    EXPECT_NE(analysis.summary.find("Hz"), std::string::npos);
    const RecordedRequest upload = standin().requests(kProfile).back();
    // A reading sends no mode. Only submitRecordings adds mode=recording to the query.
    EXPECT_EQ(upload.query, "language=en");
    EXPECT_EQ(upload.header("content-type"), "audio/wav");
}

TEST_F(PersonalizationServiceHttpTest, SendsPlainLanguageTagsOnly) {
    store_->grantConsent(Date::fromSecondsSince1970(1));
    // The first tag passes unchanged. The other four, among them the empty one and the one with an
    // underscore, are replaced by "en" instead of being sent or refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zh-Hant-TW", "language=zh-Hant-TW"},
        {"", "language=en"},
        {"en_US", "language=en"},
        {"e", "language=en"},
        {"fra-x", "language=en"},
    };
    for (const auto& [language, query] : cases) {
        standin().script({{"path", kProfile}, {"json", {{"profile", json::object()}}}});
        // One byte is enough as audio here, because the scripted answer is given whatever the body
        // holds.
        service_->submitReading({1}, language);
        EXPECT_EQ(standin().requests(kProfile).back().query, query) << language;
    }
    standin().script({{"path", kProfile}, {"json", {{"profile", json::object()}}}});
    // The answer names no mode, so a recording gets no profile from it, while a reading accepts
    // the same answer.
    EXPECT_EQ(service_->submitRecordings({1}, "de-AT"), std::nullopt);
    EXPECT_EQ(standin().requests(kProfile).back().query, "language=de-AT&mode=recording");
}

TEST_F(PersonalizationServiceHttpTest, ChecksTheUpload) {
    store_->grantConsent(Date::fromSecondsSince1970(1));
    const Bytes pcm = wavPCM(reading());
    const Bytes eightBit = [&] {
        Bytes wav = makeWAV(pcm, 16000);
        // Byte 34 of a plain WAV header is the low byte of the bits per sample, so this turns 16
        // into 8 and leaves the samples alone.
        wav[34] = 8;
        return wav;
    }();
    // 16 kHz mono at 16 bits is 32,000 bytes a second, so the 20,000 bytes of the fourth case last
    // 0.625 s. Each case has one thing wrong, so its code can have only one cause.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes{'a', 'b'}, "400 invalid_audio"},
        {eightBit, "422 unsupported_audio"},
        {makeWAV(pcm, 22050), "422 unsupported_audio"},
        {makeWAV(Bytes(pcm.begin(), pcm.begin() + 20000), 16000), "422 too_short"},
        {Bytes(17 * 1024 * 1024, 0), "413 too_large"},
    };
    for (const auto& [body, outcome] : cases) {
        EXPECT_EQ(personalOutcomeOf([&] { service_->submitReading(body, "en"); }), outcome)
            << outcome;
    }
    // An answer without a profile object.
    for (const json& answer : {json{{"profile", "text"}}, json::object()}) {
        standin().script({{"path", kProfile}, {"json", answer}});
        EXPECT_EQ(personalOutcomeOf([&] { service_->submitReading({1}, "en"); }),
                  "502 profile_failed");
    }
    // For a reading, a body that is no JSON ends as profile_failed, not as the invalid_answer of
    // the script and speaker calls.
    standin().script({{"path", kProfile}, {"status", 200}, {"body", "<html>"}});
    EXPECT_EQ(personalOutcomeOf([&] { service_->submitReading({1}, "en"); }), "502 profile_failed");
    // None of the failures above may leave an analysis behind.
    EXPECT_EQ(store_->analysis(), std::nullopt);
}

TEST_F(PersonalizationServiceHttpTest, DropsAnUploadWhoseProfileWasClearedOrWithdrawn) {
    // Clearing the profile during the upload ends as accountChanged. A reset or a closed account
    // ends as consentRequired.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"accountChanged", [&] { store_->clearProfile(); }},
        {"consentRequired", [&] { store_->reset(); }},
        {"consentRequired", [&] { *open_ = false; }},
    };
    for (const auto& [outcome, change] : cases) {
        *open_ = true;
        // Granted in each round, since the reset of an earlier round took the consent away.
        store_->grantConsent(Date::fromSecondsSince1970(1));
        standin().script({{"path", kProfile}, {"then", "serve"}, {"hold", true}});
        std::string result;
        std::thread upload(
            [&] { result = personalOutcomeOf([&] { service_->submitReading(reading(), "en"); }); });
        // Once the request is held, the service is past its checks at the start, so the change is
        // sure to fall between sending and storing. The result is read only after the join.
        standin().waitForHeld(kProfile, 1);
        change();
        standin().release(kProfile);
        upload.join();
        EXPECT_EQ(result, outcome);
        EXPECT_FALSE(store_->analysedAt().has_value()) << outcome;
    }
}

TEST_F(PersonalizationServiceHttpTest, TakesOnlyAShareBetweenZeroAndOne) {
    const Bytes audio = {1, 2, 3};
    // Both ends of the range count. The boolean and the text are no numbers and give no share,
    // even though "0.5" would read as one.
    const std::vector<std::pair<json, std::optional<double>>> cases = {
        {1.0, 1.0},
        {0, 0.0},
        {0.95, 0.95},
        {1.2, std::nullopt},
        {-0.1, std::nullopt},
        {true, std::nullopt},
        {"0.5", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [share, expected] : cases) {
        standin().script({{"path", kSpeakers}, {"json", {{"selfShare", share}}}});
        EXPECT_EQ(service_->speakers(audio, audio, {"en", "de"}), expected) << share.dump();
    }
    const json body = json::parse(standin().requests(kSpeakers).back().body);
    // "AQID" is the Base64 form of the bytes 1, 2, 3.
    EXPECT_EQ(body, (json{{"audio", "AQID"}, {"reference", "AQID"}, {"languages", {"en", "de"}}}));
    // Recording mode needs its "mode".
    standin().script(
        {{"path", kProfile}, {"json", {{"mode", "recording"}, {"profile", {{"a", 1}}}}}});
    EXPECT_EQ(service_->submitRecordings({1}, "en"), (json{{"a", 1}}));
    standin().script(
        {{"path", kProfile}, {"json", {{"mode", "reading"}, {"profile", {{"a", 1}}}}}});
    EXPECT_EQ(service_->submitRecordings({1}, "en"), std::nullopt);
}

TEST_F(PersonalizationServiceHttpTest, TellsTheReaderFromASyntheticVoice) {
    // The reference comes from another clip than the two compared with it, so a match has to rest
    // on the voice and not on equal audio.
    const Bytes reference = *VoiceEvidence::referenceWAV(
        wavPCM(reading("sense_and_sensibility_01_austen_64kb-0870.wav")), 16000);
    const std::vector<const char*> clips = {"sense_and_sensibility_01_austen_64kb-0890.wav",
                                            "sense_and_sensibility_01_austen_64kb-0920.wav"};
    const auto synthetic = syntheticVoice(
        "Elinor, this eldest daughter, whose advice was so effectual, possessed a strength of "
        "understanding.",
        scratch_, "espeak");
    // The synthetic voice takes the same way through AAC as the reader's clips, so the encoding
    // cannot be what tells them apart.
    const double other =
        *service_->speakers(asDictation(synthetic, scratch_, "espeak"), reference, {"en"});
    for (const char* clip : clips) {
        const double own =
            *service_->speakers(asDictation(kLibrivox / clip, scratch_, clip), reference, {"en"});
        // Only the order of the two shares is checked, with no fixed threshold.
        EXPECT_GT(own, other) << clip;
        RecordProperty(clip, std::to_string(own) + " against " + std::to_string(other));
    }
    // The reference against itself is the whole share.
    EXPECT_DOUBLE_EQ(*service_->speakers(reference, reference, {}), 1.0);
}

}  // namespace
}  // namespace dovra::test
