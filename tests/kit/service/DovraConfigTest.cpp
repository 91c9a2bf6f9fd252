/*
 * Checks how a language list becomes one recognizer locale, how the user agent and endpoint
 * readers behave, and how account settings decode. The locale and decoding tests walk tables of
 * input and expected result, so a new rule is added as a row. The reader tests compare results
 * with each other or with a pattern, and so need no fixed version or address.
 */
#include "service/AccountConfig.hpp"
#include "service/DovraConfig.hpp"
#include "service/ServiceURL.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dovra {
namespace {

// The first entry decides: ar-EG before ja gives ar-SA. The region is normally replaced by a fixed
// one, so en-GB gives en-US, while Chinese becomes zh-TW for Hant, HK or TW. Matching respects
// case, so JA falls back to en-US, and leading hyphens are skipped.
TEST(DovraConfigTest, RecognizerLocaleFollowsTheFirstLanguage) {
    struct Case {
        std::vector<std::string> languages;
        std::string locale;
    };
    const Case cases[] = {
        {{"ja"}, "ja-JP"},
        {{"ja-JP", "en-US"}, "ja-JP"},
        {{"en-US", "ja-JP"}, "en-US"},
        {{"en-GB"}, "en-US"},
        {{"pt-PT"}, "pt-BR"},
        {{"es-MX"}, "es-ES"},
        {{"zh-Hant-TW"}, "zh-TW"},
        {{"zh-HK"}, "zh-TW"},
        {{"zh-TW"}, "zh-TW"},
        {{"zh-Hans-CN"}, "zh-CN"},
        {{"zh"}, "zh-CN"},
        {{"zh-Hans"}, "zh-CN"},
        {{"zh_TW"}, "zh-CN"},
        {{"ZH-TW"}, "en-US"},
        {{"fil-PH"}, "en-US"},
        {{"JA"}, "en-US"},
        {{}, "en-US"},
        {{""}, "en-US"},
        {{"-"}, "en-US"},
        {{"--ko-KR"}, "ko-KR"},
        {{"ar-EG", "ja"}, "ar-SA"},
        {{"ko"}, "ko-KR"},
        {{"fr"}, "fr-FR"},
        {{"de"}, "de-DE"},
        {{"it"}, "it-IT"},
        {{"ru"}, "ru-RU"},
        {{"uk"}, "uk-UA"},
        {{"pl"}, "pl-PL"},
        {{"nl"}, "nl-NL"},
        {{"tr"}, "tr-TR"},
        {{"id"}, "id-ID"},
        {{"vi"}, "vi-VN"},
        {{"th"}, "th-TH"},
        {{"hi"}, "hi-IN"},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, so the row without languages prints a
        // placeholder.
        EXPECT_EQ(DovraConfig::recognizerLocale(c.languages), c.locale)
            << (c.languages.empty() ? "<none>" : c.languages.front());
    }
}

TEST(DovraConfigTest, UserAgentKeepsTheServicesForm) {
    EXPECT_FALSE(DovraConfig::appVersion().empty());
    EXPECT_EQ(DovraConfig::userAgent(),
              "DovraVoiceApple/" + DovraConfig::appVersion() + " (macOS)");
    // The comparison above holds for whatever appVersion() returns; this one demands three
    // dot-separated numbers and has to match the whole string.
    EXPECT_THAT(DovraConfig::userAgent(),
                testing::MatchesRegex("DovraVoiceApple/[0-9]+\\.[0-9]+\\.[0-9]+ \\(macOS\\)"));
}

TEST(DovraConfigTest, EndpointsAreMadeOnceAndWellFormed) {
    using Reader = const std::optional<std::string>& (*)();
    for (Reader read :
         {&DovraConfig::apiBase, &DovraConfig::identityBase, &DovraConfig::secureTokenBase,
          &DovraConfig::googleAuthBase, &DovraConfig::webBase}) {
        // Equal addresses show that both calls refer to one stored optional.
        EXPECT_EQ(&read(), &read());
        // An endpoint may be absent, and just a present one has to be a URL.
        if (read()) {
            EXPECT_TRUE(isHTTPURL(*read())) << *read();
        }
    }
}

// Both apiKey and projectId must be strings, though empty ones pass. A null authDomain reads as
// absent, but a wrong type in an optional field still throws, and unknown keys are ignored.
TEST(AccountConfigTest, DecodesStrictly) {
    struct Case {
        const char* json;
        std::optional<AccountConfig> expected;
    };
    const Case cases[] = {
        {R"({"apiKey":"k","projectId":"p"})",
         AccountConfig{"k", "p", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"apiKey":"k","projectId":"p","authDomain":"d","appId":"a","googleEnabled":false,"other":[1]})",
         AccountConfig{"k", "p", "d", "a", false}},
        {R"({"apiKey":"","projectId":"","authDomain":null})",
         AccountConfig{"", "", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"apiKey":"k","projectId":"p","googleEnabled":"true"})", std::nullopt},
        {R"({"apiKey":"k","projectId":"p","googleEnabled":1})", std::nullopt},
        {R"({"apiKey":"k","projectId":"p","appId":5})", std::nullopt},
        {R"({"projectId":"p"})", std::nullopt},
        {R"({"apiKey":"k"})", std::nullopt},
        {R"({"apiKey":null,"projectId":"p"})", std::nullopt},
        {R"({"apiKey":"k","projectId":7})", std::nullopt},
        {R"(["k","p"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Parsed outside the throw check, so a typo in a row fails the test instead of counting as
        // a refusal.
        const Json json = Json::parse(c.json);
        if (c.expected) {
            EXPECT_EQ(AccountConfig::decode(json), *c.expected);
        } else {
            EXPECT_THROW(AccountConfig::decode(json), JsonError);
        }
    }
}

}  // namespace
}  // namespace dovra
