// The progress stream's line protocol: lines cut across chunks, the limits on lines and
// progress lines, the result line's rules, and the end of the stream.

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/APIError.hpp"
#include "service/ProgressStreamParser.hpp"

namespace dovra {

// Readable failures.
void PrintTo(const ProgressStage& stage, std::ostream* out) {
    *out << "stage(" << stage.name << ", " << stage.index << ", " << stage.total << ")";
}
void PrintTo(const ProgressLive& live, std::ostream* out) {
    *out << "live(" << live.text << ", " << (live.raw ? "raw" : "polished") << ")";
}
void PrintTo(const ProgressUpload& upload, std::ostream* out) {
    *out << "upload(" << upload.sent << ", " << upload.total << ")";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ParserTest : public ::testing::Test {
protected:
    ProgressHandler record() {
        return [this](const ProgressEvent& event) { events.push_back(event); };
    }

    // Feeds the chunks in order, then finishes.
    StreamResult run(const std::vector<std::string>& chunks) {
        for (const auto& chunk : chunks) parser.feed(chunk, record());
        return parser.finish(record());
    }

    // The code of the APIError that feeding and finishing the chunks ends with.
    std::string failure(const std::vector<std::string>& chunks) {
        try {
            run(chunks);
        } catch (const APIError& error) {
            EXPECT_EQ(error.status, 0);
            return error.code;
        }
        return "no error";
    }

    ProgressStreamParser parser;
    std::vector<ProgressEvent> events;
};

const std::string kResult = R"({"type":"result","status":200,"body":{"text":"hi"}})";
const Bytes kResultBody = bytesOf(R"({"text":"hi"})");

// A progress line padded with a "pad" member to exactly `bytes` bytes.
std::string paddedLine(std::size_t bytes, const std::string& members) {
    std::string head = R"({"type":"progress",)" + members + R"(,"pad":")";
    std::string tail = "\"}";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ParserTest, ProgressThenResultGivesTheStageAndTheResultBody) {
    auto result = run({R"({"type":"progress","stage":"accepted"})"
                       "\n" +
                       kResult + "\n"});
    EXPECT_EQ(result, (StreamResult{200, kResultBody}));
    EXPECT_THAT(events, ElementsAre(ProgressEvent(ProgressStage{"accepted", 0, 0})));
}

TEST_F(ParserTest, LinesSplitAcrossChunksAndCrLfEndsAreReadWhole) {
    std::string stream =
        "{\"type\":\"progress\",\"stage\":\"batch\",\"index\":2,\"total\":5}\r\n"
        "\r\n   \n" +
        kResult + "\r\n";
    std::vector<std::string> pieces;
    for (char c : stream) pieces.emplace_back(1, c);  // one byte at a time
    EXPECT_EQ(run(pieces), (StreamResult{200, kResultBody}));
    EXPECT_THAT(events, ElementsAre(ProgressEvent(ProgressStage{"batch", 2, 5})));
}

TEST_F(ParserTest, ResultWithoutAFinalLineFeedIsTakenAtTheEnd) {
    parser.feed(kResult, record());
    EXPECT_FALSE(parser.result());
    EXPECT_EQ(parser.finish(record()), (StreamResult{200, kResultBody}));
}

TEST_F(ParserTest, NothingAfterTheResultIsRead) {
    // Neither the later progress line nor the garbage that would be an error is looked at.
    auto result = run({kResult + "\n" + R"({"type":"progress","stage":"accepted"})" + "\n" +
                       "not json \"type\":\"result\"\n" + std::string(2'000'000, 'x')});
    EXPECT_EQ(result.status, 200);
    EXPECT_THAT(events, IsEmpty());
}

TEST_F(ParserTest, EndWithoutAResultIsIncomplete) {
    EXPECT_EQ(failure({}), "voice_stream_incomplete");
    EXPECT_EQ(failure({R"({"type":"progress","stage":"accepted"})"
                       "\n"}),
              "voice_stream_incomplete");
    EXPECT_EQ(events.size(), 1u);  // delivered before the stream failed
}

TEST_F(ParserTest, LineLimitCountsTheBytesBeforeTheLineFeed) {
    // The longest line allowed, a JSON result padded with spaces, is parsed...
    std::string longest = kResult;
    longest += std::string(ProgressStreamParser::kMaxLineBytes - longest.size(), ' ');
    ASSERT_EQ(longest.size(), 1'056'768u);
    EXPECT_EQ(run({longest.substr(0, 500'000), longest.substr(500'000) + "\n"}).status, 200);

    // ...one byte more is refused as soon as that byte arrives, LF or not.
    ProgressStreamParser tooLong;
    tooLong.feed(std::string(1'056'768, ' '), nullptr);
    EXPECT_THROW(
        {
            try {
                tooLong.feed("x", nullptr);
            } catch (const APIError& error) {
                EXPECT_EQ(error.code, "response_too_large");
                throw;
            }
        },
        APIError);
}

struct InvalidCase {
    const char* name;
    std::string line;
};

// `levels` arrays inside one another as the value of "body" (or of "deep" in a progress line).
// 300,000 of them fit in one line under the line limit; the tree functions that copy and write
// the body recurse once per level.
std::string deeplyNestedLine(const std::string& head, int levels) {
    return head + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
}
const std::string kDeepResult =
    deeplyNestedLine(R"({"type":"result","status":200,"body":{"text":"hi","deep":)", 300'000) + "}";

class InvalidResultTest : public ParserTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidResultTest, IsRefused) {
    EXPECT_EQ(failure({GetParam().line + "\n"}), "voice_stream_invalid");
}

INSTANTIATE_TEST_SUITE_P(
    ResultLines, InvalidResultTest,
    ::testing::Values(InvalidCase{"Status99", R"({"type":"result","status":99,"body":{}})"},
                      InvalidCase{"Status600", R"({"type":"result","status":600,"body":{}})"},
                      InvalidCase{"StatusText", R"({"type":"result","status":"200","body":{}})"},
                      InvalidCase{"StatusBoolean", R"({"type":"result","status":true,"body":{}})"},
                      InvalidCase{"BodyArray", R"({"type":"result","status":200,"body":[1]})"},
                      InvalidCase{"BodyString", R"({"type":"result","status":200,"body":"{}"})"},
                      InvalidCase{"BodyMissing", R"({"type":"result","status":200})"},
                      InvalidCase{"NotJsonButNamesAResult", R"(oops {"type":"result" truncated)"},
                      InvalidCase{"ArrayNamingAResult",
                                  R"([{"type":"result","status":200,"body":{}}])"},
                      InvalidCase{"BodyNestedPastTheLimit", kDeepResult}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParserTest, StatusBoundsAndFractionsOfAResult) {
    EXPECT_EQ(run({R"({"type":"result","status":100,"body":{}})"}).status, 100);
    ProgressStreamParser last;
    last.feed(R"({"type":"result","status":599.9,"body":{"b":1,"a":[]}})", nullptr);
    // The integer part counts; the body is written compact with sorted keys.
    EXPECT_EQ(last.finish(nullptr), (StreamResult{599, bytesOf(R"({"a":[],"b":1})")}));
}

TEST_F(ParserTest, OtherLinesAreIgnoredQuietly) {
    auto result =
        run({"not json\n"
             "[1,2]\n"
             "{}\n"
             "{\"type\":7,\"stage\":\"accepted\"}\n"
             "{\"stage\":\"accepted\"}\n"
             "{\"type\":\"hello\",\"stage\":\"accepted\"}\n"
             "{\"type\": \"result\" spaced, so not the marker\n"
             "\xC2\xA0{\"type\":\"progress\",\"stage\":\"recognized\",\"live\":\"a\xFF\"}"
             "\xE2\x80\xA8\n" +
             kResult});
    EXPECT_EQ(result.status, 200);
    // Unicode white space around a line is trimmed and invalid UTF-8 replaced, not refused.
    EXPECT_THAT(events, ElementsAre(ProgressEvent(ProgressStage{"recognized", 0, 0}),
                                    ProgressEvent(ProgressLive{"a\xEF\xBF\xBD", false})));
}

TEST_F(ParserTest, DeeplyNestedLinesEndNothingButThemselves) {
    ASSERT_LT(kDeepResult.size(), ProgressStreamParser::kMaxLineBytes);
    const std::string deepProgress =
        deeplyNestedLine(R"({"type":"progress","stage":"batch","deep":)", 300'000);
    // A progress line nested too deep is ignored like any line that is not JSON; what came
    // before and after it is kept.
    auto result = run({R"({"type":"progress","stage":"accepted"})"
                       "\n" +
                           deepProgress + "\n",
                       R"({"type":"progress","stage":"recognized"})"
                       "\n" +
                           kResult + "\n"});
    EXPECT_EQ(result, (StreamResult{200, kResultBody}));
    EXPECT_THAT(events, ElementsAre(ProgressEvent(ProgressStage{"accepted", 0, 0}),
                                    ProgressEvent(ProgressStage{"recognized", 0, 0})));

    // A result line nested too deep is an invalid stream, after the progress before it.
    ProgressStreamParser second;
    std::vector<ProgressEvent> heard;
    auto hear = [&](const ProgressEvent& event) { heard.push_back(event); };
    second.feed(R"({"type":"progress","stage":"accepted"})"
                "\n",
                hear);
    try {
        second.feed(kDeepResult + "\n", hear);
        ADD_FAILURE() << "no error";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "voice_stream_invalid");
    }
    EXPECT_THAT(heard, ElementsAre(ProgressEvent(ProgressStage{"accepted", 0, 0})));
}

TEST_F(ParserTest, OnlyTheFirst64UsableProgressLinesCount) {
    std::string stream;
    for (int i = 0; i < 10; ++i)
        stream += R"({"type":"progress"})"
                  "\n";  // count, no event
    for (int i = 0; i < 54; ++i)
        stream += R"({"type":"progress","stage":"a"})"
                  "\n";
    stream += R"({"type":"progress","stage":"sixty-fifth"})"
              "\n" +
              kResult;
    run({stream});
    ASSERT_EQ(events.size(), 54u);
    EXPECT_EQ(std::get<ProgressStage>(events.back()).name, "a");
}

TEST_F(ParserTest, LongProgressLinesNeedLiveTextAndDoNotCount) {
    std::string plain1024 = paddedLine(1024, R"("stage":"accepted")");
    std::string plain1025 = paddedLine(1025, R"("stage":"drafted")");
    std::string live262144 = paddedLine(262'144, R"("stage":"recognized","live":"ab")");
    std::string live262145 = paddedLine(262'145, R"("stage":"recognized","live":"cd")");
    std::string stream =
        plain1024 + "\n" + plain1025 + "\n" + live262144 + "\n" + live262145 + "\n";
    // The limit is on the line as received: white space around it counts too.
    stream += "  " + paddedLine(1023, R"("stage":"reviewed")") + "\n";
    // 1025 plain bytes that were skipped did not use up one of the 64.
    for (int i = 0; i < 62; ++i)
        stream += R"({"type":"progress","stage":"b"})"
                  "\n";
    run({stream + kResult});
    ASSERT_EQ(events.size(), 65u);
    EXPECT_EQ(events[0], ProgressEvent(ProgressStage{"accepted", 0, 0}));
    EXPECT_EQ(events[1], ProgressEvent(ProgressStage{"recognized", 0, 0}));
    EXPECT_EQ(events[2], ProgressEvent(ProgressLive{"ab", false}));
    EXPECT_EQ(events[3], ProgressEvent(ProgressStage{"b", 0, 0}));
    EXPECT_EQ(events[64], ProgressEvent(ProgressStage{"b", 0, 0}));
}

TEST_F(ParserTest, LiveTextOnlyFromRecognizedLinesAndRawOnlyForTrue) {
    run({R"({"type":"progress","stage":"recognized","live":{"text":"ab","liveRaw":true}})"
         "\n"
         R"({"type":"progress","stage":"recognized","live":"cd","liveRaw":true})"
         "\n"
         R"({"type":"progress","stage":"recognized","live":{"text":"ef"},"liveRaw":1})"
         "\n"
         R"({"type":"progress","stage":"recognized","live":{"text":"gh","liveRaw":"true"}})"
         "\n"
         R"({"type":"progress","stage":"recognized","live":{"liveRaw":true}})"
         "\n"
         R"({"type":"progress","stage":"drafted","live":"ij"})"
         "\n" +
         kResult});
    EXPECT_THAT(events, ElementsAre(ProgressEvent(ProgressStage{"recognized", 0, 0}),
                                    ProgressEvent(ProgressLive{"ab", true}),
                                    ProgressEvent(ProgressStage{"recognized", 0, 0}),
                                    ProgressEvent(ProgressLive{"cd", true}),
                                    ProgressEvent(ProgressStage{"recognized", 0, 0}),
                                    ProgressEvent(ProgressLive{"ef", false}),
                                    ProgressEvent(ProgressStage{"recognized", 0, 0}),
                                    ProgressEvent(ProgressLive{"gh", false}),
                                    ProgressEvent(ProgressStage{"recognized", 0, 0}),
                                    ProgressEvent(ProgressStage{"drafted", 0, 0})));
}

TEST_F(ParserTest, StepsOutOfOrderBecomeZeroAndZero) {
    run({R"({"type":"progress","stage":"batch","index":3,"total":2})"
         "\n"
         R"({"type":"progress","stage":"batch","index":-1,"total":2})"
         "\n"
         R"({"type":"progress","stage":"batch","index":1,"total":0})"
         "\n"
         R"({"type":"progress","stage":"batch","index":"1","total":2})"
         "\n"  // index 0
         R"({"type":"progress","stage":"batch","index":2.7,"total":4.2})"
         "\n"
         R"({"type":"progress","stage":"batch","index":2,"total":2})"
         "\n" +
         kResult});
    EXPECT_THAT(events, ElementsAre(ProgressEvent(ProgressStage{"batch", 0, 0}),
                                    ProgressEvent(ProgressStage{"batch", 0, 0}),
                                    ProgressEvent(ProgressStage{"batch", 0, 0}),
                                    ProgressEvent(ProgressStage{"batch", 0, 2}),
                                    ProgressEvent(ProgressStage{"batch", 2, 4}),
                                    ProgressEvent(ProgressStage{"batch", 2, 2})));
}

}  // namespace
}  // namespace dovra
