/*
 * Maps a toggle choice to its stored name, mask and glyphs; unlike reading stored text, these
 * lookups have no empty answer.
 */
#include "shortcuts/MacToggleChoice.hpp"

namespace dovra {

std::string_view toString(MacToggleChoice choice) {
    switch (choice) {
        case MacToggleChoice::controlOption:
            return "controlOption";
        case MacToggleChoice::commandShift:
            return "commandShift";
        case MacToggleChoice::controlShift:
            return "controlShift";
    }
    return "controlShift";
}

std::optional<MacToggleChoice> macToggleChoiceFromString(std::string_view raw) {
    for (auto choice : kAllMacToggleChoices) {
        if (toString(choice) == raw) {
            return choice;
        }
    }
    return std::nullopt;
}

std::uint32_t modifierMask(MacToggleChoice choice) {
    switch (choice) {
        case MacToggleChoice::controlOption:
            // 4096 + 2048.
            return 6144;
        case MacToggleChoice::commandShift:
            // 256 + 512.
            return 768;
        case MacToggleChoice::controlShift:
            // 4096 + 512.
            return 4608;
    }
    return 4608;
}

std::string_view glyphs(MacToggleChoice choice) {
    // The enum value is the index, so the glyph array must keep the enum's order: commandShift is
    // 1 and gives "⌘⇧Space".
    return toggleShortcutGlyphs[static_cast<std::size_t>(choice)];
}

}  // namespace dovra
