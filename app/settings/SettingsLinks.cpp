/*
 * Turns the configured addresses into links only when they can be opened, so callers need to test
 * just for an empty result.
 */
#include "settings/SettingsLinks.hpp"

#include "desktop/WebPage.hpp"
#include "foundation/Localization.hpp"
#include "service/DovraConfig.hpp"
#include "settings/VoiceSettingsModel.hpp"

namespace dovra {

SettingsLinks SettingsLinks::fromBuild(std::string webBase) {
    return SettingsLinks{std::move(webBase), DovraConfig::contactAddress()};
}

std::optional<std::string> SettingsLinks::helpPage(const std::string& localization) const {
    if (helpSite.empty()) return std::nullopt;
    // The finished address is tested, not the base alone, because the base may be set and still
    // give no openable page.
    std::string page = VoiceSettingsModel::helpCenterURL(localization, helpSite);
    if (!isOpenableWebPage(page)) return std::nullopt;
    return page;
}

std::optional<std::string> SettingsLinks::helpPage() const {
    const std::vector<std::string>& texts = l10n::preferredLanguages();
    // With no preferred language, an empty localization is passed on.
    return helpPage(texts.empty() ? std::string() : texts.front());
}

std::optional<std::string> SettingsLinks::contact() const {
    if (!isOpenableMailAddress(contactAddress)) return std::nullopt;
    return contactAddress;
}

}  // namespace dovra
