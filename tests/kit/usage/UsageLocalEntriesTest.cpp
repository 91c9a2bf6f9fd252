/*
 * Checks which local history entries and recordings are listed for a time range, and how they map
 * to usage features. The fixture fills two real stores in an account folder, load merges them into
 * one page sorted by time, and a helper turns the page into text lines to compare. The later tests
 * cover the mapping from kinds and sources to features, and the jump that leads from a listed
 * entry back to its place in the history.
 */
#include "tests/kit/stores/AccountFolderFixture.hpp"

#include "foundation/FakeClock.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "service/VoiceOptions.hpp"
#include "stores/HistoryStore.hpp"
#include "usage/HistoryJump.hpp"
#include "usage/UsageFeature.hpp"
#include "usage/UsageLocalEntries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovra {
namespace {

using Origin = UsageLocalEntry::Origin;

class UsageLocalEntriesTest : public test::AccountFolderFixture {
protected:
    // The range includes its start and excludes its end: an entry at 1000 is listed, one at 2000
    // is not.
    const Date from_{1000};
    const Date to_{2000};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Date{1500});
    HistoryStore history_{account_, box_};
    // Declared after the clock it is given, since members are built in this order. The handle
    // keeps the store alive for the reference below.
    std::shared_ptr<RecordingStore> recordingsHandle_ =
        RecordingStore::shared(account_, box_, clock_);
    RecordingStore& recordings_ = *recordingsHandle_;

    std::string recording(RecordingSource source, RecordingState state, double at,
                          const std::string& transcript, const std::vector<std::string>& parts = {},
                          bool syncDeleted = false) {
        const Recording made = recordings_.create("Meeting", source, Date{at}, state);
        // The transcript, parts and deletion flag are set in a second step, after create. Each
        // part takes its number from the count before it is added, so the first is 0.
        recordings_.update(made.id, [&](Recording& r) {
            r.transcript = transcript;
            for (const std::string& text : parts) {
                RecordingPart part;
                part.file = RecordingStore::partFileName(static_cast<std::int64_t>(r.parts.size()));
                part.ms = 1000;
                part.text = text;
                r.parts.push_back(part);
            }
            r.syncDeleted = syncDeleted;
        });
        return made.id;
    }

    // Dates are left out of the lines, so the order in time shows by position alone.
    std::vector<std::string> listed(const UsageLocalEntries::Result& result) {
        std::vector<std::string> rows;
        for (const UsageLocalEntry& e : result.entries) {
            rows.push_back(e.text + " | " + e.kind + " | " + std::to_string(e.chars) +
                           (e.origin == Origin::history ? " | history" : " | recording"));
        }
        return rows;
    }
};

TEST_F(UsageLocalEntriesTest, ListsWhatWasMadeInTheRangeNewestFirst) {
    // The stored kind is turned into a feature: keyboard and recovered count as dictation,
    // revision as polish. The synced kind gives an empty one, yet the entry stays listed. Blank
    // text is left out.
    history_.add("typed by keys", "keyboard", Date{1100});
    history_.add("recovered later", "recovered", Date{1200});
    history_.add("revised", "revision", Date{1300});
    history_.add("from elsewhere", "synced:dictation", Date{1400});
    history_.add("  \n ", "dictation", Date{1450});
    history_.add("at the start", "dictation", from_);
    history_.add("at the end", "dictation", to_);
    history_.add("before", "dictation", Date{999});
    // A recording still running and a deleted one stay out, while a failed one with a transcript
    // is listed. Without a transcript the parts are joined by line breaks and empty ones skipped:
    // 8 + 1 + 10 = 19 characters. A part that holds just a space gives no entry.
    recording(RecordingSource::recording, RecordingState::recording, 1500, "still recording");
    recording(RecordingSource::recording, RecordingState::ready, 1510, "deleted", {}, true);
    recording(RecordingSource::recording, RecordingState::failed, 1520, "it failed");
    recording(RecordingSource::imported, RecordingState::processing, 1530, "",
              {"part one", "", "part three"});
    recording(RecordingSource::recording, RecordingState::ready, 1540, "", {" "});
    recording(RecordingSource::cloud, RecordingState::ready, 1550, "from the cloud");
    recording(RecordingSource::recording, RecordingState::ready, 2500, "later");
    // A history entry and a recording at one time: the history's first.
    recording(RecordingSource::recording, RecordingState::ready, 1300, "same time");

    const UsageLocalEntries::Result result =
        UsageLocalEntries::load(history_, recordings_, from_, to_);
    EXPECT_EQ(listed(result), (std::vector<std::string>{
                                  "from the cloud |  | 14 | recording",
                                  "part one\npart three | meeting | 19 | recording",
                                  "it failed | meeting | 9 | recording",
                                  "from elsewhere |  | 14 | history",
                                  "revised | polish | 7 | history",
                                  "same time | meeting | 9 | recording",
                                  "recovered later | dictation | 15 | history",
                                  "typed by keys | dictation | 13 | history",
                                  "at the start | dictation | 12 | history",
                              }));
    EXPECT_FALSE(result.more);
}

