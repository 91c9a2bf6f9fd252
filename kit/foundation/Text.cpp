/*
 * Counts, cuts, trims, normalises and caselessly searches UTF-8 text, leaving the Unicode rules to
 * ICU. Functions that slice or transform text first take a view through validUtf8View, with a
 * local string as its storage, so the view must not outlive the call. Cuts and cluster counts run
 * through forEachCluster; searches compare the UTF-16 results of caselessForm and accept a hit
 * only with a cluster boundary at both ends. Both paths share one break iterator per thread, and
 * each sets its own text before reading boundaries.
 */
#include "foundation/Text.hpp"

#include "foundation/Utf8.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace dovra {
namespace {

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// Counts scalars and UTF-16 units in one pass; an ill-formed subsequence counts as the one
// U+FFFD it would be repaired to.
struct Units {
    std::size_t scalars = 0;
    std::size_t utf16 = 0;
};

Units countUnits(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    Units units;
    std::int64_t i = 0;
    while (i < length) {
        ++units.scalars;
        if (s[i] < 0x80) {
            ++i;
            ++units.utf16;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Scalars above U+FFFF take a surrogate pair: 👍 moves i by 4 bytes, scalars by 1 and utf16
        // by 2. For an ill-formed subsequence U8_NEXT sets c negative, which adds 1, the length of
        // U+FFFD.
        units.utf16 += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

// Character break iterators are costly to build; each thread keeps one.
icu::BreakIterator& characterBreaks() {
    // Runs at a thread's first call; if check throws, the next call tries again. The iterator goes
    // on referring to the last text it was given, even one since destroyed, so callers must set a
    // new text first.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "createCharacterInstance");
        return created;
    }();
    return *iterator;
}

// Calls visit(start, end) with the byte range of each grapheme cluster of valid UTF-8 `text`,
// until visit returns false.
template <class Visit>
void forEachCluster(std::string_view text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    // Positions in this UText are UTF-8 byte offsets, so the boundaries below work directly with
    // substr.
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    check(status, "utext_openUTF8");
    icu::BreakIterator& breaks = characterBreaks();
    breaks.setText(&ut, status);
    // check throws, so the UText has to be closed before it is called.
    if (U_FAILURE(status)) {
        utext_close(&ut);
        check(status, "BreakIterator::setText");
    }
    std::int32_t start = breaks.first();
    // Neighbouring boundaries pair up: "a🇯🇵" has 0, 1 and 9, giving (0, 1) and (1, 9). Empty text
    // yields no pair, so visit is not called. visit must not use characterBreaks on this thread,
    // as that would replace the text being walked.
    for (std::int32_t end = breaks.next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks.next()) {
        if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) break;
    }
    utext_close(&ut);
}

// Longest prefix of whole clusters whose summed `measure` stays within `limit`.
template <class Measure>
std::string prefixOfClusters(std::string_view input, std::size_t limit, Measure measure) {
    std::string storage;
    std::string_view text = validUtf8View(input, storage);
    std::size_t used = 0;
    std::size_t cut = 0;
    forEachCluster(text, [&](std::size_t start, std::size_t end) {
        used += measure(text.substr(start, end - start));
        // The first cluster that does not fit ends the walk, so a smaller one after it cannot slip
        // in. For "a🇯🇵b" and a limit of 4 UTF-16 units, used goes from 1 to 5, cut stays at 1 and
        // the result is "a".
        if (used > limit) return false;
        cut = end;
        return true;
    });
    return std::string(text.substr(0, cut));
}

bool isWhitespace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool isWhitespaceOrNewline(UChar32 c) {
    return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool hasWhiteSpaceProperty(UChar32 c) { return u_isUWhiteSpace(c); }

template <class InSet>
std::string trim(std::string_view input, InSet inSet) {
    std::string storage;
    std::string_view text = validUtf8View(input, storage);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t start = 0;
    while (start < length) {
        std::int64_t next = start;
        UChar32 c;
        // The UNSAFE macros check neither bounds nor form; they depend on the repaired text and on
        // the loop conditions.
        U8_NEXT_UNSAFE(s, next, c);
        if (!inSet(c)) break;
        start = next;
    }
    std::int64_t end = length;
    // Stopping at start keeps the scans from crossing: text made up wholly of trimmed characters
    // leaves both at length and gives an empty string.
    while (end > start) {
        std::int64_t previous = end;
        UChar32 c;
        U8_PREV_UNSAFE(s, previous, c);
        if (!inSet(c)) break;
        end = previous;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string normalize(const icu::Normalizer2& normalizer, std::string_view input) {
    std::string storage;
    std::string_view text = validUtf8View(input, storage);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    normalizer.normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                             sink, nullptr, status);
    check(status, "normalizeUTF8");
    return out;
}

// ICU owns this shared instance, so callers must not delete it. The same holds for the two
// functions below.
const icu::Normalizer2& nfcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    check(status, "getNFCInstance");
    return *instance;
}

const icu::Normalizer2& nfdInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
    check(status, "getNFDInstance");
    return *instance;
}

const icu::Normalizer2& nfkcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFKCInstance(status);
    check(status, "getNFKCInstance");
    return *instance;
}

// NFD(fold(NFC(text))). NFC first so the Turkic folding sees İ whole rather than I + U+0307.
icu::UnicodeString caselessForm(std::string_view text, bool turkic) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString composed =
        nfcInstance().normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                    text.data(), static_cast<int32_t>(text.size()))),
                                status);
    check(status, "normalize");
    composed.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    // Folding does not preserve normalisation, so a last NFD gives canonically equal results the
    // same units.
    icu::UnicodeString decomposed = nfdInstance().normalize(composed, status);
    check(status, "normalize");
    return decomposed;
}

