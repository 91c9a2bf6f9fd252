#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class UserDefaults;
struct VoicePreferences;

// The settings of on-device input in the user defaults: switched on or off, the chosen
// language, and per language whether its model was last found ready.
class OfflineInputSettings {
public:
    static constexpr std::string_view enabledKey = "offlineInput.enabled";
    static constexpr std::string_view languageKey = "offlineInput.language";
    static constexpr std::string_view readyKeyPrefix = "offlineInput.ready.";

    explicit OfflineInputSettings(std::shared_ptr<UserDefaults> defaults);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

    // Off when never set.
    bool enabled() const;
    void setEnabled(bool enabled);

    // The candidate languages: the preferences' languages normalised by the catalogue; when
    // none is left, the recognizer locale of the system's preferred languages.
    static std::vector<std::string> languages(const VoicePreferences& preferences);

    // The stored language when it is a candidate; none for no candidates (the stored value is
    // left alone); otherwise the first candidate, which is also stored.
    std::optional<std::string> language(const std::vector<std::string>& candidates) const;
    // Stores `language` only when it is a candidate; answers whether it did.
    bool setLanguage(const std::string& language, const std::vector<std::string>& candidates);
    // More than one candidate: the settings screen offers a choice.
    static bool hasLanguageChoice(const std::vector<std::string>& candidates);

    // A catalogue language whose ready flag is true.
    bool isMarkedReady(const std::string& language) const;

    static std::string readyKey(const std::string& language);

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace dovra
