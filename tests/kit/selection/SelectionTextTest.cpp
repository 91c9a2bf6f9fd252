/*
 * Checks the text side of a selection: mode names, the choice of a reading target, and the cutting
 * of long texts into parts. TextParts::split cuts by UTF-16 length without breaking a character,
 * makePart sets outer whitespace apart and marks whether a part is to be sent, and join puts
 * answers back between the kept whitespace. Most split tests build a text with known cut points
 * and compare the pieces; the last one runs mixed scripts through many limits and expects the
 * original text back.
 */
#include "foundation/Text.hpp"
#include "selection/SelectionText.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

using Optional = std::optional<std::string>;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Rebuilds the piece of the original text that a part came from, so cut positions can be checked
// regardless of how whitespace was set apart.
std::string whole(const TextPart& part) { return part.prefix + part.content + part.suffix; }

// Used as the answers for join, these stand for a service that returns its input unchanged.
std::vector<std::string> contentsOf(const std::vector<TextPart>& parts) {
    std::vector<std::string> contents;
    for (const TextPart& part : parts) contents.push_back(part.content);
    return contents;
}

TEST(SelectionModeTest, RawValuesAreTheTwoNamesAndNothingElse) {
    EXPECT_EQ(toString(SelectionMode::translate), "translate");
    EXPECT_EQ(toString(SelectionMode::polish), "polish");
    EXPECT_EQ(selectionModeFromString("translate"), SelectionMode::translate);
    EXPECT_EQ(selectionModeFromString("polish"), SelectionMode::polish);
    // Names are compared by case, and an unknown one gives no value instead of a default.
    EXPECT_EQ(selectionModeFromString("Polish"), std::nullopt);
    EXPECT_EQ(selectionModeFromString(""), std::nullopt);
}

TEST(ReadingTargetTest, NormalizesLanguageIdentifiers) {
    struct Case {
        Optional identifier;
        std::string target;
    };
    // Case is ignored, hyphen and underscore both separate, and an empty or unknown language
    // becomes "en". For Chinese a script decides before the region: "zh-Hant-CN" is "zh-Hant",
    // while "zh-TW" without a script is "zh-Hant" by region. TW, HK and MO give Hant; the other
    // Chinese cases give Hans. Old codes are mapped to current ones, such as "iw" to "he".
    const std::vector<Case> cases = {
        {std::nullopt, "en"},
        {"", "en"},
        {"-", "en"},
        {"_", "en"},
        {"EN_us", "en"},
        {"zz", "en"},
        {"pt-BR", "pt"},
        {"sr-Latn", "sr"},
        {"fil-PH", "fil"},
        {"yue-HK", "yue"},
        {"zh", "zh-Hans"},
        {"zh-CN", "zh-Hans"},
        {"zh-TW", "zh-Hant"},
        {"zh_HK", "zh-Hant"},
        {"zh-MO", "zh-Hant"},
        {"ZH_tw", "zh-Hant"},
        {"zh--TW", "zh-Hant"},
        {"zh-SG", "zh-Hans"},
        {"zh-Latn", "zh-Hans"},
        {"zh-Hant-CN", "zh-Hant"},
        {"zh-hant", "zh-Hant"},
        {"zh-Hans-TW", "zh-Hans"},
        {"iw-IL", "he"},
        {"no", "nb"},
        {"tl", "fil"},
        {"in", "id"},
        {"ji", "yi"},
        {"ja-JP", "ja"},
        {"de_AT.UTF-8", "de"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadingTarget::normalize(c.identifier), c.target)
            << "identifier " << c.identifier.value_or("(none)");
    }
}

TEST(ReadingTargetTest, ResolvesAStoredChoiceBeforeThePreferredLanguage) {
    struct Case {
        Optional stored;
        Optional preferred;
        std::string target;
    };
    // A stored code counts only if it is valid as it stands; otherwise the preferred identifier is
    // normalized. So "xx" with "ja-JP" gives "ja", and with neither value the result is "en".
    const std::vector<Case> cases = {
        {"fr", "ja-JP", "fr"},
        {"xx", "ja-JP", "ja"},
        {"zh-hans", "zh-TW", "zh-Hant"},  // the stored code must match exactly
        {std::nullopt, std::nullopt, "en"},
        {"", "de-AT", "de"},
        {std::nullopt, "zh-Hant", "zh-Hant"},
        {"zh-Hans", std::nullopt, "zh-Hans"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadingTarget::resolve(c.stored, c.preferred), c.target)
            << c.stored.value_or("(none)") << " / " << c.preferred.value_or("(none)");
    }
}

TEST(ReadingTargetTest, FallsBackToEnglishUnlessTheTargetIsEnglish) {
    struct Case {
        std::string target;
        std::string fallback;
    };
    // The result is empty when the target is empty or its first non-empty subtag is "en", so a
    // text is not offered English twice. The comparison is by case, which is why "EN" still gets
    // "en".
    const std::vector<Case> cases = {
        {"ja", "en"},  {"zh-Hant", "en"}, {"EN", "en"}, {"en", ""},
        {"en-GB", ""}, {"-en", ""},       {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadingTarget::fallback(c.target), c.fallback) << "target " << c.target;
    }
}

