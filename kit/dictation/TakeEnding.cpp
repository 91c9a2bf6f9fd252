/*
 * Swaps a closing comma or semicolon for a full stop, looking back past trailing spaces, tabs and
 * newlines; blank text returns unchanged.
 */
#include "dictation/TakeEnding.hpp"

namespace dovra {

std::string endedTakeText(std::string text) {
    const std::size_t last = text.find_last_not_of(" \t\n");
    if (last != std::string::npos && (text[last] == ',' || text[last] == ';')) text[last] = '.';
    return text;
}

}  // namespace dovra
