#pragma once

#include <optional>
#include <string>

namespace dovra {

// The maker's addresses the voice settings link to: the help site (scheme and host of the
// maker's web site, the same base the update check reads) and the contact e-mail address. A
// value that cannot be opened is as good as none: its row is not shown.
struct SettingsLinks {
    std::string helpSite;
    std::string contactAddress;

    // The build's: `webBase` as the update check has it (the build's web base, or the embedded
    // service's address) and the build's contact address.
    static SettingsLinks fromBuild(std::string webBase);

    // The help page for a program running in `localization`; none when the help site does not
    // make an openable web page.
    std::optional<std::string> helpPage(const std::string& localization) const;
    // The help page in the language of the program's texts.
    std::optional<std::string> helpPage() const;
    // The contact address when it is a plain local@domain; none otherwise.
    std::optional<std::string> contact() const;
};

}  // namespace dovra
