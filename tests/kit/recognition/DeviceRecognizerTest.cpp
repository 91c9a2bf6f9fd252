/*
 * Tests two layers: the text a recognition collects, and the recognizer that turns it into an
 * outcome. RecognizedText gathers finals and a latest partial until it is marked done or failed,
 * and waits for that by polling a clock. DeviceRecognizer passes audio, limits and cancels to a
 * backend and judges the text that comes back. Time is virtual, so waits run on a second thread
 * while the test waits for them to block and then advances the clock, cancels or requests a stop.
 */
#include "recognition/DeviceRecognizer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FakeClock.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/RecognizedText.hpp"
#include "tests/kit/audio/FakeRecognitionBackend.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;
using Outcome = DeviceRecognizer::Outcome;

// --- what was heard, joined -------------------------------------------------------------

struct JoinCase {
    const char* name;
    std::vector<std::string> finals;
    // The partial set after the last final; it joins as the last piece unless it is empty.
    std::string latest;
    std::optional<std::string> text;
};

class RecognizedTextJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(RecognizedTextJoin, JoinsWithASpaceUnlessAnyPieceIsKanaOrIdeographs) {
    RecognizedText heard;
    for (const std::string& piece : GetParam().finals) {
        // The final must replace this partial; otherwise "partial before ..." would show up in the
        // joined text.
        heard.setLatest("partial before " + piece);
        heard.addFinal(piece);
    }
    heard.setLatest(GetParam().latest);
    EXPECT_EQ(heard.text(), GetParam().text);
}

