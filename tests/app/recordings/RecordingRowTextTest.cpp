// What a row of the recordings list says, and the capture row's elapsed time.

#include "recordings/RecordingRowText.hpp"

#include "foundation/Localization.hpp"
#include "meetings/Recording.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace dovra::test {
namespace {

using RecordingRowText::Mark;

// Expected labels come from the same table the app reads, so the tests hold for whatever wording
// the table has.
std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }

TEST(RecordingRowTextTest, ElapsedTimeCountsWholeSeconds) {
    // Fractions are cut, not rounded: 3599.9 stays at 0:59:59. Hours are not padded and may grow
    // past one digit, as 36061 = 10 × 3600 + 61 gives 10:01:01. Negative and NaN input shows as
    // zero.
    const struct {
        double seconds;
        const char* shown;
    } cases[] = {
        {0, "0:00:00"},    {4.9, "0:00:04"}, {247, "0:04:07"}, {3599.9, "0:59:59"},
        {3600, "1:00:00"}, {-1, "0:00:00"},  {NAN, "0:00:00"}, {36'061, "10:01:01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordingRowText::elapsed(c.seconds), c.shown) << c.seconds;
    }
}

TEST(RecordingRowTextTest, TheMarkFollowsPendingThenProcessingThenMinutesThenAudio) {
    const auto row = [](bool pending, RecordingState state, bool minutes, bool audio) {
        RecordingSummary summary;
        summary.pending = pending;
        summary.state = state;
        summary.hasMinutes = minutes;
        summary.hasAudio = audio;
        return summary;
    };
    // Rows set several conditions at once to prove the order: the first is pending, processing and
    // has minutes, yet shows as interrupted. The third has minutes but no audio, and the minutes
    // win. A failed or running recording with audio gets no mark.
    const struct {
        RecordingSummary summary;
        Mark mark;
        std::string label;
    } cases[] = {
        {row(true, RecordingState::processing, true, false), Mark::interrupted,
         veltan("rec.state.interrupted")},
        {row(false, RecordingState::processing, true, false), Mark::processing, ""},
        {row(false, RecordingState::ready, true, false), Mark::minutes, veltan("rec.has_minutes")},
        {row(false, RecordingState::failed, false, true), Mark::none, ""},
        {row(false, RecordingState::recording, false, true), Mark::none, ""},
        {row(false, RecordingState::ready, false, false), Mark::noAudio, veltan("rec.no_audio")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordingRowText::markOf(c.summary), c.mark);
        // The label is derived from the mark alone; processing and none have an empty one.
        EXPECT_EQ(RecordingRowText::markLabel(c.mark), c.label);
    }
}

TEST(RecordingRowTextTest, TheDetailLineNamesMeetingsButEndsACloudRecordingAfterItsLength) {
    RecordingSummary summary;
    summary.title = "Weekly";
    // This instant is 09:07 UTC, so the date is March 5 in time zones from UTC-9 to UTC+14 and the
    // test does not depend on the machine's zone.
    summary.createdAt = Date::fromMillisecondsSince1970(1'772'701'620'000);  // 2026-03-05
    // 2530 seconds are 42 × 60 + 10, shown as 00:42:10; here the hours are padded to two digits,
    // unlike in the elapsed time.
    summary.durationMs = 2'530'000;
    const std::string meeting = veltan("usage.row.meeting");
    for (RecordingSource source : {RecordingSource::recording, RecordingSource::imported}) {
        summary.source = source;
        const std::string line = RecordingRowText::detailLine(summary, "en_US");
        EXPECT_NE(line.find("Mar 5, 2026"), std::string::npos) << line;
        EXPECT_NE(line.find(" \u00b7 00:42:10  \u00b7  " + meeting), std::string::npos) << line;
    }
    summary.source = RecordingSource::cloud;
    const std::string cloud = RecordingRowText::detailLine(summary, "en_US");
    // Matching the end of the line proves that no source name follows the length.
    EXPECT_TRUE(cloud.ends_with(" \u00b7 00:42:10")) << cloud;

    summary.snippet = "we agreed";
    summary.hasAudio = false;
    // The mark's label joins the title on the first line; the detail line and the snippet follow
    // on lines of their own.
    EXPECT_EQ(RecordingRowText::accessibleText(summary, cloud),
              "Weekly, " + veltan("rec.no_audio") + "\n" + cloud + "\nwe agreed");
}

}  // namespace
}  // namespace dovra::test
