/*
 * Checks string lookup, placeholder filling and language choice, using tables of inputs with exact
 * expected results. Lookup and filling are tested apart first and then chained through textFormat,
 * whose second step works on whatever the first one returned. The three share a fallback rule: an
 * unknown key, a placeholder without an argument and a language that is not available still leave
 * a usable answer.
 */
#include "foundation/Localization.hpp"

#include <gtest/gtest.h>

namespace dovra {
namespace {

using l10n::FormatArg;

TEST(LocalizationTest, LooksUpKeysInTheirOwnTableAndShowsTheKeyOtherwise) {
    struct Case {
        std::string_view key;
        std::string_view table;
        std::string expected;
    };
    // A key is found only through the table that holds it. The same key asked of another table, or
    // of a table that does not exist, comes back as its own text.
    const Case cases[] = {
        {"menu.quit", l10n::kAppDefaultTable, "Quit Dovra Voice"},
        {"menu.signin", l10n::kAppDefaultTable, "Sign In…"},
        {"window.main", l10n::kAppTable, "Dovra Voice"},
        {"window.main", l10n::kAppDefaultTable, "window.main"},  // another table's key
        {"menu.quit", l10n::kKitTable, "menu.quit"},
        {"no.such.key", l10n::kAppTable, "no.such.key"},
        {"menu.quit", "NoSuchTable", "menu.quit"},
        {"", l10n::kAppTable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in " + std::string(c.table));
        EXPECT_EQ(l10n::text(c.key, c.table), c.expected);
    }
}

// Numbered positions count from 1, so with one argument both "%2$@" and "%0$@" are out of range
// and stay in the output as written. The letters after the percent sign need not agree with the
// argument: "%@" given 12 yields "12", and "%lld" given a text yields that text. Surplus arguments
// are ignored.
TEST(LocalizationTest, FormatFillsPlaceholdersAndNeverReadsPastItsArguments) {
    struct Case {
        std::string_view pattern;
        std::vector<FormatArg> args;
        std::string expected;
    };
    const Case cases[] = {
        {"Hello %@!", {"Ann"}, "Hello Ann!"},
        {"%lld minutes", {42}, "42 minutes"},
        {"%ld / %d", {-7, 8}, "-7 / 8"},
        {"%@ has %lld items", {"List", 3}, "List has 3 items"},
        {"%2$@ before %1$@", {"one", "two"}, "two before one"},
        {"%1$lld and again %1$lld", {5}, "5 and again 5"},
        {"100%%", {}, "100%"},
        {"%1$lld%% of %2$@", {99, "all"}, "99% of all"},
        {"%%@ is literal", {"x"}, "%@ is literal"},
        {"%@ and %@", {"a"}, "a and %@"},
        {"%2$@ only", {"a"}, "%2$@ only"},
        {"%lld", {}, "%lld"},
        {"%@", {12}, "12"},
        {"%lld", {"text"}, "text"},
        {"trailing %", {}, "trailing %"},
        {"%q and %0$@ and %5", {"a"}, "%q and %0$@ and %5"},
        {"%99999999999999999999$@", {"a"}, "%99999999999999999999$@"},
        {"", {"unused"}, ""},
        {"Grüße %@ 日本", {"…"}, "Grüße … 日本"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(l10n::format(c.pattern, c.args), c.expected);
    }
}

TEST(LocalizationTest, TextFormatLooksUpThenFills) {
    EXPECT_EQ(l10n::textFormat("app.standin_failed", l10n::kAppTable, {"port in use"}),
              "The local service could not be started: port in use");
    // This key is in no table, so lookup returns it unchanged and the placeholder inside the key
    // is filled instead.
    EXPECT_EQ(l10n::textFormat("menu.update %@", l10n::kAppTable, {"2.0"}), "menu.update 2.0");
}

// The colon-separated list goes before the locale. A regional name is tried in full and then by
// its language alone, so "pt_BR.UTF-8" drops its encoding and gives pt-BR, then pt. Unavailable
// names and empty entries are skipped, and C and POSIX add nothing. English is appended unless it
// is already there: "en_GB:de" gives en, de and no second en.
TEST(LocalizationTest, LanguageChoiceFollowsTheEnvironmentAndEndsWithEnglish) {
    using Strings = std::vector<std::string>;
    struct Case {
        std::string_view languageList;
        std::string_view locale;
        Strings available;
        Strings expected;
    };
    const Case cases[] = {
        {"", "", {"en"}, {"en"}},
        {"", "C", {"de", "en"}, {"en"}},
        {"", "de_AT.UTF-8@euro", {"de", "en"}, {"de", "en"}},
        {"", "pt_BR.UTF-8", {"en", "pt", "pt-BR"}, {"pt-BR", "pt", "en"}},
        {"fr:de", "ja_JP.UTF-8", {"de", "en", "fr", "ja"}, {"fr", "de", "ja", "en"}},
        {"en_GB:de", "", {"de", "en"}, {"en", "de"}},
        {"::xx:", "POSIX", {"en"}, {"en"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.languageList) + " / " + std::string(c.locale));
        EXPECT_EQ(l10n::languagesFor(c.languageList, c.locale, c.available), c.expected);
    }
    EXPECT_EQ(l10n::preferredLanguages().back(), "en");
}

}  // namespace
}  // namespace dovra
