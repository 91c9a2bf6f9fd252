// The translation targets: the full list, the menu's short list and the recent targets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "stores/TranslationChoices.hpp"

namespace dovra {
namespace {

using Codes = std::vector<std::string>;

// The vector's size and the size of a set built from it are both 148, which rules out duplicates.
// The fixed positions pin the order, and the lookups show that a code must match in full and in
// case: "zh-hans" and "zh" are not found.
TEST(TranslationChoices, ListsEveryTargetOnce) {
    const auto& all = TranslationChoices::all();
    ASSERT_EQ(all.size(), 148u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 148u);
    EXPECT_EQ(all.front(), "ar");
    EXPECT_EQ(all[56], "zh-Hans");
    EXPECT_EQ(all[57], "zh-Hant");
    EXPECT_EQ(all.back(), "gom");
    EXPECT_TRUE(TranslationChoices::contains("fil"));
    EXPECT_FALSE(TranslationChoices::contains("zh-hans"));
    EXPECT_FALSE(TranslationChoices::contains("zh"));
    EXPECT_FALSE(TranslationChoices::contains(""));
}

TEST(TranslationChoices, Shortlist) {
    struct Case {
        std::string current;
        Codes recent;
        std::size_t limit;
        Codes expected;
    };
    // The current target comes first, then the standard codes, then recent ones not yet listed,
    // cut at the limit. With no current target and a limit of 10, the six standard codes are
    // followed by "de" and "it": "xx" and "EN" are unknown and "fr" is already there, so only
    // eight come back.
    const Case cases[] = {
        {"de", {}, 3, {"de", "en", "ja"}},
        {"en", {}, 3, {"en", "ja", "zh-Hans"}},
        {"xx", {}, 3, {"xx", "en", "ja"}},  // the current target even when unknown
        {"", {}, 3, {"en", "ja", "zh-Hans"}},
        {"de", {}, 0, {}},
        {"",
         {"de", "xx", "EN", "fr", "it"},
         10,
         {"en", "ja", "zh-Hans", "ko", "es", "fr", "de", "it"}},
        {"it", {"de", "it", "de"}, 9, {"it", "en", "ja", "zh-Hans", "ko", "es", "fr", "de"}},
        {"ja", {}, 2, {"ja", "en"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranslationChoices::shortlist(c.current, c.recent, c.limit), c.expected)
            << c.current << " " << ::testing::PrintToString(c.recent) << " " << c.limit;
    }
}

TEST(TranslationChoices, Recents) {
    struct Case {
        std::string chosen;
        Codes recent;
        Codes expected;
    };
    // The chosen code moves to the front, unknown and repeated ones drop out, and six remain at
    // most. In the first case "fr" moves up, "zz" goes and "ru" falls off the end as the seventh.
    const Case cases[] = {
        {"fr",
         {"de", "fr", "en", "zz", "it", "ko", "pt", "ru"},
         {"fr", "de", "en", "it", "ko", "pt"}},
        {"", {"zz", "de", "de"}, {"zz", "de", "de"}},  // nothing chosen: unchanged
        {"zz", {"de", "zz"}, {"zz", "de"}},            // the chosen one even when unknown
        {"de", {}, {"de"}},
        {"zh-Hans", {"zh-hans", "zh-Hant", "zh-Hans"}, {"zh-Hans", "zh-Hant"}},
        {"ja",
         {"a", "en", "b", "ko", "es", "fr", "it", "ru"},
         {"ja", "en", "ko", "es", "fr", "it"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranslationChoices::recents(c.chosen, c.recent), c.expected)
            << c.chosen << " " << ::testing::PrintToString(c.recent);
    }
}

}  // namespace
}  // namespace dovra
