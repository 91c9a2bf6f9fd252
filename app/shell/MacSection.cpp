/*
 * Maps the main window's sections to raw names, localized titles and symbol names, and finds a
 * section again by searching those same raw names, so they are spelled in one place.
 */
#include "shell/MacSection.hpp"

#include "foundation/Localization.hpp"

namespace dovra {

std::string_view rawValue(MacSection section) {
    switch (section) {
        case MacSection::home:
            return "home";
        case MacSection::recordings:
            return "recordings";
        case MacSection::history:
            return "history";
        case MacSection::dictionary:
            return "dictionary";
        case MacSection::settings:
            return "settings";
    }
    // Reached just for a value outside the enumerators, as the cases above return.
    return "home";
}

// Compares exactly, so "history" gives a section and "History" gives none. A new section must also
// join kAllMacSections, or its name is not found.
std::optional<MacSection> macSectionFromRaw(std::string_view raw) {
    for (MacSection section : kAllMacSections) {
        if (rawValue(section) == raw) return section;
    }
    return std::nullopt;
}

std::string title(MacSection section) {
    switch (section) {
        case MacSection::home:
            return l10n::text("mac.home", l10n::kAppTable);
        case MacSection::recordings:
            return l10n::text("rec.title", l10n::kAppTable);
        case MacSection::history:
            return l10n::text("window.history", l10n::kAppDefaultTable);
        case MacSection::dictionary:
            return l10n::text("settings.dictionary", l10n::kAppDefaultTable);
        case MacSection::settings:
            return l10n::text("window.settings", l10n::kAppDefaultTable);
    }
    return {};
}

std::string_view symbol(MacSection section) {
    switch (section) {
        case MacSection::home:
            return "house";
        case MacSection::recordings:
            return "waveform.badge.mic";
        case MacSection::history:
            return "clock";
        case MacSection::dictionary:
            return "character.book.closed";
        case MacSection::settings:
            return "gearshape";
    }
    return "house";
}

}  // namespace dovra
