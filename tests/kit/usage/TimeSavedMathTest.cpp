#include "usage/TimeSavedMath.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovra {
namespace {

struct Estimate {
    std::string text;
    std::vector<std::string> languages;
    std::int64_t ms;
};

TEST(TimeSavedMathTest, EstimatesTypingTimeByClassAndSentence) {
    const std::vector<Estimate> cases = {
        // 10 general letters at 260 a minute.
        {"Hello world.", {"en-US"}, 2307},
        // Digits count.
        {"abc 123", {"en"}, 1384},
        // Kana is Japanese whatever the languages.
        {"こんにちは。", {"en-US"}, 1875},
        {"你好", {"zh-CN"}, 1860},
        {"你好", {"ja-JP"}, 750},
        {"你好", {"en-US"}, 461},
        // The prolonged sound mark is kana.
        {"東京タワー", {"zh-CN"}, 1860 + 1125},
        // With both flags an ideograph follows its sentence: Japanese beside kana, else general.
        {"日本です。你好", {"ja-JP", "zh-CN"}, 1500 + 461},
        {"東京 タワー", {"zh-CN", "ja-JP"}, 461 + 1125},
        // Codes are compared lower-cased, as prefixes.
        {"你好", {"JA-jp"}, 750},
        {"你好", {"zh-Hant-TW"}, 1860},
        // No languages: every ideograph is general.
        {"你好", {}, 461},
        {"", {"en"}, 0},
        {"  ... !? ;", {"en"}, 0},
        {"😀👍🏽 — …", {"en"}, 0},
        // CR LF is one character that ends nothing; a kana sentence runs on across it.
        {"です\r\n日本", {"ja", "zh"}, 4 * 600000 / 1600},
        // A lone LF ends the sentence, so the ideographs after it count as general.
        {"です\n日本", {"ja", "zh"}, 2 * 600000 / 1600 + 2 * 600000 / 2600},
        // A decomposed letter is one character, counted once.
        {"e\u0301e\u0301", {"en"}, 2 * 600000 / 2600},
        // Kana anywhere in the sentence places its ideographs, also those before it.
        {"日x\u30A2", {"ja", "zh"}, 2 * 600000 / 1600 + 600000 / 2600},
    };
    for (const Estimate& c : cases) {
        EXPECT_EQ(TimeSavedMath::manualMs(c.text, c.languages), c.ms) << c.text;
    }
}

TEST(TimeSavedMathTest, CapsAVeryLongTextAtThirtyDays) {
    // 2,792,000 Chinese ideographs would take 2,597,209,302 ms.
    std::string text;
    for (int i = 0; i < 2'792'000; ++i) text += "你";
    EXPECT_EQ(TimeSavedMath::manualMs(text, {"zh"}), TimeSavedMath::manualCapMs);
    EXPECT_EQ(TimeSavedMath::manualMs(text, {"ja"}), 2'792'000LL * 600'000 / 1'600);
}

}  // namespace
}  // namespace dovra
