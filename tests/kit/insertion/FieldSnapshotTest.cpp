/*
 * Tests a snapshot of a text field: how it predicts the field's text and caret after an insertion,
 * and when two snapshots count as equal. The prediction replaces the selected range and puts an
 * empty selection behind the new text, with positions counted in UTF-16 units. A table drives most
 * of it, covering out-of-range selections and characters of different widths.
 */
#include "insertion/FieldSnapshot.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovra {
namespace {

struct InsertCase {
    const char* name;
    std::string value;
    std::int64_t location;
    std::int64_t length;
    std::string text;
    std::string expectedValue;
    std::int64_t expectedLocation;
};

// Positions count UTF-16 units: BMP characters that take 3 bytes in UTF-8 count 1, characters
// outside the BMP count 2. Counting bytes or code points gets most of these rows wrong.
TEST(FieldSnapshotTest, AfterInsertingReplacesTheClampedSelectionInUtf16Units) {
    const std::string grin = "\xF0\x9F\x98\x80";                    // U+1F600, 2 units
    const std::string party = "\xF0\x9F\x8E\x89";                   // U+1F389, 2 units
    const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 👍🏽, 4 units
    const std::string replacement = "\xEF\xBF\xBD";                 // U+FFFD
    // Ranges are clamped to the text first: in "Hello" at 3 a length of 10 becomes 2, so "lo"
    // gives way to "p!" and the caret lands at 5. A negative location becomes 0 and a negative
    // length counts as none. After "a" and an emoji, position 3 is "b", since 1 + 2 units precede
    // it. A caret between the halves of a surrogate pair leaves two lone halves, each turned into
    // U+FFFD.
    const InsertCase cases[] = {
        {"caret at the end", "Hello", 5, 0, " world", "Hello world", 11},
        {"caret at the start", "world", 0, 0, "Hello ", "Hello world", 6},
        {"selection replaced", "Hello there", 6, 5, "world", "Hello world", 11},
        {"selection past the end", "Hello", 3, 10, "p!", "Help!", 5},
        {"location past the end", "abc", 10, 3, "d", "abcd", 4},
        {"negative location", "world", -4, 0, "Hello ", "Hello world", 6},
        {"negative length", "abc", 1, -2, "X", "aXbc", 2},
        {"empty field", "", 0, 0, "Hi", "Hi", 2},
        {"empty text removes the selection", "abcdef", 1, 3, "", "aef", 1},
        {"after an emoji", "a" + grin + "b", 3, 1, "c", "a" + grin + "c", 4},
        {"emoji replaced by emoji", "a" + grin + "b", 1, 2, party, "a" + party + "b", 3},
        {"inserted emoji sequence counts 4", "", 0, 0, thumbs, thumbs, 4},
        {"CJK counts one unit each", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1, 1, "X",
         "\xE6\x97\xA5X\xE8\xAA\x9E", 2},
        {"position inside a surrogate pair", grin, 1, 0, "x", replacement + "x" + replacement, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FieldSnapshot start{c.value, c.location, c.length, false};
        const FieldSnapshot after = start.afterInserting(c.text);
        EXPECT_EQ(after.value, c.expectedValue);
        EXPECT_EQ(after.selectionLocation, c.expectedLocation);
        // Whatever was selected before, the result is a bare caret.
        EXPECT_EQ(after.selectionLength, 0);
        EXPECT_FALSE(after.isSecure);
    }
}

// The flag is carried over, so a predicted snapshot of a secure field is not mistaken for an
// ordinary one.
TEST(FieldSnapshotTest, AfterInsertingKeepsTheSecureFlag) {
    const FieldSnapshot secure{"", 0, 0, true};
    EXPECT_TRUE(secure.afterInserting("pw").isSecure);
}

TEST(FieldSnapshotTest, EqualityComparesTextsByCanonicalEquivalenceAndEveryOtherField) {
    // The two spellings are 4 and 5 UTF-16 units long, yet both snapshots give the caret as 4.
    // Equality treats the texts as equivalent but compares positions as plain numbers.
    const FieldSnapshot composed{"caf\xC3\xA9", 4, 0, false};     // é precomposed
    const FieldSnapshot decomposed{"cafe\xCC\x81", 4, 0, false};  // e + combining acute
    EXPECT_EQ(composed, decomposed);
    // Each of these differs from the composed snapshot in exactly one field, so a comparison that
    // skipped that field would fail.
    EXPECT_NE(composed, (FieldSnapshot{"cafe", 4, 0, false}));
    EXPECT_NE(composed, (FieldSnapshot{"caf\xC3\xA9", 3, 0, false}));
    EXPECT_NE(composed, (FieldSnapshot{"caf\xC3\xA9", 4, 1, false}));
    EXPECT_NE(composed, (FieldSnapshot{"caf\xC3\xA9", 4, 0, true}));
}

}  // namespace
}  // namespace dovra