TEST_F(UsageLocalEntriesTest, CountsCharactersInUnicodeScalars) {
    struct Case {
        const char* text;
        std::int64_t chars;
    };
    // One visible letter can be several scalars: è is one as U+00E8 but two as e with U+0300, so
    // the words count 5 and 6. The flag counts 2, although it is drawn as one sign and takes eight
    // bytes in UTF-8.
    for (const Case& c : std::vector<Case>{
             {"cr\u00e8me", 5}, {"cre\u0300me", 6}, {"\U0001F1EF\U0001F1F5", 2}, {"", 0}}) {
        EXPECT_EQ(UsageLocalEntry("id", Date{1}, c.text, "", Origin::history).chars, c.chars)
            << c.text;
    }
}

TEST_F(UsageLocalEntriesTest, APageHoldsTheNewestFifty) {
    // Entries at 1000 to 1050, one more than a page holds. The oldest, entry 0, falls off.
    for (int i = 0; i < 51; ++i)
        history_.add("entry " + std::to_string(i), "dictation", Date{1000.0 + i});
    UsageLocalEntries::Result result = UsageLocalEntries::load(history_, recordings_, from_, to_);
    ASSERT_EQ(result.entries.size(), 50u);
    EXPECT_TRUE(result.more);
    EXPECT_EQ(result.entries.front().text, "entry 50");
    EXPECT_EQ(result.entries.back().text, "entry 1");

    // With 50 left the page is full but nothing follows, so a full page alone does not mean that
    // there is more.
    history_.remove(result.entries.front().id);
    result = UsageLocalEntries::load(history_, recordings_, from_, to_);
    EXPECT_EQ(result.entries.size(), 50u);
    EXPECT_FALSE(result.more);

    // The input need not be sorted or filtered. Here d is out of range, b at 1003 and c at 1002
    // fill the page of 2, and a remains, so more is true.
    const UsageLocalEntries::Result three =
        UsageLocalEntries::page({{"a", Date{1001}, "a", "", Origin::history},
                                 {"b", Date{1003}, "b", "", Origin::history},
                                 {"c", Date{1002}, "c", "", Origin::recording},
                                 {"d", Date{3000}, "d", "", Origin::history}},
                                from_, to_, 2);
    EXPECT_EQ(listed(three),
              (std::vector<std::string>{"b |  | 1 | history", "c |  | 1 | recording"}));
    EXPECT_TRUE(three.more);
}

TEST(UsageFeatureTest, MapsKindsAndSourcesToFeatures) {
    struct Case {
        const char* source;
        const char* feature;
    };
    // Matching is exact: another case, a synced prefix or empty text gives no feature.
    for (const Case& c : std::vector<Case>{{"dictation", "dictation"},
                                           {"keyboard", "dictation"},
                                           {"recovered", "dictation"},
                                           {"selection-polish", "polish"},
                                           {"revision", "polish"},
                                           {"selection-translation", "translation"},
                                           {"Dictation", ""},
                                           {"synced:dictation", ""},
                                           {"", ""}}) {
        EXPECT_EQ(UsageFeature::forHistoryKind(c.source), c.feature) << c.source;
    }
    EXPECT_EQ(UsageFeature::forRecordingSource(RecordingSource::recording), "meeting");
    EXPECT_EQ(UsageFeature::forRecordingSource(RecordingSource::imported), "meeting");
    EXPECT_EQ(UsageFeature::forRecordingSource(RecordingSource::cloud), "");
    VoiceOptions options;
    // Setting a translation target turns the kind from polish to translation. Both are history
    // kinds that forHistoryKind understands, not feature names, so isKnown refuses
    // "selection-polish" below.
    EXPECT_EQ(UsageFeature::selectionKind(options), "selection-polish");
    options.translationTarget = "de";
    EXPECT_EQ(UsageFeature::selectionKind(options), "selection-translation");
    for (const char* name : {"dictation", "polish", "translation", "meeting"}) {
        EXPECT_TRUE(UsageFeature::isKnown(name)) << name;
    }
    EXPECT_FALSE(UsageFeature::isKnown("selection-polish"));
}

TEST(HistoryJumpTest, NamesTheEntryByItsOriginAndComparesEveryField) {
    const UsageLocalEntry dictation("e-1", Date{50}, "text", "dictation", Origin::history);
    const UsageLocalEntry meeting("r-1", Date{60}, "text", "meeting", Origin::recording);
    // The origin decides which of the two ids is filled; the other stays empty, and a bare moment
    // has neither.
    EXPECT_EQ(HistoryJump::toEntry(dictation), (HistoryJump{Date{50}, "e-1", std::nullopt}));
    EXPECT_EQ(HistoryJump::toEntry(meeting), (HistoryJump{Date{60}, std::nullopt, "r-1"}));
    EXPECT_EQ(HistoryJump::toMoment(Date{70}), (HistoryJump{Date{70}, std::nullopt, std::nullopt}));
    EXPECT_NE(HistoryJump::toMoment(Date{70}), HistoryJump::toMoment(Date{70.5}));
    // The same id in the other field is a different jump.
    EXPECT_NE((HistoryJump{Date{70}, "x", std::nullopt}),
              (HistoryJump{Date{70}, std::nullopt, "x"}));

    std::vector<HistoryJump> opened;
    const OpenHistory open = [&](const HistoryJump& jump) { opened.push_back(jump); };
    open(HistoryJump::toEntry(meeting));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].recordingID, "r-1");
    // An empty OpenHistory is false, so a caller can test for it before the call.
    EXPECT_FALSE(OpenHistory{}) << "a page without the action";
}

}  // namespace
}  // namespace dovra