bool isTurkic(std::string_view locale) {
    // The copy supplies the terminating null that a string_view need not have. Parsing isolates
    // the language, so tr_TR and tr-TR both give tr.
    icu::Locale parsed(std::string(locale).c_str());
    const char* language = parsed.getLanguage();
    return std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
}

}  // namespace

std::size_t utf16Length(std::string_view text) { return countUnits(text).utf16; }
std::size_t scalarCount(std::string_view text) { return countUnits(text).scalars; }

std::size_t graphemeCount(std::string_view input) {
    std::string storage;
    std::string_view text = validUtf8View(input, storage);
    std::size_t count = 0;
    forEachCluster(text, [&](std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixUtf16(std::string_view text, std::size_t limit) {
    // Text that fits whole skips segmentation. The count already treats ill-formed input as
    // repaired, so the returned string fits the limit too.
    if (utf16Length(text) <= limit) return repairUtf8(text);
    return prefixOfClusters(text, limit,
                            [](std::string_view cluster) { return utf16Length(cluster); });
}

std::string prefixScalars(std::string_view text, std::size_t limit) {
    if (scalarCount(text) <= limit) return repairUtf8(text);
    return prefixOfClusters(text, limit,
                            [](std::string_view cluster) { return scalarCount(cluster); });
}

std::string prefixGraphemes(std::string_view text, std::size_t limit) {
    return prefixOfClusters(text, limit, [](std::string_view) { return std::size_t{1}; });
}

void forEachGrapheme(std::string_view input,
                     const std::function<bool(std::string_view cluster)>& visit) {
    std::string storage;
    std::string_view text = validUtf8View(input, storage);
    // The views handed on may point into storage, so visit must copy what it wants to keep.
    forEachCluster(text, [&](std::size_t start, std::size_t end) {
        return visit(text.substr(start, end - start));
    });
}

std::string trimWhitespaces(std::string_view text) { return trim(text, isWhitespace); }
std::string trimWhitespacesAndNewlines(std::string_view text) {
    return trim(text, isWhitespaceOrNewline);
}
std::string trimWhiteSpaceProperty(std::string_view text) {
    return trim(text, hasWhiteSpaceProperty);
}

std::string nfc(std::string_view text) { return normalize(nfcInstance(), text); }
std::string nfkc(std::string_view text) { return normalize(nfkcInstance(), text); }

std::string lowercasedRoot(std::string_view input) {
    std::string storage;
    std::string_view text = validUtf8View(input, storage);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // The whole text is mapped in one call because the final-sigma rule depends on the letters
    // around each Σ.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    check(status, "utf8ToLower");
    return out;
}

// NFC merges canonical spellings only: é equals e + U+0301, but the ligature ﬁ does not equal fi,
// which would take NFKC.
bool canonicallyEqual(std::string_view a, std::string_view b) { return nfc(a) == nfc(b); }

namespace {

// Whether caseless `target` occurs in caseless `folded` on grapheme cluster boundaries.
bool foldedContains(const icu::UnicodeString& folded, const icu::UnicodeString& target) {
    if (target.isEmpty()) return false;
    std::int32_t at = folded.indexOf(target);
    if (at < 0) return false;
    icu::BreakIterator& breaks = characterBreaks();
    breaks.setText(folded);
    // The search resumes one unit on, so overlapping hits are tried too. For e in e + U+0301 + e,
    // the hit at 0 ends at 1, inside a cluster, and is rejected; the hit at 2 ends at 3 and is
    // accepted.
    for (; at >= 0; at = folded.indexOf(target, at + 1)) {
        if (breaks.isBoundary(at) && breaks.isBoundary(at + target.length())) return true;
    }
    return false;
}

}  // namespace

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle,
                             std::string_view locale) {
    std::string haystackStorage;
    std::string needleStorage;
    std::string_view validHaystack = validUtf8View(haystack, haystackStorage);
    std::string_view validNeedle = validUtf8View(needle, needleStorage);
    if (validNeedle.empty()) return false;
    const bool turkic = isTurkic(locale);
    return foldedContains(caselessForm(validHaystack, turkic), caselessForm(validNeedle, turkic));
}

CaselessText::CaselessText(std::string_view text, std::string_view locale) {
    std::string storage;
    const icu::UnicodeString folded = caselessForm(validUtf8View(text, storage), isTurkic(locale));
    folded_.assign(folded.getBuffer(), static_cast<std::size_t>(folded.length()));
    // One entry more than there are units, so a match that ends with the text still has a boundary
    // to look up. Storing the boundaries lets contains work without the thread's iterator.
    boundaries_.assign(folded_.size() + 1, false);
    icu::BreakIterator& breaks = characterBreaks();
    breaks.setText(folded);
    for (std::int32_t at = breaks.first(); at != icu::BreakIterator::DONE; at = breaks.next()) {
        boundaries_[static_cast<std::size_t>(at)] = true;
    }
}

bool CaselessText::contains(const CaselessText& needle) const {
    const std::u16string& target = needle.folded_;
    if (target.empty()) return false;
    for (std::size_t at = folded_.find(target); at != std::u16string::npos;
         at = folded_.find(target, at + 1)) {
        if (boundaries_[at] && boundaries_[at + target.size()]) return true;
    }
    return false;
}

CaselessIndex::CaselessIndex(const std::vector<std::string>& texts, std::string_view locale)
    : locale_(locale) {
    texts_.reserve(texts.size());
    for (const std::string& text : texts) texts_.emplace_back(text, locale);
}

std::vector<std::size_t> CaselessIndex::containing(std::string_view needle) const {
    const CaselessText target(needle, locale_);
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        if (texts_[i].contains(target)) found.push_back(i);
    }
    return found;
}

}  // namespace dovra
