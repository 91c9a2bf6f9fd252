/*
 * Checks when the on-device model is loaded and let go as the offline input settings change, with
 * in-memory defaults and a fake model in place of the real ones. Each test opens a keeping object
 * over the fixture's defaults, language list and fake, then changes settings and reads the fake's
 * flag straight afterwards. Destroying the keeping object stands for signing out and must leave
 * the model released.
 */
#include "recognition/OnDeviceModelKeeping.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/InMemoryUserDefaults.hpp"
#include "recognition/OfflineInputSettings.hpp"

namespace dovra {
namespace {

// A recogniser that knows only English and says whether it is kept.
struct FakeModel {
    bool kept = false;
    int loads = 0;

    // The callbacks hold a pointer to this object, so it must stay in place and outlive the
    // keeping object that receives them.
    OnDeviceModelKeeping::Model model() {
        OnDeviceModelKeeping::Model made;
        made.warm = [this] {
            // Counts only a change from released to kept, so repeated warm calls while kept add
            // nothing.
            if (!kept) ++loads;
            kept = true;
        };
        made.release = [this] { kept = false; };
        made.recognizes = [](const std::string& language) { return language == "en-US"; };
        return made;
    }
};

struct OnDeviceModelKeepingTest : ::testing::Test {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::vector<std::string> languages{"en-US"};
    FakeModel fake;

    std::unique_ptr<OnDeviceModelKeeping> open() {
        // The language list is read through the fixture on each call, so a later assignment to it
        // is seen, whereas the defaults are those current at this call.
        return std::make_unique<OnDeviceModelKeeping>(
            defaults, [this] { return languages; }, fake.model());
    }
};

TEST_F(OnDeviceModelKeepingTest, AnOpenAccountLoadsTheModelOnlyWhereItMayUseIt) {
    struct Case {
        const char* name;
        std::optional<bool> enabled;
        std::vector<std::string> languages;
        std::optional<std::string> stored;
        bool kept;
    };
    const Case cases[] = {
        {"never switched on", std::nullopt, {"en-US"}, std::nullopt, false},
        {"switched off", false, {"en-US"}, "en-US", false},
        {"on, English", true, {"en-US"}, std::nullopt, true},
        {"on, a language it does not know", true, {"de-DE"}, std::nullopt, false},
        {"on, English chosen of two", true, {"de-DE", "en-US"}, "en-US", true},
        {"on, the first of two when the stored one is gone",
         true,
         {"de-DE", "en-US"},
         "fr-FR",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = std::make_shared<InMemoryUserDefaults>();
        if (c.enabled) defaults->set(OfflineInputSettings::enabledKey, *c.enabled);
        if (c.stored) defaults->set(OfflineInputSettings::languageKey, *c.stored);
        languages = c.languages;
        fake = FakeModel();
        auto keeping = open();
        EXPECT_EQ(fake.kept, c.kept);
        // Deciding never stores a language the user did not choose.
        EXPECT_EQ(defaults->stringValue(OfflineInputSettings::languageKey), c.stored);
        keeping.reset();
        EXPECT_FALSE(fake.kept) << "kept after sign-out";
    }
}

TEST_F(OnDeviceModelKeepingTest, TheSwitchAndTheLanguageLoadAndReleaseItAsTheyChange) {
    auto keeping = open();
    EXPECT_FALSE(fake.kept);
    OfflineInputSettings settings(defaults);
    settings.setEnabled(true);
    EXPECT_TRUE(fake.kept);
    settings.setEnabled(false);
    EXPECT_FALSE(fake.kept);
    settings.setEnabled(true);
    EXPECT_TRUE(fake.kept);
    // One load for each switch-on, as the release between them cleared the flag.
    EXPECT_EQ(fake.loads, 2);

    languages = {"en-US", "de-DE"};
    EXPECT_TRUE(settings.setLanguage("de-DE", languages));
    EXPECT_FALSE(fake.kept);
    EXPECT_TRUE(settings.setLanguage("en-US", languages));
    EXPECT_TRUE(fake.kept);

    keeping.reset();
    EXPECT_FALSE(fake.kept);
    // The switch is still on here, so it goes off first to make the next call a real change.
    settings.setEnabled(false);
    settings.setEnabled(true);  // nobody is signed in any more
    EXPECT_FALSE(fake.kept);
}

}  // namespace
}  // namespace dovra
