// The progress bar's fraction: formulas, stage weights, never falling, and the end.

#include <gtest/gtest.h>

#include "dictation/ProgressTracker.hpp"

namespace dovra {
namespace {

TEST(ProgressTracker, FollowsATakeFromUploadToDone) {
    ProgressTracker tracker;
    EXPECT_EQ(tracker, (ProgressTracker{0.05, "upload", false}));

    EXPECT_EQ(tracker.apply(ProgressUpload{50, 100}), 0.1);
    EXPECT_EQ(tracker.stage, "upload");
    EXPECT_EQ(tracker.apply(ProgressStage{"accepted", 0, 0}), 0.2);
    EXPECT_EQ(tracker.stage, "accepted");
    EXPECT_EQ(tracker.apply(ProgressUpload{100, 100}), 0.2);  // lower: no change
    EXPECT_EQ(tracker.apply(ProgressStage{"batch", 5, 10}), 0.5);
    EXPECT_EQ(tracker.stage, "batch");
    EXPECT_EQ(tracker.apply(ProgressLive{"text", true}), 0.5);
    EXPECT_EQ(tracker.apply(ProgressStage{"reviewed", 0, 0}), 0.92);
    // A lower weight does not move the value back but still names the stage.
    EXPECT_EQ(tracker.apply(ProgressStage{"drafted", 0, 0}), 0.92);
    EXPECT_EQ(tracker.stage, "drafted");

    tracker.finish();
    EXPECT_EQ(tracker, (ProgressTracker{1.0, "done", true}));
    EXPECT_EQ(tracker.apply(ProgressStage{"reviewed", 0, 0}), 1.0);
    EXPECT_EQ(tracker.apply(ProgressUpload{1, 2}), 1.0);
    EXPECT_EQ(tracker.stage, "done");
}

// The difference is taken first in doubles (0.09999999999999999 and 0.6000000000000001), which
// decides the last bit of the ends: a full upload is not exactly 0.15 for every size.
TEST(ProgressTracker, FormulasGiveTheirDoubleResults) {
    struct Case {
        ProgressEvent event;
        double expected;
    };
    const Case cases[] = {
        {ProgressUpload{0, 100}, 0.05},
        {ProgressUpload{100, 100}, 0.15000000000000002},
        {ProgressUpload{7, 7}, 0.15},
        {ProgressUpload{1, 3}, 0.08333333333333334},
        {ProgressStage{"batch", 0, 10}, 0.2},
        {ProgressStage{"batch", 10, 10}, 0.8},
        {ProgressStage{"batch", 1000, 1000}, 0.8},
        {ProgressStage{"batch", 3, 7}, 0.4571428571428572},
        {ProgressStage{"recognized", 0, 0}, 0.55},
    };
    for (const auto& c : cases) {
        ProgressTracker tracker;
        tracker.value = 0;  // so the candidate shows even below the start value
        EXPECT_EQ(tracker.apply(c.event), c.expected) << c.event.index();
    }
}

TEST(ProgressTracker, IgnoresEventsOutsideTheirRanges) {
    const ProgressEvent ignored[] = {
        ProgressUpload{1, 0},           ProgressUpload{-1, 10},
        ProgressUpload{11, 10},         ProgressStage{"batch", 1, 1001},
        ProgressStage{"batch", 0, 0},   ProgressStage{"batch", -1, 10},
        ProgressStage{"batch", 11, 10}, ProgressStage{"uploaded", 0, 0},
    };
    for (const auto& event : ignored) {
        ProgressTracker tracker;
        EXPECT_EQ(tracker.apply(event), 0.05);
        EXPECT_EQ(tracker, ProgressTracker{}) << event.index();
    }
}

}  // namespace
}  // namespace dovra
