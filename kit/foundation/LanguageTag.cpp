/*
 * Checks a tag in one pass, measuring each subtag when its hyphen or the end arrives.
 */
#include "foundation/LanguageTag.hpp"

#include "foundation/Ascii.hpp"

namespace dovra {

bool isSimpleLanguageTag(std::string_view text) {
    std::size_t run = 0;
    bool first = true;
    for (char c : text) {
        if (c == '-') {
            if (first ? (run < 2 || run > 3) : (run < 2 || run > 8)) return false;
            first = false;
            run = 0;
        } else if (first ? isAsciiAlpha(c) : isAsciiAlphanumeric(c)) {
            ++run;
        } else {
            return false;
        }
    }
    // No hyphen closes the last subtag, so it is measured here: "en-" leaves run at 0 and fails.
    return first ? (run >= 2 && run <= 3) : (run >= 2 && run <= 8);
}

}  // namespace dovra
