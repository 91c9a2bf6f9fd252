/*
 * Predicts a field's text and caret after an insertion, and compares snapshots. Offsets count
 * UTF-16 units while value is UTF-8, so the edit is made on a UTF-16 copy.
 */
#include "insertion/FieldSnapshot.hpp"

#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"

#include <unicode/unistr.h>

#include <algorithm>

namespace dovra {
namespace {

icu::UnicodeString utf16Of(std::string_view text) {
    // Declared outside the call because valid may point into it.
    std::string storage;
    const std::string_view valid = validUtf8View(text, storage);
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

}  // namespace

FieldSnapshot FieldSnapshot::afterInserting(std::string_view text) const {
    icu::UnicodeString units = utf16Of(value);
    const icu::UnicodeString inserted = utf16Of(text);
    const std::int64_t length = units.length();
    // Location is clamped first because it bounds the length: with 5 units, location 3 and length
    // 10, 2 units are replaced.
    const std::int64_t location = std::clamp<std::int64_t>(selectionLocation, 0, length);
    const std::int64_t replaced = std::clamp<std::int64_t>(selectionLength, 0, length - location);
    units.replace(static_cast<int32_t>(location), static_cast<int32_t>(replaced), inserted);

    FieldSnapshot result;
    units.toUTF8String(result.value);
    // Counts units, not characters: an emoji of two units inserted at 3 puts the caret at 5.
    result.selectionLocation = location + inserted.length();
    result.selectionLength = 0;
    result.isSecure = isSecure;
    return result;
}

bool FieldSnapshot::operator==(const FieldSnapshot& other) const {
    return selectionLocation == other.selectionLocation &&
           selectionLength == other.selectionLength && isSecure == other.isSecure &&
           canonicallyEqual(value, other.value);
}

}  // namespace dovra
