/*
 * Drives the polish and revision calls through a fake transport and checks what goes out and how
 * the answer is judged. A test scripts answers on a fresh fixture, makes the call, then inspects
 * the recorded requests or the error. Text passes a size check, becomes a JSON body, and the reply
 * is trimmed or turned into an APIError. The rules differ between selection polish, dictation
 * polish and revision, so the same text or answer is often run through more than one of them.
 */
#include "tests/kit/service/VoiceCallsFixture.hpp"

#include "foundation/Text.hpp"
#include "platform/APIError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <variant>

namespace dovra {
namespace {

using testing_support::FakeTransport;
using testing_support::sampleOptions;
using testing_support::VoiceCallsFixture;

// As the end of a text this counts as an instruction, which changes the size limit and can set
// purposeRewrite. It is 17 UTF-16 units long.
const std::string kInstruction = ". Summarize this.";

// `tail` after "x" filler, `units` UTF-16 units in all.
std::string sized(std::size_t units, const std::string& tail = "") {
    // The tail must not exceed units, or the unsigned subtraction wraps. For example, sized(5001,
    // kInstruction) is 4984 fillers plus the 17 units of the tail.
    return std::string(units - utf16Length(tail), 'x') + tail;
}

// Sets a template that must stay out of the body; the exact body comparison in the next test would
// show it. The strength and style are chosen to be told apart there as well.
VoiceOptions translatingTo(std::string target) {
    VoiceOptions options = sampleOptions();
    options.translationTarget = std::move(target);
    options.style = "business";
    options.strength = 5;
    options.template_ = "never sent";
    return options;
}

TEST(PolishRequestTest, SendsTheBodyWithSortedKeysUnderThePolishRequestId) {
    VoiceCallsFixture<FakeTransport> client;
    client.transport->answer(200, R"({"text":"x"})");
    // The spaces around and inside the text must arrive unchanged, since the body is compared byte
    // for byte. That comparison also fixes the key order.
    client.calls.polishRequest(" raw  text ", translatingTo("en"), true, "", "v1.9.p", {});
    // Copied, because requests() returns a temporary vector.
    const HTTPRequest request = client.transport->requests().at(0);
    EXPECT_EQ(
        stringOf(request.body),
        R"({"dictionary":"Dovra\tdobra, ドブラ\nKubernetes","inputMode":"dictation","recognizer":"device",)"
        R"("strength":5,"styleMode":"business","text":" raw  text ","translationTarget":"en"})");
    EXPECT_EQ(request.url, "http://127.0.0.1:43117/api/v1/polish");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.timeout, 900);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Dovra-Polish-Request"), "v1.9.p");
    EXPECT_EQ(request.header("Authorization"), "Bearer t1");
}

// The recognizer key is sent for dictation and left out for a selection. The purposeRewrite key
// needs four things together: dictation, more than 5000 units, a closing instruction in the text
// and no revision instruction. A revision instruction also removes the translation target. The
// body builder itself does not refuse long text, as the rows of 6001 units show.
TEST(PolishRequestTest, BodyKeysFollowModeInstructionAndLength) {
    struct Case {
        const char* name;
        std::string text;
        VoiceOptions options;
        bool dictation;
        std::string instruction;
        std::vector<std::string> keys;
    };
    const std::vector<std::string> selection{"dictionary", "inputMode", "strength", "styleMode",
                                             "text"};
    const std::vector<std::string> dictation{"dictionary", "inputMode", "recognizer",
                                             "strength",   "styleMode", "text"};
    const std::vector<std::string> rewrite{
        "dictionary", "inputMode", "purposeRewrite", "recognizer", "strength", "styleMode", "text"};
    const Case cases[] = {
        {"selection", "abc", sampleOptions(), false, "", selection},
        {"selection, long with an instruction", sized(6001, kInstruction), sampleOptions(), false,
         "", selection},
        {"dictation", "abc", sampleOptions(), true, "", dictation},
        {"dictation of 5000 with an instruction", sized(5000, kInstruction), sampleOptions(), true,
         "", dictation},
        {"dictation of 5001 with an instruction", sized(5001, kInstruction), sampleOptions(), true,
         "", rewrite},
        {"dictation of 5001 without", sized(5001), sampleOptions(), true, "", dictation},
        {"dictation of 6001 with an instruction", sized(6001, kInstruction), sampleOptions(), true,
         "", rewrite},
        {"with a target",
         "abc",
         translatingTo("de"),
         false,
         "",
         {"dictionary", "inputMode", "strength", "styleMode", "text", "translationTarget"}},
        {"revision drops the target",
         "abc",
         translatingTo("de"),
         false,
         "shorter",
         {"dictionary", "inputMode", "revisionInstruction", "strength", "styleMode", "text"}},
        {"instruction stops the rewrite flag",
         sized(5001, kInstruction),
         sampleOptions(),
         true,
         "shorter",
         {"dictionary", "inputMode", "recognizer", "revisionInstruction", "strength", "styleMode",
          "text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json body =
            DovraVoiceCalls::polishBody(c.text, c.options, c.dictation, c.instruction);
        std::vector<std::string> keys;
        // Keys come out sorted, so the expected lists must be in alphabetical order too.
        for (const auto& [key, value] : body.items()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(body.at("inputMode"), c.dictation ? "dictation" : "selection");
        EXPECT_EQ(body.at("text"), c.text);
        // The key lists decide whether the flag may appear; this checks that when it does, it is
        // true.
        if (body.contains("purposeRewrite")) {
            EXPECT_EQ(body.at("purposeRewrite"), true);
        }
    }
}

// One call and its expected fate. A refusal has to happen in the client, before the transport is
// reached.
struct GateCase {
    const char* name;
    std::function<void(DovraVoiceCalls&)> call;
    std::optional<APIError> refusal;  // nullopt: the request is sent
};

void runGates(const std::vector<GateCase>& cases) {
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case keeps the request count from carrying over.
        VoiceCallsFixture<FakeTransport> client;
        // Scripted for refused cases too, so a missing check shows as a sent request and not as an
        // unscripted one. The strength of 3 is what polishText accepts with sampleOptions();
        // another value would throw even though the request was sent.
        client.transport->answer(200, R"({"text":"Fine.","strength":3})");
        if (c.refusal) {
            try {
                c.call(client.calls);
                ADD_FAILURE() << "expected a refusal";
            } catch (const APIError& error) {
                EXPECT_EQ(error, *c.refusal);
            }
            client.expectNothingSent();
        } else {
            EXPECT_NO_THROW(c.call(client.calls));
            EXPECT_EQ(client.transport->requests().size(), 1u);
        }
    }
}

// The limit is 6000 UTF-16 units, raised to 120000 when the text ends with an instruction. Both
// limits are inclusive. An emoji counts as two units, so 3000 of them just fit and one more letter
// makes 6001.
TEST(PolishTextTest, RefusesOversizedDictationsBeforeSending) {
    const APIError tooLarge(413, "transcript_too_large");
    std::string emoji3000;
    for (int i = 0; i < 3000; ++i) emoji3000 += "😀";
    auto polishText = [](std::string text) {
        return
            [text](DovraVoiceCalls& calls) { calls.polishText(text, sampleOptions(), "id", {}); };
    };
    runGates({
        {"6000 units", polishText(sized(6000)), std::nullopt},
        {"6001 units", polishText(sized(6001)), tooLarge},
        {"6001 units with an instruction", polishText(sized(6001, kInstruction)), std::nullopt},
        {"3000 emoji (6000 units)", polishText(emoji3000), std::nullopt},
        {"3000 emoji and a letter", polishText(emoji3000 + "a"), tooLarge},
        {"120000 units with an instruction", polishText(sized(120000, kInstruction)), std::nullopt},
        {"120001 units with an instruction", polishText(sized(120001, kInstruction)), tooLarge},
    });
}

// Two units of measure apply here. The text needs at least two scalars after trimming and at most
// 6000 UTF-16 units, and unlike dictation a closing instruction does not raise that limit. The
// instruction is counted in scalars, from one after trimming up to 1000, and may not contain NUL.
TEST(RevisionTest, RefusesInvalidRevisionsBeforeSending) {
    const APIError invalid(400, "invalid_revision");
    auto revise = [](std::string text, std::string instruction) {
        return [text, instruction](DovraVoiceCalls& calls) {
            calls.revise(text, instruction, sampleOptions(), "id", {});
        };
    };
    std::string scalars1000;
    for (int i = 0; i < 1000; ++i) scalars1000 += "😀";  // 1000 scalars, 2000 units
    // The lone emoji is refused because it is one scalar despite its two units, and 1000 emoji
    // pass as an instruction despite their 2000 units. The NUL row gives the length 8 explicitly,
    // since a plain literal would stop at "short".
    runGates({
        {"two scalars", revise(" ab \n", "shorter"), std::nullopt},
        {"one scalar after trimming", revise("  a \n", "shorter"), invalid},
        {"one emoji (two units, one scalar)", revise("😀", "shorter"), invalid},
        {"6000 units", revise(sized(6000), "shorter"), std::nullopt},
        {"6001 units", revise(sized(6001), "shorter"), invalid},
        {"6001 units with a purpose", revise(sized(6001, kInstruction), "shorter"), invalid},
        {"instruction of 1000 scalars", revise("ab", scalars1000), std::nullopt},
        {"instruction of 1001 scalars", revise("ab", scalars1000 + "x"), invalid},
        {"instruction of spaces", revise("ab", "  \n "), invalid},
        {"instruction with NUL", revise("ab", std::string("short\0er", 8)), invalid},
    });
}

// The returned text is trimmed, and heardText in the answer does not reach the result. A strength
// of 99 is ignored here, whereas polishText would refuse it. Blank and missing text both end as
// no_clear_content.
TEST(RevisionTest, SendsTheInstructionAndReadsTheRewrite) {
    struct Case {
        const char* name;
        std::string answer;
        std::variant<VoiceTextResult, APIError> expected;
    };
    const Case cases[] = {
        {"rewrite and instruction",
         R"({"text":" Short. ","userInstruction":"make it short","heardText":"x"})",
         VoiceTextResult{"Short.", "", "make it short"}},
        {"no instruction", R"({"text":"Short.","strength":99})",
         VoiceTextResult{"Short.", "", std::nullopt}},
        {"blank text", R"({"text":"  \n"})", APIError(422, "no_clear_content")},
        {"no text", R"({"userInstruction":"x"})", APIError(422, "no_clear_content")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceCallsFixture<FakeTransport> client;
        client.transport->answer(200, c.answer);
        try {
            const VoiceTextResult result = client.calls.revise("The long text.", "make it short",
                                                               translatingTo("fr"), "v1.3.r", {});
            // Result and error are compared as the same variant type, so a success where an error
            // was expected fails, and the reverse too.
            EXPECT_EQ((std::variant<VoiceTextResult, APIError>(result)), c.expected);
        } catch (const APIError& error) {
            EXPECT_EQ((std::variant<VoiceTextResult, APIError>(error)), c.expected);
        }
        // Checked for the failing rows as well, because the request goes out before the answer is
        // judged. The options ask for French, yet a revision must not carry a target.
        const Json body = Json::parse(stringOf(client.transport->requests().at(0).body));
        EXPECT_EQ(body.at("revisionInstruction"), "make it short");
        EXPECT_EQ(body.at("inputMode"), "selection");
        EXPECT_FALSE(body.contains("translationTarget"));
        EXPECT_FALSE(body.contains("recognizer"));
        EXPECT_EQ(client.transport->requests().at(0).header("X-Dovra-Polish-Request"), "v1.3.r");
    }
}

// Selection polish looks just at the text, while polishText also requires the answer to report the
// expected strength. The strength is judged first: an empty answer lacks both and gives
// strength_unavailable, not no_speech. Blank text with the right strength gives no_speech for
// dictation and no_clear_content for a selection.
TEST(PolishTest, EachCallJudgesTheAnswerItsOwnWay) {
    struct Case {
        const char* name;
        std::string answer;
        std::variant<std::string, APIError> polished;   // selection polish
        std::variant<std::string, APIError> dictation;  // polishText
    };
    const Case cases[] = {
        {"good", R"({"text":" Fine. ","strength":3})", std::string("Fine."), std::string("Fine.")},
        {"blank", R"({"text":" \n ","strength":3})", APIError(422, "no_clear_content"),
         APIError(422, "no_speech")},
        {"other strength", R"({"text":"Fine.","strength":1})", std::string("Fine."),
         APIError(503, "strength_unavailable")},
        {"empty", "", APIError(422, "no_clear_content"), APIError(503, "strength_unavailable")},
    };
    using Outcome = std::variant<std::string, APIError>;
    // The return type is spelled out because the two paths return different types. Other
    // exceptions pass through and fail the test.
    auto outcome = [](const std::function<std::string()>& call) -> Outcome {
        try {
            return call();
        } catch (const APIError& error) {
            return error;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceCallsFixture<FakeTransport> client;
        // Queued twice because each of the two calls below takes one answer; polish runs first, so
        // its request is at index 0.
        client.transport->answer(200, c.answer);
        client.transport->answer(200, c.answer);
        EXPECT_EQ(outcome([&] {
                      // At 7000 units with a closing instruction, a dictation body would carry
                      // purposeRewrite, so its absence below shows that a selection does not.
                      return client.calls.polish(sized(7000, kInstruction), sampleOptions(), "a",
                                                 {});
                  }),
                  c.polished);
        EXPECT_EQ(
            outcome([&] { return client.calls.polishText("text", sampleOptions(), "b", {}); }),
            c.dictation);
        const Json selectionBody = Json::parse(stringOf(client.transport->requests().at(0).body));
        EXPECT_FALSE(selectionBody.contains("recognizer"));
        EXPECT_FALSE(selectionBody.contains("purposeRewrite"));
    }
}

// A second answer is deliberately not scripted, so a resend would be reported by the fake as well
// as by the count. The single token call shows that no other token was asked for after the 403.
TEST(PolishTest, A403WithoutTheUnverifiedMarkerIsNotResent) {
    VoiceCallsFixture<FakeTransport> client;
    client.transport->answer(403, R"({"error":"plan_required"})");
    EXPECT_THROW(client.calls.polish("text", sampleOptions(), "a", {}), APIError);
    EXPECT_EQ(client.transport->requests().size(), 1u);
    EXPECT_EQ(client.tokenCalls(), std::vector<bool>{false});
}

}  // namespace
}  // namespace dovra
