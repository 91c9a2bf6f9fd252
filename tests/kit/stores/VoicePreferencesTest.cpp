// The voice preferences record: defaults, tolerant decoding, request options and the language
// fallback taken from the environment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "service/DovraConfig.hpp"
#include "stores/VoicePreferences.hpp"

namespace dovra {
namespace {

using ::testing::ElementsAre;
using Codes = std::vector<std::string>;

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment {
public:
    // A null argument removes the variable, while an empty string sets it to empty; the tests need
    // both. The object must be held in a named variable, since a temporary would restore the
    // environment at the end of its own statement.
    LocaleEnvironment(const char* language, const char* lcAll, const char* lcMessages,
                      const char* lang) {
        set("LANGUAGE", language);
        set("LC_ALL", lcAll);
        set("LC_MESSAGES", lcMessages);
        set("LANG", lang);
    }
    // Variables that did not exist before are removed again rather than set to empty, so a later
    // test sees the same environment as an earlier one.
    ~LocaleEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may no longer be valid after setenv or unsetenv.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Checks two steps in one table: the environment gives a list of preferred language tags, and that
// list gives one supported recognizer locale. The stored defaults must agree with the result of
// both.
TEST(VoicePreferences, FallbackLanguageFollowsTheEnvironment) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Codes preferred;
        std::string fallback;
    };
    // LC_ALL outranks LC_MESSAGES, which outranks LANG, and empty variables count as unset.
    // LANGUAGE adds its colon-separated entries in front of the locale's own. Encoding and
    // modifier are stripped, so "de_AT.UTF-8@euro" becomes "de-AT", which then maps to the
    // supported "de-DE". With nothing usable, as with "C.UTF-8", the list is empty and the
    // fallback is "en-US".
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {}, "en-US"},
        {nullptr, nullptr, nullptr, "C.UTF-8", {}, "en-US"},
        {nullptr, nullptr, nullptr, "ja_JP.UTF-8", {"ja-JP"}, "ja-JP"},
        {nullptr, nullptr, "de_AT.UTF-8@euro", "ja_JP.UTF-8", {"de-AT"}, "de-DE"},
        {nullptr, "pt_PT.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8", {"pt-PT"}, "pt-BR"},
        {"zh_TW:en", nullptr, nullptr, "fr_FR.UTF-8", {"zh-TW", "en", "fr-FR"}, "zh-TW"},
        {"", "", "", "ko_KR", {"ko-KR"}, "ko-KR"},
    };
    for (const auto& c : cases) {
        // Constructed inside the loop, so each case starts from the restored environment and not
        // from the variables of the case before it.
        const LocaleEnvironment environment(c.language, c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(systemPreferredLanguages(), c.preferred) << c.lang;
        EXPECT_EQ(VoicePreferences::fallbackLanguages(), Codes{c.fallback}) << c.lang;
        EXPECT_EQ(VoicePreferences{}.languages, Codes{c.fallback});
        EXPECT_EQ(DovraConfig::recognizerLocale(c.preferred), c.fallback);
    }
}

TEST(VoicePreferences, DefaultRecord) {
    const LocaleEnvironment environment(nullptr, nullptr, nullptr, "ja_JP.UTF-8");
    const VoicePreferences record;
    // The fields are given by position: strength, style, languages, translation target, realtime
    // input, recent translations and automatic detection. Only the languages depend on the
    // environment set above.
    EXPECT_EQ(record, (VoicePreferences{3, "standard", {"ja-JP"}, "", false, {}, std::nullopt}));
    EXPECT_THAT(VoicePreferences::styles(),
                ElementsAre("standard", "business", "academic", "casual", "children", "minutes"));
}

// Each stored document and the record it reads as; a wrongly typed field voids the whole record.
TEST(VoicePreferences, DecodesTolerantlyButNotWrongTypes) {
    // This must come before the default record, whose languages are read from the environment on
    // construction, and must last through the decoding, which fills in missing fields with the
    // same defaults.
    const LocaleEnvironment environment(nullptr, nullptr, nullptr, "ko_KR.UTF-8");
    const VoicePreferences defaults;
    const VoicePreferences full{5, "academic", {"en-US", "xx"}, "de", true, {"de", "fr"}, false};
    // Builds an expected record as the defaults with one change, so a case also proves that the
    // fields its document leaves out keep their default values.
    auto with = [&defaults](auto change) {
        VoicePreferences record = defaults;
        change(record);
        return record;
    };
    struct Case {
        const char* json;
        std::optional<VoicePreferences> expected;  // none: the decoding fails
    };
    // Missing keys and nulls give defaults, and unknown keys are ignored. Values of the right type
    // are kept as they are, even a strength of -7, an unlisted style or an empty language list,
    // since limits are applied only when request options are built. A string, fraction, boolean or
    // 1e30 as strength fails the decoding, as does a single non-string element in a list.
    const Case cases[] = {
        {R"({})", defaults},
        {R"({"strength": 4})", with([](auto& r) { r.strength = 4; })},
        {R"({"strength": -7})", with([](auto& r) { r.strength = -7; })},
        {R"({"strength":null,"style":null,"languages":null,"translationTarget":null,
             "realtimeInput":null,"recentTranslations":null,"autoDetectLanguage":null})",
         defaults},
        {R"({"strength":5,"style":"academic","languages":["en-US","xx"],"translationTarget":"de",
             "realtimeInput":true,"recentTranslations":["de","fr"],"autoDetectLanguage":false})",
         full},
        {R"({"languages": []})", with([](auto& r) { r.languages.clear(); })},
        {R"({"style": "no such style", "unknown": [1, 2]})",
         with([](auto& r) { r.style = "no such style"; })},
        {R"({"autoDetectLanguage": true})", with([](auto& r) { r.autoDetectLanguage = true; })},
        // Wrong kinds.
        {R"({"strength": "4"})", std::nullopt},
        {R"({"strength": 4.5})", std::nullopt},
        {R"({"strength": true})", std::nullopt},
        {R"({"strength": 1e30})", std::nullopt},
        {R"({"style": 1})", std::nullopt},
        {R"({"languages": "en-US"})", std::nullopt},
        {R"({"languages": ["en-US", 1]})", std::nullopt},
        {R"({"languages": ["en-US", null]})", std::nullopt},
        {R"({"translationTarget": false})", std::nullopt},
        {R"({"realtimeInput": 1})", std::nullopt},
        {R"({"realtimeInput": "true"})", std::nullopt},
        {R"({"recentTranslations": {"0": "de"}})", std::nullopt},
        {R"({"autoDetectLanguage": 0})", std::nullopt},
        {R"([{"strength": 4}])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        // Parsing happens outside the assertions, so an expected error can come only from decoding
        // the record and not from malformed JSON text.
        const Json json = Json::parse(c.json);
        if (c.expected) {
            EXPECT_EQ(VoicePreferences::fromJson(json), *c.expected) << c.json;
        } else {
            EXPECT_THROW(VoicePreferences::fromJson(json), JsonError) << c.json;
        }
    }
}