TEST(ReadingTargetTest, OnlyExactSupportedCodesAreValid) {
    struct Case {
        std::string code;
        bool valid;
    };
    // Unlike normalize, this check repairs nothing: a different case, a leading blank or an added
    // region makes a code invalid.
    const std::vector<Case> cases = {
        {"", false},    {"zh-hans", false}, {"zh-Hans", true}, {"en", true},     {"EN", false},
        {" en", false}, {"fil", true},      {"gom", true},     {"pt-BR", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadingTarget::isValid(c.code), c.valid) << c.code;
}

TEST(TextPartsTest, ATextWithinTheLimitIsOnePartAsItStands) {
    // Exactly 5,000 units still fit; the limit is passed at 5,001, where the first part is filled
    // to the limit and a single character is left over.
    const std::string exact(5000, 'a');
    EXPECT_FALSE(TextParts::exceedsLimit(exact, 5000));
    EXPECT_EQ(TextParts::split(exact, 5000), (std::vector<TextPart>{{"", exact, "", true}}));

    // Short texts are not trimmed, and punctuation alone is still sent; only blanks are not.
    EXPECT_EQ(TextParts::split("  ...  ", 5000),
              (std::vector<TextPart>{{"", "  ...  ", "", true}}));
    EXPECT_EQ(TextParts::split(" \n ", 5000), (std::vector<TextPart>{{"", " \n ", "", false}}));
    EXPECT_EQ(TextParts::split("", 5000), (std::vector<TextPart>{{"", "", "", false}}));

    const std::string over(5001, 'a');
    EXPECT_TRUE(TextParts::exceedsLimit(over, 5000));
    const auto parts = TextParts::split(over, 5000);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content, std::string(5000, 'a'));
    EXPECT_EQ(parts[1].content, "a");
}

TEST(TextPartsTest, TwoUnitCharactersWithoutCutPointsAreCutHardInHalves) {
    // 5,000 characters of two units each make 10,000 units. Counted in characters the text would
    // fit in one part, so two parts of 2,500 characters show that the limit is in UTF-16 units.
    const std::string text = repeated("\U00020000", 5000);  // a letter outside the BMP
    const auto parts = TextParts::split(text, 5000);
    ASSERT_EQ(parts.size(), 2u);
    for (const TextPart& part : parts) {
        EXPECT_EQ(graphemeCount(part.content), 2500u);
        EXPECT_EQ(utf16Length(part.content), 5000u);
        EXPECT_TRUE(part.request);
    }
}

TEST(TextPartsTest, CutsAfterALineBreakBeforeASentenceEndAboveTheMiddle) {
    std::string text(6000, 'a');
    // The middle of the first 5,000 units is 2,500. The line break at 3,000 lies above it and wins
    // over the later full stop at 4,800. The cut falls after the break, so the first piece has
    // 3,001 units.
    text[3000] = '\n';
    text[4800] = '.';
    const auto parts = TextParts::split(text, 5000);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(whole(parts[0]), text.substr(0, 3001));
    EXPECT_EQ(parts[0].suffix, "\n");
}

TEST(TextPartsTest, ALineBreakBelowTheMiddleLosesToASentenceEnd) {
    // Index 1000 is a line break, index 4000 an ideographic full stop (one UTF-16 unit).
    const std::string text =
        std::string(1000, 'a') + "\n" + std::string(2999, 'a') + "\u3002" + std::string(1999, 'a');
    ASSERT_EQ(utf16Length(text), 6000u);
    const auto parts = TextParts::split(text, 5000);
    ASSERT_EQ(parts.size(), 2u);
    // The break at 1,000 is below the middle of 2,500 and is passed over, which avoids a very
    // short first part. The cut falls after the full stop, giving 4,001 units.
    EXPECT_EQ(whole(parts[0]), std::string(1000, 'a') + "\n" + std::string(2999, 'a') + "\u3002");
}

TEST(TextPartsTest, CutsAtWhitespaceLastAndHardWhenNothingLiesAboveTheMiddle) {
    std::string spaced(6000, 'a');
    spaced[4000] = ' ';
    auto parts = TextParts::split(spaced, 5000);
    ASSERT_EQ(parts.size(), 2u);
    // With no line break or sentence end, the blank at 4,000 is the cut point and stays with the
    // first piece as its suffix.
    EXPECT_EQ(whole(parts[0]), spaced.substr(0, 4001));
    EXPECT_EQ(parts[0].suffix, " ");

    std::string low(7000, 'a');
    low[2000] = ' ';  // below the middle of the first chunk
    parts = TextParts::split(low, 5000);
    ASSERT_EQ(parts.size(), 2u);
    // Nothing usable lies between 2,500 and 5,000, so the piece is cut at the full limit and the
    // other 2,000 units follow.
    EXPECT_EQ(whole(parts[0]), low.substr(0, 5000));
}

