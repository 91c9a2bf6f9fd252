#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// The sections of the main window, in sidebar order.
enum class MainSection { home, recordings, history, dictionary, settings };

inline constexpr std::array<MainSection, 5> kAllMainSections = {
    MainSection::home, MainSection::recordings, MainSection::history, MainSection::dictionary,
    MainSection::settings};

std::string_view rawValue(MainSection section);
std::optional<MainSection> mainSectionFromRaw(std::string_view raw);
// The section's title in the user's language.
std::string title(MainSection section);
// The name of the section's symbol ("house", "clock", …).
std::string_view symbol(MainSection section);

}  // namespace dovra
