/*
 * Checks the static helpers that turn part files, cloud listings and history text into values,
 * without creating a service. Parts are matched by the number in their file name, so the tests
 * leave gaps between numbers to keep number and list position apart. The title cases count
 * characters as a reader sees them, not bytes or code points.
 */
#include "meetings/Recording.hpp"
#include "stores/HistoryEntry.hpp"
#include "sync/AudioSyncService.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dovra {
namespace {

RecordingPart partOf(const std::string& file, std::int64_t startMs = 0, std::int64_t ms = 1000,
                     bool remote = true) {
    RecordingPart part;
    part.file = file;
    part.startMs = startMs;
    part.ms = ms;
    part.remote = remote;
    return part;
}

TEST(AudioSyncValuesTest, APartIsNamedByTheNumberOfItsFile) {
    // Leading zeros are accepted, so 007 reads as 7, while a sign, a trailing letter or another
    // extension gives no number. The 19-digit case would still fit in 64 bits, so it is refused
    // before any overflow.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"part-0.audio", 0},
        {"part-12.audio", 12},
        {"part-007.audio", 7},
        {"part-.audio", std::nullopt},
        {"part--1.audio", std::nullopt},
        {"part-1a.audio", std::nullopt},
        {"part-1.m4a", std::nullopt},
        {"piece-1.audio", std::nullopt},
        {"part-1234567890123456789.audio", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [file, number] : cases) {
        EXPECT_EQ(AudioSyncService::partNumber(partOf(file)), number) << file;
    }
}

TEST(AudioSyncValuesTest, CloudPartsAreSettledByNumberNotPlace) {
    Recording recording;
    recording.parts = {partOf("part-0.audio"), partOf("part-2.audio"), partOf("part-5.audio")};
    // Part 2 sits at index 1 and part 5 at index 2, so matching by place would settle the wrong
    // ones. Numbers 9 and 7 belong to no part here.
    AudioSyncService::applyCloudParts(recording, {0, 5, 9}, "3", {2, 7});
    EXPECT_EQ(recording.parts[0].uploadedEpoch, "3");
    EXPECT_FALSE(recording.parts[0].remote);
    EXPECT_TRUE(recording.parts[1].audioUnavailable);
    EXPECT_FALSE(recording.parts[1].remote);
    EXPECT_FALSE(recording.parts[1].uploadedEpoch);
    EXPECT_EQ(recording.parts[2].uploadedEpoch, "3");
    EXPECT_FALSE(recording.parts[2].audioUnavailable);
}

TEST(AudioSyncValuesTest, ListedPartsJoinACloudRecordingInNumberOrder) {
    Recording recording;
    RecordingPart fetched = partOf("part-0.audio", 0, 1000, false);
    fetched.uploadedEpoch = "1";
    recording.parts = {fetched, partOf("part-2.audio", 1000, 3000)};

    EXPECT_FALSE(AudioSyncService::addListedParts(recording, {{0, 1000}, {2, 3000}}));
    // The listing is out of order and names 4 twice, whereas the call above listed known numbers
    // alone and so returned false.
    ASSERT_TRUE(AudioSyncService::addListedParts(recording, {{4, 500}, {1, 2000}, {4, 9}}));
    std::vector<std::string> files;
    std::vector<std::int64_t> starts;
    std::vector<bool> remote;
    for (const RecordingPart& part : recording.parts) {
        files.push_back(part.file);
        starts.push_back(part.startMs);
        remote.push_back(part.remote);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"part-0.audio", "part-1.audio", "part-2.audio",
                                               "part-4.audio"}));
    // Each start is the sum of the lengths before it: 0, then 1000, then 1000 + 2000 = 3000, then
    // 3000 + 3000 = 6000. Part 2 moves from 1000 to 3000 because part 1 now precedes it.
    EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1000, 3000, 6000}));
    EXPECT_EQ(remote, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(recording.parts[0].uploadedEpoch, "1") << "a fetched part stays fetched";
    EXPECT_EQ(recording.parts[3].ms, 500) << "the first listing of a number counts";
}

TEST(AudioSyncValuesTest, TheTitleIsTheFirstLineOrTheDate) {
    const Date created = Date::fromSecondsSince1970(1'709'647'620);  // 2024-03-05 14:07 UTC
    const std::string line55 = "Quarterly numbers with finance, legal and the whole boa";
    ASSERT_EQ(line55.size(), 55u);
    // Leading line breaks of several kinds are skipped before the first line is taken. The
    // 55-character line is cut to 40, and the joined family emoji must come through whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\n\n" + line55, line55.substr(0, 40)},
        {"\r\n\u2028Kickoff\nsecond", "Kickoff"},
        {"\u0085\x0b\x0c"
         "Retro",
         "Retro"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 family",
         "\U0001F468\u200D\U0001F469\u200D"
         "\U0001F467 family"},
    };
    for (const auto& [text, title] : cases) {
        EXPECT_EQ(AudioSyncService::cloudTitle(HistoryEntry("m", text, created, "synced:mac")),
                  title);
    }
    // Text made of line breaks alone has no first line, so the date is used. The check looks for
    // the year, which is the same in each time zone for a day in March.
    const std::string dated =
        AudioSyncService::cloudTitle(HistoryEntry("m", "\n\r\n\u2029", created, "synced:mac"));
    EXPECT_NE(dated.find("2024"), std::string::npos) << dated;
    // The 39 letters and the toned hand make 40 characters, so the second hand is the 41st and is
    // dropped.
    const std::string cut = AudioSyncService::cloudTitle(
        HistoryEntry("m", std::string(39, 'a') + "\U0001F44D\U0001F3FD\U0001F44D", created, ""));
    EXPECT_EQ(cut, std::string(39, 'a') + "\U0001F44D\U0001F3FD")
        << "40 user-perceived characters, a skin tone kept with its hand";
}

}  // namespace
}  // namespace dovra