TEST(TextPartsTest, AClusterLongerThanTheLimitIsAChunkOfItsOwn) {
    const std::string cluster = "e\u0301\u0301\u0301\u0301";  // one character, five units
    // "ab" has room for one more unit, but the five-unit character cannot be broken, so the piece
    // ends early. The character then stands alone although it passes the limit of 3.
    const auto parts = TextParts::split("ab" + cluster + "cd", 3);
    std::vector<std::string> pieces;
    for (const TextPart& part : parts) pieces.push_back(whole(part));
    EXPECT_EQ(pieces, (std::vector<std::string>{"ab", cluster, "cd"}));
}

TEST(TextPartsTest, IllFormedUtf8IsSplitAsRepaired) {
    // The literal is split because a hex escape takes in every hex digit that follows: "cd" would
    // otherwise become part of it.
    const auto parts = TextParts::split(
        "ab\xFF"
        "cd",
        3);
    std::string rebuilt;
    for (const TextPart& part : parts) rebuilt += whole(part);
    EXPECT_EQ(rebuilt,
              "ab\uFFFD"
              "cd");
}

TEST(TextPartsTest, MakePartSeparatesWhitespaceAndMarksWhatIsSent) {
    struct Case {
        std::string piece;
        TextPart part;
    };
    // A part is sent only if its content has a letter or a digit, so dots or an emoji alone are
    // kept back. This is stricter than split on a short text, where "  ...  " is still marked for
    // sending. The ideographic space U+3000 counts as whitespace, and an all-blank piece goes
    // entirely into the prefix.
    const std::vector<Case> cases = {
        {"  word.  ", {"  ", "word.", "  ", true}},
        {" ... ", {" ", "...", " ", false}},
        {"   ", {"   ", "", "", false}},
        {"\n\u3000\u6F22\u5B57\r\n", {"\n\u3000", "\u6F22\u5B57", "\r\n", true}},
        {" e\u0301 ", {" ", "e\u0301", " ", true}},
        {"\t42\t", {"\t", "42", "\t", true}},
        {" \U0001F44D\U0001F3FD! ", {" ", "\U0001F44D\U0001F3FD!", " ", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(TextParts::makePart(c.piece), c.part) << c.piece;
}

TEST(TextPartsTest, JoinUsesTheAnswersOfRequestedPartsAndKeepsTheRest) {
    const std::vector<TextPart> parts = {
        {"", "one", " ", true},
        {"", "...", " ", false},
        {"\n", "two", "", true},
        {" ", "three", "\n", true},
    };
    // Answers are matched by position in the part list, including parts that were not sent:
    // "ignored" stands at the place of "..." and is dropped. Used answers are trimmed, since the
    // part's own prefix and suffix supply the whitespace. The fourth part has no answer and falls
    // back to its own content.
    EXPECT_EQ(TextParts::join(parts, {"  Eins ", "ignored", "\nZwei\n"}),
              "Eins ... \nZwei three\n");
    EXPECT_EQ(TextParts::join(parts, {}), "one ... \ntwo three\n");
}

// Every chunk boundary is a character boundary, no chunk passes the limit unless it is one
// character, and joining the contents back gives the text exactly.
TEST(TextPartsTest, SplitThenJoinGivesTheTextBack) {
    // The texts mix CRLF pairs, combining marks, joined emoji, flags, full-width punctuation and
    // runs of blanks. Each is longer than 200 units, so even the largest limit below has to cut.
    const std::vector<std::string> texts = {
        repeated("line one\r\nline two\r\n", 40),
        repeated("cafe\u0301 na\u0308ive a\u0301\u0302\u0303 ", 30),
        repeated(
            "\U0001F469\u200D\U0001F469\u200D\U0001F467\U0001F1EF\U0001F1F5\U0001F44D\U0001F3FD",
            25),
        repeated("\u6F22\u5B57\u304B\u306A\u3002\u4E2D\u6587\uFF01\u554F\uFF1F", 30),
        repeated("  spaced   out \t text\n\n", 25) + "   ",
        repeated(
            "Mixed: \u00E9t\u00E9 \u2014 \U00020000\U00020001 e\u0301\r\n\U0001F44D\U0001F3FD. ",
            20),
    };
    for (const std::string& text : texts) {
        for (std::size_t limit : {1u, 2u, 3u, 7u, 16u, 31u, 64u, 200u}) {
            const auto parts = TextParts::split(text, limit);
            EXPECT_EQ(TextParts::join(parts, contentsOf(parts)), text) << "limit " << limit;
            std::size_t characters = 0;
            for (const TextPart& part : parts) {
                const std::string piece = whole(part);
                // A character cut in two would be counted once in each piece, making this sum
                // larger than the count for the uncut text.
                characters += graphemeCount(piece);
                if (utf16Length(piece) > limit) {
                    EXPECT_EQ(graphemeCount(piece), 1u) << "limit " << limit << ": " << piece;
                }
            }
            EXPECT_EQ(characters, graphemeCount(text))
                << "a chunk cut a character, limit " << limit;
        }
    }
}

}  // namespace
}  // namespace dovra
