#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// Text is UTF-8 everywhere; these helpers count, cut, trim, normalise and compare it in the
// unit each rule names. Ill-formed UTF-8 never throws: it is read as if repaired by
// repairUtf8 (each ill-formed subsequence one U+FFFD), and results are that repaired text.

// Lengths.
std::size_t utf16Length(std::string_view text);  // UTF-16 code units
std::size_t scalarCount(std::string_view text);  // Unicode scalar values
std::size_t graphemeCount(
    std::string_view text);  // user-perceived characters (extended grapheme clusters)

// Prefixes. Each cuts after the last whole grapheme cluster whose end fits in `limit` units of
// its kind, so none ever splits a cluster (nor, therefore, a surrogate pair or a scalar): the
// flag 🇯🇵 is 4 UTF-16 units, 2 scalars and 1 cluster, and a smaller limit drops all of it.
std::string prefixUtf16(std::string_view text, std::size_t limit);
std::string prefixScalars(std::string_view text, std::size_t limit);
std::string prefixGraphemes(std::string_view text, std::size_t limit);
// Hands `visit` each grapheme cluster of `text` in order, until it answers false.
void forEachGrapheme(std::string_view text,
                     const std::function<bool(std::string_view cluster)>& visit);

// Trimming both ends, scalar by scalar, with the three sets in use:
//   trimWhitespaces             general category Zs and U+0009 (tab)
//   trimWhitespacesAndNewlines  the above plus U+000A-U+000D, U+0085, U+2028, U+2029
//   trimWhiteSpaceProperty      the Unicode White_Space property
// U+200B (zero-width space) is in none of them.
std::string trimWhitespaces(std::string_view text);
std::string trimWhitespacesAndNewlines(std::string_view text);
std::string trimWhiteSpaceProperty(std::string_view text);

// Normalisation and case.
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
// Full default case mapping, independent of any locale ("ΟΔΟΣ" → "οδος" with final sigma).
std::string lowercasedRoot(std::string_view text);
// Canonical equivalence: equal once both are in NFC.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Whether `haystack` contains `needle` ignoring case under `locale` (an ICU or BCP 47 id such
// as "tr_TR" or "en-US"). Both sides are compared by canonical caseless matching: NFC, full case
// folding, NFD; Turkish and Azerbaijani fold I/İ to ı/i. Folding rather than a collator keeps
// diacritics, width and kana distinct (only case is ignored), and makes "ß" match "SS". A match
// must start and end on grapheme cluster boundaries, so "e" is not found in "é" (decomposed) nor
// 👍 in 👍🏽. An empty needle is never contained.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle,
                             std::string_view locale);

// A text made ready for many containsCaseInsensitive questions, as either side: folded and cut
// into clusters once, then each question is a plain search. Same answers as
// containsCaseInsensitive when both sides were made under the same locale.
class CaselessText {
public:
    CaselessText(std::string_view text, std::string_view locale);

    bool contains(const CaselessText& needle) const;

private:
    std::u16string folded_;
    // Whether a cluster boundary falls before each unit of `folded_` (and at its end).
    std::vector<bool> boundaries_;
};

// Texts folded once for many searches, each answering as containsCaseInsensitive would: a list
// searched at every key folds its entries only when made.
class CaselessIndex {
public:
    CaselessIndex(const std::vector<std::string>& texts, std::string_view locale);

    // The positions of the texts that contain `needle`, in order.
    std::vector<std::size_t> containing(std::string_view needle) const;

private:
    std::string locale_;
    std::vector<CaselessText> texts_;
};

}  // namespace dovra
