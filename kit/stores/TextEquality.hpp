#pragma once

#include "foundation/Text.hpp"

#include <algorithm>
#include <string_view>

namespace dovra {

// Texts that stand for the same characters are equal (canonical equivalence): "é" written
// precomposed or as e + U+0301 is one text. Plain ASCII needs no normalisation to tell.
inline bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(a) && ascii(b)) return false;
    return canonicallyEqual(a, b);
}

}  // namespace dovra
