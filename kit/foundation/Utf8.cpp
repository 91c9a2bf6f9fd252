/*
 * Checks and repairs UTF-8 with ICU's U8_NEXT, which advances the index and yields a negative
 * value for an ill-formed sequence. Only text that fails the check pays for a repaired copy.
 */
#include "foundation/Utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace dovra {

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        // Eight ASCII bytes at a time: most text from outside is mostly ASCII.
        while (i + 8 <= length) {
            std::uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            // The mask picks the top bit of each byte, so one non-ASCII byte sends the word to the
            // slower path below.
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= length) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string repairUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::string out;
    out.reserve(text.size());
    std::int64_t i = 0;
    while (i < length) {
        std::int64_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            // U8_NEXT has already moved past the bad bytes, so "a", 0xFF, "b" becomes "a", U+FFFD,
            // "b".
            out += "\xEF\xBF\xBD";
        } else {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

// The result may point into storage, which must then outlive it.
std::string_view validUtf8View(std::string_view text, std::string& storage) {
    if (isValidUtf8(text)) return text;
    storage = repairUtf8(text);
    return storage;
}

}  // namespace dovra