TEST(VoicePreferences, EncodesEveryKeyAndAutoDetectOnlyWhenSet) {
    // With automatic detection unset its key is left out altogether, not written as null. That
    // keeps "never chosen" distinct from an explicit false, which the lines below encode and read
    // back.
    VoicePreferences record{9, "casual", {"ja-JP"}, "", false, {}, std::nullopt};
    EXPECT_EQ(record.toJson(), Json::parse(R"({"strength":9,"style":"casual","languages":["ja-JP"],
        "translationTarget":"","realtimeInput":false,"recentTranslations":[]})"));
    record.autoDetectLanguage = false;
    EXPECT_EQ(record.toJson()["autoDetectLanguage"], Json(false));
    EXPECT_EQ(VoicePreferences::fromJson(record.toJson()), record);
}

TEST(VoicePreferences, RequestOptionsClampStrengthAndNormaliseLanguages) {
    const LocaleEnvironment environment(nullptr, nullptr, nullptr, "fr_FR.UTF-8");
    struct Case {
        std::int64_t strength;
        Codes languages;
        std::int64_t expectedStrength;
        Codes expectedLanguages;
    };
    // Strength is clamped to 1 through 5, so 9 becomes 5 and -4 becomes 1. Languages lose
    // unsupported and repeated entries and are cut to three: of the six in the long case, "xx-YY"
    // and the second "en-US" go, and "fr-FR" comes too late. If none is left, the environment's
    // "fr-FR" stands in; "en-us" does not count as "en-US".
    const Case cases[] = {
        {9, {"en-US"}, 5, {"en-US"}},
        {5, {"en-US"}, 5, {"en-US"}},
        {1, {"en-US"}, 1, {"en-US"}},
        {0, {"en-US"}, 1, {"en-US"}},
        {-4, {"en-US"}, 1, {"en-US"}},
        {3, {"xx-YY", "en-US", "en-US", "ja-JP", "ko-KR", "fr-FR"}, 3, {"en-US", "ja-JP", "ko-KR"}},
        {3, {}, 3, {"fr-FR"}},
        {3, {"xx-YY", "en-us", "de"}, 3, {"fr-FR"}},
    };
    for (const auto& c : cases) {
        const VoicePreferences record{c.strength, "standard", c.languages, "ja", false, {}, {}};
        const VoiceOptions options = record.voiceOptions("words", "template", std::nullopt);
        EXPECT_EQ(options, (VoiceOptions{c.expectedStrength, "standard", "ja", c.expectedLanguages,
                                         "words", "template"}))
            << c.strength << " " << ::testing::PrintToString(c.languages);
    }
}

TEST(VoicePreferences, StyleOverrideWinsEvenWhenEmpty) {
    struct Case {
        std::string stored;
        std::optional<std::string> override;
        std::string expected;
    };
    // An override that is present wins even as an empty string; only an absent one lets the stored
    // style through. Neither is checked against the listed styles.
    const Case cases[] = {
        {"academic", "business", "business"},
        {"academic", std::nullopt, "academic"},
        {"not a listed style", std::nullopt, "not a listed style"},
        {"academic", "", ""},
    };
    for (const auto& c : cases) {
        VoicePreferences record;
        record.style = c.stored;
        EXPECT_EQ(record.voiceOptions("", "", c.override).style, c.expected) << c.stored;
    }
}

// Choosing "fr" moves it to the front, drops the unknown "zz" and cuts the list to six, which
// loses "ru".
TEST(VoicePreferences, SetTranslationTargetPutsItFirstInRecents) {
    VoicePreferences record;
    record.recentTranslations = {"de", "fr", "en", "zz", "it", "ko", "pt", "ru"};
    record.setTranslationTarget("fr");
    EXPECT_EQ(record.translationTarget, "fr");
    EXPECT_THAT(record.recentTranslations, ElementsAre("fr", "de", "en", "it", "ko", "pt"));

    // Clearing the target turns translation off but must leave the recent list alone, with no
    // empty entry at its head.
    record.setTranslationTarget("");
    EXPECT_EQ(record.translationTarget, "");
    EXPECT_THAT(record.recentTranslations, ElementsAre("fr", "de", "en", "it", "ko", "pt"));
}

}  // namespace
}  // namespace dovra
