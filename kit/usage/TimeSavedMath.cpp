/*
 * Estimates typing time by walking the graphemes of the NFC text and sorting its letters and
 * numbers into kana, ideographs and the rest. Ideographs wait in a Sentence until it ends, because
 * a kana after them can still decide at which speed they count. Closing a sentence moves its
 * counts into three running sums, one per speed, which are turned into milliseconds at the end.
 * Nothing is kept between calls.
 */
#include "usage/TimeSavedMath.hpp"

#include "foundation/Text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace dovra {
namespace {

// Speeds in characters per ten minutes, so that 64.5 a minute stays whole.
constexpr std::int64_t kTenMinutesMs = 600'000;
constexpr std::int64_t kGeneralPerTenMinutes = 2'600;
constexpr std::int64_t kJapanesePerTenMinutes = 1'600;
constexpr std::int64_t kChinesePerTenMinutes = 645;

// The space is among them, so in spaced text each word is a sentence of its own and kana in one
// word has no effect on the ideographs of the next.
constexpr std::array<UChar32, 13> kSentenceEnds = {0x3002, 0xFF0E, 0xFF61, 0x002E, 0xFF01,
                                                   0xFF1F, 0x0021, 0x003F, 0xFF1B, 0x003B,
                                                   0x000A, 0x000D, 0x0020};

bool isKana(UChar32 c) {
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x309D && c <= 0x309F) ||
           (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FF) ||
           (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9D);
}

bool isIdeograph(UChar32 c) {
    // The iteration mark 0x3005 and the ideographic zero 0x3007 lie outside the ideograph blocks
    // and are added singly.
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAD9) || (c >= 0x20000 && c <= 0x2EBE0) ||
           (c >= 0x30000 && c <= 0x3134A) || c == 0x3005 || c == 0x3007;
}

bool isLetter(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0; }

bool isNumber(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// The counted characters of one sentence, before its ideographs are placed.
struct Sentence {
    std::int64_t kana = 0;
    std::int64_t ideographs = 0;
    std::int64_t other = 0;
    bool hasKanaLetter = false;
};

// A letter with a kana code point anywhere in it marks its sentence.
bool holdsKana(const std::uint8_t* bytes, std::int32_t at, std::int32_t length) {
    while (at < length) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (isKana(c)) return true;
    }
    return false;
}

}  // namespace

std::int64_t TimeSavedMath::manualMs(std::string_view text,
                                     const std::vector<std::string>& languages) {
    if (text.empty()) return 0;
    bool japanese = false;
    bool chinese = false;
    for (const std::string& code : languages) {
        const std::string lowered = lowercasedRoot(code);
        japanese = japanese || lowered.starts_with("ja");
        chinese = chinese || lowered.starts_with("zh");
    }

    std::int64_t general = 0;
    std::int64_t japaneseCount = 0;
    std::int64_t chineseCount = 0;
    Sentence sentence;
    // With both languages, two ideographs followed by one kana add 3 to japaneseCount; the same
    // two ideographs without kana add 2 to general.
    const auto close = [&] {
        japaneseCount += sentence.kana;
        if (japanese && chinese) {
            (sentence.hasKanaLetter ? japaneseCount : general) += sentence.ideographs;
        } else if (japanese) {
            japaneseCount += sentence.ideographs;
        } else if (chinese) {
            chineseCount += sentence.ideographs;
        } else {
            general += sentence.ideographs;
        }
        general += sentence.other;
        sentence = Sentence{};
    };
    forEachGrapheme(nfc(text), [&](std::string_view cluster) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(cluster.data());
        const auto length = static_cast<std::int32_t>(cluster.size());
        std::int32_t at = 0;
        UChar32 first;
        // Moves `at` past the first code point, so `at == length` below means that the grapheme is
        // a single code point.
        U8_NEXT(bytes, at, length, first);
        const bool letter = isLetter(first);
        if (letter && (isKana(first) || holdsKana(bytes, at, length))) {
            sentence.hasKanaLetter = true;
        }
        if (letter || isNumber(first)) {
            if (isKana(first)) {
                ++sentence.kana;
            } else if (isIdeograph(first)) {
                ++sentence.ideographs;
            } else {
                ++sentence.other;
            }
        }
        // Only a character that is exactly one sentence end closes the sentence.
        if (at == length &&
            std::find(kSentenceEnds.begin(), kSentenceEnds.end(), first) != kSentenceEnds.end()) {
            close();
        }
        return true;
    });
    // The text may stop without a sentence end; without this call its last sentence would not be
    // counted.
    close();
    // Multiplied before dividing, so short texts keep their milliseconds: 26 general characters
    // give 26 * 600000 / 2600 = 6000.
    const std::int64_t total = general * kTenMinutesMs / kGeneralPerTenMinutes +
                               japaneseCount * kTenMinutesMs / kJapanesePerTenMinutes +
                               chineseCount * kTenMinutesMs / kChinesePerTenMinutes;
    return std::min(total, manualCapMs);
}

}  // namespace dovra
