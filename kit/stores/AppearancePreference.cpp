/*
 * Converts the appearance choice to and from its raw text and keeps that text in the user
 * defaults. Loading passes through appearancePreferenceFrom, so a missing or unknown value becomes
 * system.
 */
#include "stores/AppearancePreference.hpp"

#include "foundation/UserDefaults.hpp"

namespace dovra {

std::string_view toString(AppearancePreference preference) {
    switch (preference) {
        case AppearancePreference::light:
            return "light";
        case AppearancePreference::dark:
            return "dark";
        case AppearancePreference::system:
            break;
    }
    // Serves system and also any value outside the enumerators.
    return "system";
}

AppearancePreference appearancePreferenceFrom(const std::optional<std::string>& raw) {
    if (raw) {
        for (const auto preference : kAppearancePreferenceAllCases) {
            // Compared through toString, so reading and writing share one spelling; "Dark" does
            // not match and yields system.
            if (*raw == toString(preference)) {
                return preference;
            }
        }
    }
    return AppearancePreference::system;
}

AppearancePreference loadAppearancePreference(const UserDefaults& defaults) {
    return appearancePreferenceFrom(defaults.stringValue(kAppearanceStorageKey));
}

void saveAppearancePreference(UserDefaults& defaults, AppearancePreference preference) {
    defaults.set(kAppearanceStorageKey, std::string(toString(preference)));
}

}  // namespace dovra
