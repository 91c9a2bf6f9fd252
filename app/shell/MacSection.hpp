#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// The sections of the main window, in sidebar order.
enum class MacSection { home, recordings, history, dictionary, settings };

inline constexpr std::array<MacSection, 5> kAllMacSections = {
    MacSection::home, MacSection::recordings, MacSection::history, MacSection::dictionary,
    MacSection::settings};

std::string_view rawValue(MacSection section);
std::optional<MacSection> macSectionFromRaw(std::string_view raw);
// The section's title in the user's language.
std::string title(MacSection section);
// The name of the section's symbol ("house", "clock", …).
std::string_view symbol(MacSection section);

}  // namespace dovra
