/*
 * Turns an owner into its raw word and back; matching is exact, so "App" or an empty string gives
 * none.
 */
#include "dictation/DictationOwner.hpp"

namespace dovra {

std::string_view rawValue(DictationOwner owner) {
    return owner == DictationOwner::keyboard ? "keyboard" : "app";
}

std::optional<DictationOwner> dictationOwnerFromRaw(std::string_view raw) {
    if (raw == "app") return DictationOwner::app;
    if (raw == "keyboard") return DictationOwner::keyboard;
    return std::nullopt;
}

}  // namespace dovra
