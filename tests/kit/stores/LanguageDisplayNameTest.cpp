// The names the settings and the menu show for language codes, in an English locale, and the
// Japanese locale for one name each so the locale is seen to count.
#include "stores/LanguageDisplayName.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovra {
namespace {

TEST(LanguageDisplayName, NamesCodesAsTheSettingsShowThem) {
    struct Case {
        const char* code;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"zh-CN", "Chinese (Simplified)"},
        {"zh-Hans", "Chinese (Simplified)"},
        {"zh-TW", "Chinese (Traditional)"},
        {"zh-Hant", "Chinese (Traditional)"},
        // Any other Chinese by its language alone.
        {"zh-HK", "Chinese"},
        {"en", "English"},
        {"en-US", "English (US)"},
        {"en-GB", "English (UK)"},
        {"en-AU", "English (AU)"},
        // Only the exact "GB" reads as UK; the region shows as written.
        {"en-gb", "English (gb)"},
        // Further pieces are ignored.
        {"en-US-posix", "English (US)"},
        {"ja-JP", "Japanese"},
        {"ja", "Japanese"},
        {"pt-BR", "Portuguese"},
        // Empty pieces are dropped before the language is taken.
        {"-ja", "Japanese"},
        // Nothing to name: the code itself.
        {"", ""},
        {"-", "-"},
        {"--", "--"},
        {"xx", "xx"},
        {"xx-YY", "xx-YY"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(languageDisplayName(c.code, "en"), c.name) << "code \"" << c.code << "\"";
    }
}

TEST(LanguageDisplayName, FollowsTheLocale) {
    EXPECT_EQ(languageDisplayName("ja-JP", "ja"), "日本語");
    EXPECT_EQ(languageDisplayName("en-GB", "ja"), "英語 (UK)");
    EXPECT_EQ(languageDisplayName("de", "de-DE"), "Deutsch");
}

TEST(LanguageDisplayName, TheSharedNameHelperAnswersNothingForUnknownIdentifiers) {
    EXPECT_EQ(localeLanguageName("ja", "en", LanguageNamePart::language), "Japanese");
    EXPECT_EQ(localeLanguageName("zh-Hant", "en", LanguageNamePart::language), "Chinese");
    EXPECT_FALSE(localeLanguageName("qq", "en", LanguageNamePart::language).has_value());
    EXPECT_FALSE(localeLanguageName("qq", "en", LanguageNamePart::whole).has_value());
}

}  // namespace
}  // namespace dovra
