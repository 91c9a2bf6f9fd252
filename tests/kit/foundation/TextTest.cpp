/*
 * Checks the text helpers: UTF-8 repair, lengths and prefixes in three units, trimming,
 * normalization, lower-casing and caseless search. One idea runs through the file: a character as
 * the user sees it, a grapheme cluster, may hold several scalars and still more UTF-16 units, and
 * cutting or matching must not split it. Broken bytes are treated as the replacement character by
 * the counting, cutting and mapping helpers alike. The sample strings at the top are shared by the
 * tests because their sizes differ from unit to unit.
 */
#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovra {
namespace {

// Three emoji held together by two zero-width joiners: 5 scalars, 8 UTF-16 units, 1 visible
// character.
const std::string kFamily = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // 👩‍👩‍👧
// Regional indicators form a flag in pairs, so two flags in a row are four equal-ranking scalars
// that must be split after the second.
const std::string kFlag = "\U0001F1EF\U0001F1F5";                          // 🇯🇵
// A base emoji and a skin tone modifier, each of which takes a surrogate pair in UTF-16.
const std::string kThumb = "\U0001F44D\U0001F3FD";                         // 👍🏽
const std::string kCjk = "漢字かな";
const std::string kAcute = "e\u0301";  // e + combining acute
// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidatesAndRepairsMaximalSubparts) {
    struct Case {
        std::string input, repaired;
    };
    // A sequence that began correctly but was cut short becomes one replacement. If the second
    // byte is already impossible, as A0 is after ED or 90 after F4, each byte is replaced by
    // itself, hence three and four of them. The literal "a\xff" is closed before "b" because a hex
    // escape swallows all hex digits that follow, and b is one.
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {kFamily + kCjk, kFamily + kCjk},
        {"a\xff"
         "b",
         "a" + kFffd + "b"},
        {"\xC3", kFffd},                                      // truncated 2-byte
        {"\xF0\x9F\x91", kFffd},                              // truncated 4-byte: one subpart
        {"\xC0\xAF", kFffd + kFffd},                          // over-long
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        // Text is valid exactly when repairing it changes nothing, so one table serves both
        // functions.
        EXPECT_EQ(isValidUtf8(c.input), c.input == c.repaired) << c.input;
        EXPECT_EQ(repairUtf8(c.input), c.repaired);
    }
}

TEST(TextUnitsTest, LengthsInEachUnit) {
    struct Case {
        std::string text;
        std::size_t utf16, scalars, graphemes;
    };
    // The long mixed case adds up piece by piece: 1+4+2+1+2 = 10 UTF-16 units, 1+2+2+1+2 = 8
    // scalars and 5 graphemes. CR LF is one cluster, but LF CR is two. Broken input counts as its
    // repaired form, so three bytes of a truncated emoji are 1 in each unit.
    const Case cases[] = {
        {"", 0, 0, 0},
        {"abc", 3, 3, 3},
        {kCjk, 4, 4, 4},
        {kFamily, 8, 5, 1},
        {kFlag, 4, 2, 1},
        {kFlag + kFlag, 8, 4, 2},
        {kThumb, 4, 2, 1},
        {"\r\n", 2, 2, 1},
        {"\n\r", 2, 2, 2},
        {kAcute, 2, 2, 1},
        {"\u00E9", 1, 1, 1},
        {"a" + kThumb + "\r\nb" + kAcute, 10, 8, 5},
        {"a\xff"
         "b",
         3, 3, 3},
        {"\xF0\x9F\x91", 1, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16Length(c.text), c.utf16) << c.text;
        EXPECT_EQ(scalarCount(c.text), c.scalars) << c.text;
        EXPECT_EQ(graphemeCount(c.text), c.graphemes) << c.text;
    }
}

// Shared by the three prefix tests; the unit of limit is that of the function under test.
struct PrefixCase {
    std::string text;
    std::size_t limit;
    std::string expected;
};

