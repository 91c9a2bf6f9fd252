#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

class UserDefaults;

// The user's light or dark choice for the application; kept in the user defaults, not per
// account. `system` follows the system's appearance.
enum class AppearancePreference { system, light, dark };

// The user-defaults key holding the raw value as text.
inline constexpr std::string_view kAppearanceStorageKey = "dovraAppearance";

// system, light, dark: the order the settings offer them.
inline constexpr std::array<AppearancePreference, 3> kAppearancePreferenceAllCases = {
    AppearancePreference::system, AppearancePreference::light, AppearancePreference::dark};

// "system", "light", "dark".
std::string_view toString(AppearancePreference preference);

// The case whose raw value equals `raw` exactly; `system` for no text or any other text.
AppearancePreference appearancePreferenceFrom(const std::optional<std::string>& raw);

// The stored choice; `system` when nothing is stored, the value is not text or not a raw value.
AppearancePreference loadAppearancePreference(const UserDefaults& defaults);

// Writes the raw value under kAppearanceStorageKey.
void saveAppearancePreference(UserDefaults& defaults, AppearancePreference preference);

}  // namespace dovra
