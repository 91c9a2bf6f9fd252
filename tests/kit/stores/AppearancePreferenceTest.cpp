// The light/dark choice kept in the user defaults.

#include <gtest/gtest.h>

#include "foundation/InMemoryUserDefaults.hpp"
#include "stores/AppearancePreference.hpp"

namespace dovra {
namespace {

// A stored choice counts just when it is a string equal to one of the three raw values; other
// case, a trailing blank or another type makes it fall back to system. Bytes spelling dark and a
// one-item list holding dark show that the type is checked too.
TEST(AppearancePreference, ReadsOnlyTheExactRawValues) {
    struct Case {
        const char* name;
        std::optional<DefaultsValue> stored;
        AppearancePreference expected;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, AppearancePreference::system},
        {"dark", DefaultsValue(std::string("dark")), AppearancePreference::dark},
        {"light", DefaultsValue(std::string("light")), AppearancePreference::light},
        {"system", DefaultsValue(std::string("system")), AppearancePreference::system},
        {"Dark", DefaultsValue(std::string("Dark")), AppearancePreference::system},
        {"dark with a blank", DefaultsValue(std::string("dark ")), AppearancePreference::system},
        {"empty text", DefaultsValue(std::string()), AppearancePreference::system},
        {"bytes of dark", DefaultsValue(Bytes{'d', 'a', 'r', 'k'}), AppearancePreference::system},
        {"a list", DefaultsValue(std::vector<std::string>{"dark"}), AppearancePreference::system},
        {"an integer", DefaultsValue(std::int64_t{2}), AppearancePreference::system},
    };
    for (const auto& c : cases) {
        InMemoryUserDefaults defaults;
        // Skipping the write leaves the key unset, which is another case than the stored empty
        // text.
        if (c.stored) {
            defaults.set(kAppearanceStorageKey, *c.stored);
        }
        EXPECT_EQ(loadAppearancePreference(defaults), c.expected) << c.name;
    }
    EXPECT_EQ(appearancePreferenceFrom(std::nullopt), AppearancePreference::system);
    EXPECT_EQ(appearancePreferenceFrom("light"), AppearancePreference::light);
    EXPECT_EQ(appearancePreferenceFrom("LIGHT"), AppearancePreference::system);
}

TEST(AppearancePreference, SavesTheRawValueUnderItsKey) {
    InMemoryUserDefaults defaults;
    // raw below has three entries in the order of the case list, so a different count must stop
    // the test before raw[i] runs past its end.
    ASSERT_EQ(kAppearancePreferenceAllCases.size(), 3u);
    const char* raw[] = {"system", "light", "dark"};
    for (std::size_t i = 0; i < kAppearancePreferenceAllCases.size(); ++i) {
        const AppearancePreference preference = kAppearancePreferenceAllCases[i];
        EXPECT_EQ(toString(preference), raw[i]);
        saveAppearancePreference(defaults, preference);
        // The key is spelled out here instead of using the constant, so changing it, which would
        // orphan saved choices, fails the test.
        EXPECT_EQ(defaults.stringValue("dovraAppearance"), std::optional<std::string>(raw[i]));
        EXPECT_EQ(loadAppearancePreference(defaults), preference);
    }
}

}  // namespace
}  // namespace dovra