// The limit is an upper bound, and a cluster that does not fit whole is left out. In mixed the
// family needs units 2 to 9, so a limit of 8 still gives "a" and 9 gives both. Two flags with a
// limit of 7 give one, since the second would need 8. The result is repaired text, so a broken
// byte comes back as the replacement character.
TEST(TextPrefixTest, Utf16PrefixNeverSplitsAClusterOrPair) {
    const std::string mixed = "a" + kFamily + "b";  // 1 + 8 + 1 units
    const PrefixCase cases[] = {
        {mixed, 0, ""},
        {mixed, 1, "a"},
        {mixed, 2, "a"},
        {mixed, 8, "a"},
        {mixed, 9, "a" + kFamily},
        {mixed, 10, mixed},
        {mixed, 100, mixed},
        {kFlag + kFlag, 3, ""},
        {kFlag + kFlag, 4, kFlag},
        {kFlag + kFlag, 7, kFlag},
        {kThumb + "x", 2, ""},
        {kThumb + "x", 4, kThumb},
        {"a\r\nb", 2, "a"},
        {"a\r\nb", 3, "a\r\n"},
        {kAcute + "x", 1, ""},
        {kAcute + "x", 2, kAcute},
        {kCjk, 2, "漢字"},
        {"a\xff"
         "bc",
         2, "a" + kFffd},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prefixUtf16(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

// The same rule counted in scalars: the family takes 5, so it first fits at 1 + 5 = 6.
TEST(TextPrefixTest, ScalarPrefixNeverSplitsACluster) {
    const std::string mixed = "a" + kFamily + "b";  // 1 + 5 + 1 scalars
    const PrefixCase cases[] = {
        {mixed, 1, "a"},        {mixed, 5, "a"},           {mixed, 6, "a" + kFamily},
        {mixed, 7, mixed},      {kFlag + kFlag, 1, ""},    {kFlag + kFlag, 3, kFlag},
        {kThumb + "x", 1, ""},  {kThumb + "x", 2, kThumb}, {"a\r\nb", 2, "a"},
        {"a\r\nb", 3, "a\r\n"}, {kAcute + "x", 1, ""},     {kAcute + "x", 2, kAcute},
        {kCjk, 3, "漢字か"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prefixScalars(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

TEST(TextPrefixTest, GraphemePrefixTakesWholeCharacters) {
    const std::string mixed = "a" + kFamily + "b";
    // Here the limit counts clusters, so none can be split. A limit beyond the end returns the
    // whole text, and each of two stray bytes counts as a character of its own.
    const PrefixCase cases[] = {
        {mixed, 0, ""},
        {mixed, 1, "a"},
        {mixed, 2, "a" + kFamily},
        {mixed, 3, mixed},
        {kFlag + kFlag, 1, kFlag},
        {kThumb + "x", 1, kThumb},
        {"a\r\nb", 2, "a\r\n"},
        {kAcute + "x", 1, kAcute},
        {kCjk, 10, kCjk},
        {"\xff\xfe"
         "a",
         1, kFffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefixGraphemes(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    }
}

TEST(TextPrefixTest, GraphemesAreHandedOutWholeUntilTheVisitorStops) {
    struct Case {
        std::string text;
        // 9 is more than the clusters in these texts, so those cases run to the end of the text.
        std::size_t stopAfter;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", 9, {}},
        {"a" + kFamily + "b", 9, {"a", kFamily, "b"}},
        {kFlag + kFlag + kThumb, 2, {kFlag, kFlag}},
        {"#\uFE0F\u20E3# a\r\n", 9, {"#\uFE0F\u20E3", "#", " ", "a", "\r\n"}},
        {kAcute + "\xff", 9, {kAcute, kFffd}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        forEachGrapheme(c.text, [&](std::string_view cluster) {
            seen.emplace_back(cluster);
            // Returning false ends the walk after the cluster just seen. With stopAfter 2 both
            // flags are recorded and the thumb is never handed out.
            return seen.size() < c.stopAfter;
        });
        EXPECT_EQ(seen, c.expected) << c.text;
    }
}

TEST(TextTrimTest, EachSetTrimsItsOwnCharacters) {
    struct Case {
        // The expected results of three trims: spaces and tabs only, those plus line breaks, and
        // Unicode's White_Space property. The last two agree on every case here. The zero-width
        // space and U+FEFF are not white space to any of the three, so they stay.
        std::string text, whitespaces, andNewlines, whiteSpaceProperty;
    };
    const Case cases[] = {
        {" \tabc\t ", "abc", "abc", "abc"},
        {" a b ", "a b", "a b", "a b"},
        {"   ", "", "", ""},
        {"\u00A0abc\u00A0", "abc", "abc", "abc"},  // no-break space is Zs
        {"\u3000\u2003x\u205F", "x", "x", "x"},    // ideographic, em, math spaces
        {"\nabc\n", "\nabc\n", "abc", "abc"},
        {"\r\n abc \r\n", "\r\n abc \r\n", "abc", "abc"},
        {"\v\f", "\v\f", "", ""},
        {"\u0085abc\u0085", "\u0085abc\u0085", "abc", "abc"},
        {"\u2028abc\u2029", "\u2028abc\u2029", "abc", "abc"},
        {"\u200Babc\u200B", "\u200Babc\u200B", "\u200Babc\u200B", "\u200Babc\u200B"},
        {"\uFEFFabc", "\uFEFFabc", "\uFEFFabc", "\uFEFFabc"},
        {" \u0301", "\u0301", "\u0301", "\u0301"},  // by scalar: the space goes, the mark stays
        {" \xff ", kFffd, kFffd, kFffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhitespaces(c.text), c.whitespaces) << c.text;
        EXPECT_EQ(trimWhitespacesAndNewlines(c.text), c.andNewlines) << c.text;
        EXPECT_EQ(trimWhiteSpaceProperty(c.text), c.whiteSpaceProperty) << c.text;
    }
}

// NFC only joins what is canonically the same, while NFKC also replaces compatibility forms such
// as half-width kana, circled digits and ligatures, and so loses that distinction.
TEST(TextNormalizeTest, FormsAndCaseMapping) {
    EXPECT_EQ(nfc(kAcute), "\u00E9");
    EXPECT_EQ(nfc("\u212B"), "\u00C5");  // angstrom sign
    EXPECT_EQ(nfc("\uFF76"), "\uFF76");  // NFC keeps half-width forms
    struct Case {
        std::string input, nfkc;
    };
    const Case cases[] = {
        {"\uFF76", "\u30AB"},  // ｶ → カ
        {"\u2460", "1"},       // ① → 1
        {"\uFB01", "fi"},     {"\uFF21\uFF22", "AB"}, {kAcute, "\u00E9"}, {"\xff", kFffd},
    };
    for (const auto& c : cases) EXPECT_EQ(nfkc(c.input), c.nfkc) << c.input;

    EXPECT_EQ(lowercasedRoot("\u00C0B"),
              "\u00E0"
              "b");
    EXPECT_EQ(lowercasedRoot("\u0130"), "i\u0307");  // İ outside Turkish
    // A capital sigma at the end of a word becomes the final form, not the ordinary small one, so
    // lower-casing has to see the letters around it and cannot go scalar by scalar.
    EXPECT_EQ(lowercasedRoot("\u039F\u0394\u039F\u03A3"),
              "\u03BF\u03B4\u03BF\u03C2");  // final sigma
    // Lower-casing leaves the sharp s alone, unlike the caseless search below, where it equals
    // "ss".
    EXPECT_EQ(lowercasedRoot("STRASSE \u00DF"), "strasse \u00DF");
    EXPECT_EQ(lowercasedRoot("A\xff"), "a" + kFffd);
}

TEST(TextNormalizeTest, CanonicalEquality) {
    EXPECT_TRUE(canonicallyEqual("\u00E9", kAcute));
    EXPECT_TRUE(canonicallyEqual("\u212B", "\u00C5"));
    EXPECT_TRUE(canonicallyEqual("", ""));
    EXPECT_FALSE(canonicallyEqual("\uFF76", "\u30AB"));  // compatibility only
    EXPECT_FALSE(canonicallyEqual("a", "A"));
}

TEST(TextSearchTest, CaseInsensitiveContainsByLocale) {
    struct Case {
        std::string haystack, needle, locale;
        bool contains;
    };
    const Case cases[] = {
        {"Hello World", "WORLD", "en_US", true},
        {"Hello World", "worlds", "en_US", false},
        {"Hello", "", "en_US", false},
        {"Stra\u00DFe", "STRASSE", "de_DE", true},
        {"STRASSE", "stra\u00DFe", "de_DE", true},
        {"caf\u00E9", "CAFE", "fr_FR", false},       // diacritics count
        {"cafe\u0301", "CAF\u00C9", "fr_FR", true},  // canonical equivalents match
        {"caf\u00E9", "CAFE\u0301", "en_US", true},
        {"cafe\u0301", "cafe", "en_US", false},  // would end inside a cluster
        {"D\u0130YARBAKIR", "diyarbak\u0131r", "tr_TR", true},
        {"D\u0130YARBAKIR", "diyarbak\u0131r", "tr-TR", true},
        {"D\u0130YARBAKIR", "diyarbak\u0131r", "en_US", false},
        {"ISPARTA", "\u0131sparta", "tr", true},
        {"ISPARTA", "isparta", "tr", false},
        {"ISPARTA", "isparta", "en", true},
        {kThumb + " ok", "\U0001F44D", "en", false},
        {kThumb + " ok", kThumb + " OK", "en", true},
        {"\uFF76\uFF80", "\u30AB", "ja_JP", false},                    // width is not ignored
        {"\u3072\u3089\u304C\u306A", "\u30D2\u30E9", "ja_JP", false},  // nor kana type
        {kCjk, "字か", "ja_JP", true},
        {"a\xff"
         "b",
         kFffd, "en", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(containsCaseInsensitive(c.haystack, c.needle, c.locale), c.contains)
            << c.haystack << " / " << c.needle << " / " << c.locale;
        // Folded once beforehand, the text answers the same.
        const CaselessIndex index({"unrelated", c.haystack}, c.locale);
        // The haystack is the second entry of the index, so a match must answer exactly position
        // 1; a false hit on the unrelated entry would add a 0.
        const std::vector<std::size_t> expected =
            c.contains ? std::vector<std::size_t>{1} : std::vector<std::size_t>{};
        EXPECT_EQ(index.containing(c.needle), expected)
            << "index: " << c.haystack << " / " << c.needle << " / " << c.locale;
        // Prepared once, for many searches: the same answers.
        EXPECT_EQ(CaselessText(c.haystack, c.locale).contains(CaselessText(c.needle, c.locale)),
                  c.contains)
            << "prepared: " << c.haystack << " / " << c.needle << " / " << c.locale;
    }
}

}  // namespace
}  // namespace dovra
