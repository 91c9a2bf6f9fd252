/*
 * Gives each section of the main window its raw string, localized title and symbol name, and turns
 * a raw string back into a section. The reverse lookup searches with the forward mapping, so the
 * two cannot disagree. A section added to the enum needs a case in each switch and an entry in
 * kAllMainSections.
 */
#include "model/MainSection.hpp"

#include "foundation/Localization.hpp"

namespace dovra {

std::string_view rawValue(MainSection section) {
    switch (section) {
        case MainSection::home:
            return "home";
        case MainSection::recordings:
            return "recordings";
        case MainSection::history:
            return "history";
        case MainSection::dictionary:
            return "dictionary";
        case MainSection::settings:
            return "settings";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "home";
}

// The match is exact and case-sensitive: "history" gives history, while "History" gives nullopt
// and leaves the fallback to the caller.
std::optional<MainSection> mainSectionFromRaw(std::string_view raw) {
    for (MainSection section : kAllMainSections) {
        if (rawValue(section) == raw) return section;
    }
    return std::nullopt;
}

std::string title(MainSection section) {
    switch (section) {
        case MainSection::home:
            return l10n::text("mac.home", l10n::kAppTable);
        case MainSection::recordings:
            return l10n::text("rec.title", l10n::kAppTable);
        case MainSection::history:
            return l10n::text("window.history", l10n::kAppDefaultTable);
        case MainSection::dictionary:
            return l10n::text("settings.dictionary", l10n::kAppDefaultTable);
        case MainSection::settings:
            return l10n::text("window.settings", l10n::kAppDefaultTable);
    }
    return {};
}

std::string_view symbol(MainSection section) {
    switch (section) {
        case MainSection::home:
            return "house";
        case MainSection::recordings:
            return "waveform.badge.mic";
        case MainSection::history:
            return "clock";
        case MainSection::dictionary:
            return "character.book.closed";
        case MainSection::settings:
            return "gearshape";
    }
    return "house";
}

}  // namespace dovra
