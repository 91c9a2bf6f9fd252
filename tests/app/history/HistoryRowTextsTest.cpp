// The row's texts that need no widget: the speed labels, the export name, the date in three
// locales and which text a row shows.

#include "history/HistoryRowTexts.hpp"
#include "stores/DictationAudioPlayer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovra {
namespace {

TEST(HistoryRowTexts, RateLabels) {
    std::vector<std::string> labels;
    for (float rate : DictationAudioPlayer::rates) labels.push_back(rateLabel(rate));
    EXPECT_EQ(labels, (std::vector<std::string>{"0.75×", "1×", "1.25×", "1.5×", "2×"}));
    EXPECT_EQ(rateLabel(0.5F), "0.5×");
}

TEST(HistoryRowTexts, TheExportNameIsTheCreationTimeInUtc) {
    // 09:30:05.9 UTC on 14 March 2025: the fraction is dropped, not rounded.
    const Date createdAt = Date::fromSecondsSince1970(1741944605.9);
    EXPECT_EQ(dictationAudioExportName(createdAt), "Dovra-2025-03-14T093005.m4a");
    EXPECT_EQ(dictationAudioExportName(Date{0}), "Dovra-2001-01-01T000000.m4a");
}

TEST(HistoryRowTexts, TheDateFollowsTheLocale) {
    const Date createdAt = Date::fromSecondsSince1970(1741944605);  // 09:30:05 UTC
    struct Case {
        const char* locale;
        std::string text;
    };
    // ICU puts a narrow no-break space before the English marker.
    const std::vector<Case> cases = {
        {"en_US", "Mar 14, 9:30\u202FAM"},
        {"de_DE", "14. März, 09:30"},
        {"ja_JP", "3月14日 9:30"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(historyEntryDateStyle(createdAt, c.locale, "UTC"), c.text) << c.locale;
    }
    EXPECT_EQ(historyEntryDateStyle(createdAt, "en_US", "Europe/Berlin"), "Mar 14, 10:30\u202FAM");
}

TEST(HistoryRowTexts, TheShownText) {
    struct Case {
        const char* name;
        std::optional<std::string> heard;
        bool showOriginal;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"heard equal after trimming", std::string("  Call the bank.\n"), true, "Call the bank."},
        {"no heard text", std::nullopt, true, "Call the bank."},
        {"heard differs, result picked", std::string("call the bank"), false, "Call the bank."},
        {"heard differs, original picked", std::string("call the bank"), true, "call the bank"},
    };
    for (const Case& c : cases) {
        const HistoryEntry entry("id", "Call the bank.", Date{0}, "dictation", c.heard);
        EXPECT_EQ(shownText(entry, c.showOriginal), c.shown) << c.name;
    }
}

}  // namespace
}  // namespace dovra
