// The supported language list, its normalisation, display names and the picker's search.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "stores/LanguageCatalog.hpp"

namespace dovra {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Codes = std::vector<std::string>;

// The set drops repeats, so equal sizes of 80 prove that no code is listed twice. The first two
// and last two entries pin the order, which a membership check alone would miss.
TEST(LanguageCatalog, SupportsEightyDistinctCodesInPickerOrder) {
    const auto& codes = LanguageCatalog::supported();
    ASSERT_EQ(codes.size(), 80u);
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 80u);
    EXPECT_EQ(codes.front(), "ja-JP");
    EXPECT_EQ(codes[1], "en-US");
    EXPECT_EQ(codes[78], "tl-PH");
    EXPECT_EQ(codes.back(), "no-NO");
    EXPECT_EQ(&codes, &LanguageCatalog::supported());  // built once and shared
    EXPECT_EQ(LanguageCatalog::maxLanguages, 3u);
}

TEST(LanguageCatalog, NormalizeKeepsKnownCodesOnceAndAtMostThree) {
    struct Case {
        Codes input;
        Codes expected;
    };
    // Unknown codes and repeats are dropped before the limit of three counts, and the survivors
    // keep their input order. In the last case "de" takes no slot, so de-DE, fr-FR and it-IT fill
    // the three and es-ES falls off.
    const Case cases[] = {
        {{"en-US", "en-US", "ja-JP", "ko-KR", "fr-FR"}, {"en-US", "ja-JP", "ko-KR"}},
        {{"en-us"}, {}},   // case-sensitive
        {{" en-US"}, {}},  // no trimming
        {{"en-US "}, {}},
        {{}, {}},
        {{"xx-XX", "yue-HK", "xx-XX", "no-NO"}, {"yue-HK", "no-NO"}},
        {{"zh-TW", "zh-TW", "zh-TW"}, {"zh-TW"}},
        {{"de-DE", "de", "fr-FR", "it-IT", "es-ES"}, {"de-DE", "fr-FR", "it-IT"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageCatalog::normalize(c.input), c.expected)
            << ::testing::PrintToString(c.input);
    }
}

// The result is the name in the asked locale, a middle dot (U+00B7) and the code as given. Locales
// may be spelled with a hyphen or an underscore. Without a name there is no separator either, so
// an empty code gives an empty string.
TEST(LanguageCatalog, DisplayNameIsTheLocalizedNameAndTheCode) {
    struct Case {
        std::string code;
        std::string locale;
        std::string expected;
    };
    const Case cases[] = {
        {"ja-JP", "en", "Japanese (Japan) \u00B7 ja-JP"},
        {"ja-JP", "en_US", "Japanese (Japan) \u00B7 ja-JP"},
        {"ja-JP", "de-DE", "Japanisch (Japan) \u00B7 ja-JP"},
        {"ja-JP", "ja_JP", "日本語 (日本) \u00B7 ja-JP"},
        {"fr-FR", "fr", "français (France) \u00B7 fr-FR"},
        // Codes the locale data cannot name stand alone.
        {"xx-XX", "en", "xx-XX"},
        {"", "en", ""},
        {"not a code", "en", "not a code"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageCatalog::displayName(c.code, c.locale), c.expected)
            << c.code << " in " << c.locale;
    }
}

TEST(LanguageCatalog, SearchMatchesNameOrCodeIgnoringCase) {
    // A query of nothing but whitespace counts as empty and returns the whole list in picker
    // order.
    EXPECT_EQ(LanguageCatalog::search("", "en"), LanguageCatalog::supported());
    EXPECT_EQ(LanguageCatalog::search(" \t\n ", "de"), LanguageCatalog::supported());

    // The code is part of every display name, whatever the display language.
    for (const char* locale : {"en", "de", "ja", "ar", "tr"}) {
        // Contains leaves room for other matches on the short "JP"; the full code, once trimmed
        // and compared without case, may find only its own entry.
        EXPECT_THAT(LanguageCatalog::search("JP", locale), Contains("ja-JP")) << locale;
        EXPECT_THAT(LanguageCatalog::search(" ja-jp\n", locale), ElementsAre("ja-JP")) << locale;
    }
    EXPECT_THAT(LanguageCatalog::search("japan", "en"), ElementsAre("ja-JP"));
    EXPECT_THAT(LanguageCatalog::search("JAPANISCH", "de"), ElementsAre("ja-JP"));
    EXPECT_THAT(LanguageCatalog::search("日本", "ja"), Contains("ja-JP"));
    // ElementsAre checks order too: pt-BR has to come before pt-PT.
    EXPECT_THAT(LanguageCatalog::search("portug", "en"), ElementsAre("pt-BR", "pt-PT"));
    EXPECT_THAT(LanguageCatalog::search("klingon", "en"), IsEmpty());
}

}  // namespace
}  // namespace dovra