// One piece with kana or ideographs removes the spaces between all pieces, so "one", "two" and
// "テスト" give "onetwoテスト". Hangul does not count and keeps its spaces. With nothing heard the text
// is an empty string, not nullopt, which stands for failure.
INSTANTIATE_TEST_SUITE_P(
    Pieces, RecognizedTextJoin,
    ::testing::Values(JoinCase{"japanese", {"こんにちは", "世界"}, "", "こんにちは世界"},
                      JoinCase{"english", {"hello", "world"}, "", "hello world"},
                      JoinCase{"englishThenChinese", {"hello", "你好"}, "", "hello你好"},
                      JoinCase{"katakanaAnywhere", {"one", "two"}, "テスト", "onetwoテスト"},
                      JoinCase{"korean", {"안녕하세요", "세계"}, "", "안녕하세요 세계"},
                      JoinCase{"partialAtTheEnd", {"go", "forward"}, "ten", "go forward ten"},
                      JoinCase{"emptyPartialLeftOut", {"go"}, "", "go"},
                      JoinCase{"nothing", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecognizedText, FailureHidesEverythingHeardAndEndsIt) {
    RecognizedText heard;
    heard.addFinal("go forward");
    EXPECT_FALSE(heard.isDone());
    heard.markFailed();
    EXPECT_TRUE(heard.isDone());
    EXPECT_TRUE(heard.isFailed());
    EXPECT_EQ(heard.text(), std::nullopt);
}

TEST(RecognizedText, WaitEndsWithinOnePollAfterTheDeadline) {
    FakeClock clock;
    RecognizedText heard;
    const Clock::TimePoint start = clock.now();
    // Runs on its own thread, since the wait blocks until this thread moves the clock.
    auto waiting = std::async(std::launch::async, [&] { return heard.waitUntilDone(clock, 0.12); });
    // Polls at 50, 100 and 150 ms; the deadline at 120 ms is seen at the third.
    for (int poll = 0; poll < 3; ++poll) {
        // Advancing only once the poll is waiting makes each 50 ms step release exactly one poll.
        ASSERT_TRUE(clock.waitForWaiters(1));
        clock.advance(50ms);
    }
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(clock.now() - start, 150ms);
}

TEST(RecognizedText, WaitEndsAtTheFirstPollAfterDone) {
    FakeClock clock;
    RecognizedText heard;
    auto waiting = std::async(std::launch::async, [&] { return heard.waitUntilDone(clock, 5.0); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    heard.markDone();
    // One poll step is enough, although the limit is 5 seconds.
    clock.advance(50ms);
    EXPECT_TRUE(waiting.get());
}

TEST(RecognizedText, AStopRequestEndsTheWaitAtOnce) {
    FakeClock clock;
    RecognizedText heard;
    std::stop_source stop;
    auto waiting = std::async(std::launch::async,
                              [&] { return heard.waitUntilDone(clock, 5.0, stop.get_token()); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    stop.request_stop();
    // The clock has not moved, so only the stop can have ended the wait; the answer is false
    // because nothing was marked done.
    EXPECT_FALSE(waiting.get());
}

// --- the recognizer over a backend ------------------------------------------------------

class DeviceRecognizerTest : public ::testing::Test {
protected:
    // Finishes on another thread, letting virtual time run until it answers.
    template <typename F>
    auto finishing(F finish) {
        // Called directly, a finish that waits would block the only thread that advances the
        // clock.
        auto answer = std::async(std::launch::async, std::move(finish));
        while (answer.wait_for(0ms) != std::future_status::ready) {
            // The short timeout returns to the loop condition when no one is waiting, as when the
            // finish has just ended.
            if (clock->waitForWaiters(1, 10ms)) {
                clock->advance(50ms);
            }
        }
        return answer.get();
    }

    // Declared first because members are built in order: the backend takes this clock, and the
    // recognizer takes the backend.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<test::FakeRecognitionBackend> backend =
        std::make_shared<test::FakeRecognitionBackend>(clock);
    std::shared_ptr<DeviceRecognizer> recognizer = std::make_shared<DeviceRecognizer>(backend);
};

struct OutcomeCase {
    const char* name;
    std::optional<std::string> heard;  // none: the recognizer failed
    Outcome outcome;
    // What finishText() answers for the same input; nullopt also covers text that is too short.
    std::optional<std::string> sideText;
};

class DeviceRecognizerOutcome : public DeviceRecognizerTest,
                                public ::testing::WithParamInterface<OutcomeCase> {
protected:
    // Has to run before the finish. It ends the result either way, so finishing needs no clock
    // movement. An empty string is still something heard and leads to empty, while nullopt leads
    // to failed.
    void script() {
        if (GetParam().heard) {
            backend->result.addFinal(*GetParam().heard);
            backend->result.markDone();
        } else {
            backend->result.markFailed();
        }
    }
};

TEST_P(DeviceRecognizerOutcome, FinishAnswersTheOutcome) {
    script();
    EXPECT_EQ(recognizer->finish(4.0), GetParam().outcome);
    EXPECT_EQ(backend->lastLimit(), 4.0);
}

TEST_P(DeviceRecognizerOutcome, FinishTextAnswersOnlyTextOfTwoCharactersOrMore) {
    script();
    EXPECT_EQ(recognizer->finishText(2.5), GetParam().sideText);
    EXPECT_EQ(backend->lastLimit(), 2.5);
}

// Text is trimmed before it is judged, so " a " is one character. Length counts what a reader sees
// as characters: the thumb with a skin tone is two code points but one character, and gives no
// side text, while "日本" is two and passes.
INSTANTIATE_TEST_SUITE_P(
    Results, DeviceRecognizerOutcome,
    ::testing::Values(
        OutcomeCase{"sentence", " go forward\n", Outcome::heard("go forward"), "go forward"},
        OutcomeCase{"oneCharacter", " a ", Outcome::heard("a"), std::nullopt},
        OutcomeCase{"oneCluster", "👍🏽", Outcome::heard("👍🏽"), std::nullopt},
        OutcomeCase{"twoIdeographs", "日本", Outcome::heard("日本"), "日本"},
        OutcomeCase{"blank", " \n\t", Outcome::empty(), std::nullopt},
        OutcomeCase{"nothing", "", Outcome::empty(), std::nullopt},
        OutcomeCase{"failed", std::nullopt, Outcome::failed(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceRecognizerTest, RunningOutOfTimeFailsAfterTheLimit) {
    // Never marked done, so this text must not come out when the time is up.
    backend->result.addFinal("too late");
    const Clock::TimePoint start = clock->now();
    EXPECT_EQ(finishing([this] { return recognizer->finish(0.2); }), Outcome::failed());
    EXPECT_TRUE(backend->gaveUp());
    // The limit of 200 ms plus at most one 50 ms poll step.
    EXPECT_LE(clock->now() - start, 250ms);
    EXPECT_EQ(finishing([this] { return recognizer->finishText(0.1); }), std::nullopt);
}

TEST_F(DeviceRecognizerTest, IncompleteAudioFailsWithoutAskingTheBackend) {
    backend->result.addFinal("go forward");
    backend->result.markDone();
    recognizer->markIncomplete();
    EXPECT_TRUE(recognizer->isIncomplete());
    EXPECT_EQ(recognizer->finish(4.0), Outcome::failed());
    EXPECT_EQ(recognizer->finishText(2.5), std::nullopt);
    // The result was complete, so only the mark can have failed it, and zero finishes shows the
    // mark is looked at before the backend is called.
    EXPECT_EQ(backend->finishes(), 0);
}

TEST_F(DeviceRecognizerTest, GapFoundWhileFinishingFails) {
    backend->result.addFinal("go forward");
    backend->result.markDone();
    // The audio is still whole when finish() starts and is marked only while the backend finishes,
    // so the mark must be looked at again after the backend has answered.
    backend->onFinish = [this] { recognizer->markIncomplete(); };
    EXPECT_EQ(recognizer->finish(4.0), Outcome::failed());
    EXPECT_EQ(recognizer->finishText(2.5), std::nullopt);
}

// The clock never moves here: only the cancel can end the waits.
TEST_F(DeviceRecognizerTest, ACancelEndsAWaitingFinishAtOnce) {
    struct Case {
        const char* name;
        std::function<bool(DeviceRecognizer&)> finishGaveNothing;
    };
    const std::vector<Case> cases = {
        {"finish", [](DeviceRecognizer& r) { return r.finish(4.0) == Outcome::failed(); }},
        {"finishText", [](DeviceRecognizer& r) { return r.finishText(2.5) == std::nullopt; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A cancel lasts, so each case needs its own recognizer and backend; they share the
        // fixture's clock.
        auto fresh = std::make_shared<test::FakeRecognitionBackend>(clock);
        fresh->result.addFinal("go forward");
        auto waiting = std::make_shared<DeviceRecognizer>(fresh);
        auto answer = std::async(std::launch::async, [&] { return c.finishGaveNothing(*waiting); });
        // Makes sure the finish is already waiting; a cancel before that would only exercise the
        // path checked at the end of the loop.
        ASSERT_TRUE(clock->waitForWaiters(1));
        waiting->cancel();
        EXPECT_TRUE(answer.get());
        EXPECT_TRUE(waiting->isCancelled());
        // Once cancelled, finishing gives nothing without waiting.
        EXPECT_TRUE(c.finishGaveNothing(*waiting));
    }
}

TEST_F(DeviceRecognizerTest, AppendAndCancelReachTheBackend) {
    const PcmBuffer buffer(PcmFormat{SampleFormat::float32, 48000, 2, true}, 4096);
    recognizer->append(buffer);
    recognizer->append(buffer);
    EXPECT_EQ(backend->appends(), 2);
    EXPECT_EQ(backend->formats().front(), buffer.format());
    recognizer->cancel();
    EXPECT_EQ(backend->cancels(), 1);
}

}  // namespace
}  // namespace dovra
