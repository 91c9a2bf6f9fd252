/*
 * Tests the decision whether dictated text may be put into a field or only copied, made by
 * comparing snapshots of the field. One function compares the field at the start with the field
 * now, and a second compares it with the snapshot expected after an earlier insertion. Both return
 * a verdict that either allows the insertion or carries one reason against it, and the tables fix
 * which reason wins when several apply. The last test ties the reasons to their names.
 */
#include "insertion/FieldGuard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace dovra::FieldGuard {

// Readable failures: "copyOnly(textChanged)" rather than bytes.
void PrintTo(const Verdict& verdict, std::ostream* out) {
    // GoogleTest finds this printer by argument-dependent lookup, which does not see into an
    // unnamed namespace, so the function has to stay outside the one below. An insert verdict
    // yields no reason and takes the other branch.
    if (const auto reason = copyOnlyReason(verdict)) {
        *out << "copyOnly(" << toString(*reason) << ")";
    } else {
        *out << "insert";
    }
}

namespace {

const Verdict kInsert = Insert{};
// Returns the general Verdict type, so table rows and comparisons need no conversion of their own.
Verdict copyOnly(Reason reason) { return CopyOnly{reason}; }

// The caret stands after the last of the 9 characters, with nothing selected. Rows that change a
// single property start from this snapshot.
const FieldSnapshot kField{"Dear Ana,", 9, 0, false};
const FieldSnapshot kSecure{"", 0, 0, true};

struct VerdictCase {
    const char* name;
    std::optional<FieldSnapshot> start;
    std::optional<FieldSnapshot> current;
    bool sameElement;
    Verdict expected;
};

TEST(FieldGuardTest, VerdictChecksInOrderAndNamesTheFirstReason) {
    // Rows that break two rules at once fix the order: unreadable, secure, otherField,
    // selectionChanged, textChanged. "Dear Anna," with the caret at 10 differs in both text and
    // caret and reports the selection. A secure snapshot on either side is enough to refuse. The
    // last row spells é as one code point and as two, which counts as the same text.
    const VerdictCase cases[] = {
        {"unchanged field", kField, kField, true, kInsert},
        {"start unreadable", std::nullopt, kField, true, copyOnly(Reason::unreadable)},
        {"current unreadable", kField, std::nullopt, true, copyOnly(Reason::unreadable)},
        {"both unreadable and another element", std::nullopt, std::nullopt, false,
         copyOnly(Reason::unreadable)},
        {"start secure, current not", kSecure, kField, true, copyOnly(Reason::secure)},
        {"start secure beats another element", kSecure, kField, false, copyOnly(Reason::secure)},
        {"current secure", kField, kSecure, true, copyOnly(Reason::secure)},
        {"current secure in another element", kField, kSecure, false, copyOnly(Reason::secure)},
        {"another element", kField, kField, false, copyOnly(Reason::otherField)},
        {"caret moved, same text", kField, FieldSnapshot{"Dear Ana,", 4, 0, false}, true,
         copyOnly(Reason::selectionChanged)},
        {"text selected", kField, FieldSnapshot{"Dear Ana,", 5, 3, false}, true,
         copyOnly(Reason::selectionChanged)},
        {"selection and text changed", kField, FieldSnapshot{"Dear Anna,", 10, 0, false}, true,
         copyOnly(Reason::selectionChanged)},
        {"text changed under the same caret", kField, FieldSnapshot{"Dear Bo,!", 9, 0, false}, true,
         copyOnly(Reason::textChanged)},
        {"canonically equal text", FieldSnapshot{"Jos\xC3\xA9", 4, 0, false},
         FieldSnapshot{"Jose\xCC\x81", 4, 0, false}, true, kInsert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.start, c.current, c.sameElement), c.expected);
    }
}

// Has no starting snapshot, because all rows share the one expected after the insertion.
struct OwnCase {
    const char* name;
    std::optional<FieldSnapshot> current;
    bool sameElement;
    Verdict expected;
};

// The expected snapshot as the insertion code makes it, emoji included so that the caret
// position after the text is in UTF-16 units.
TEST(FieldGuardTest, OwnInsertionVerdictWantsOurTextWithTheCaretAfterIt) {
    const FieldSnapshot before{"Hi ", 3, 0, false};
    // The inserted text is 6 units plus 2 for the emoji, so the caret moves from 3 to 3 + 8 = 11.
    const FieldSnapshot expected = before.afterInserting("there \xF0\x9F\x98\x80");  // caret 11
    // The rows below write 11 out by hand, so the test stops here if the computed caret differs.
    ASSERT_EQ(expected.selectionLocation, 11);
    const std::string text = "Hi there \xF0\x9F\x98\x80";
    // Unreadable, secure and otherField keep their meaning, with secure again ahead of otherField.
    // Any difference in text, caret or selection becomes notOurInsertion. Counting the emoji as
    // one code point would give 10, and that row has to be refused.
    const OwnCase cases[] = {
        {"field shows our insertion", FieldSnapshot{text, 11, 0, false}, true, kInsert},
        {"unreadable", std::nullopt, true, copyOnly(Reason::unreadable)},
        {"another element", FieldSnapshot{text, 11, 0, false}, false, copyOnly(Reason::otherField)},
        {"secure now", kSecure, true, copyOnly(Reason::secure)},
        {"secure in another element", kSecure, false, copyOnly(Reason::secure)},
        {"user selected our text", FieldSnapshot{text, 3, 8, false}, true,
         copyOnly(Reason::notOurInsertion)},
        {"emoji selected", FieldSnapshot{text, 9, 2, false}, true,
         copyOnly(Reason::notOurInsertion)},
        {"caret moved", FieldSnapshot{text, 3, 0, false}, true, copyOnly(Reason::notOurInsertion)},
        {"caret counted in code points", FieldSnapshot{text, 10, 0, false}, true,
         copyOnly(Reason::notOurInsertion)},
        {"text edited after us", FieldSnapshot{text + "!", 11, 0, false}, true,
         copyOnly(Reason::notOurInsertion)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ownInsertionVerdict(expected, c.current, c.sameElement), c.expected);
    }
}

// The expected snapshot has a selection length of 7 and the secure flag set, and the verdict is
// still insert: only its text and caret position are compared. The text may differ in its Unicode
// composition.
TEST(FieldGuardTest, OwnInsertionVerdictIgnoresExpectedSelectionLengthAndSecureFlag) {
    const FieldSnapshot current{"Caf\xC3\xA9", 4, 0, false};
    EXPECT_EQ(ownInsertionVerdict(FieldSnapshot{"Cafe\xCC\x81", 4, 7, true}, current, true),
              kInsert);
}

TEST(FieldGuardTest, ReasonsRoundTripThroughTheirMessageKeyNames) {
    // Each pair is checked in both directions, so renaming a reason in only one of the two
    // functions fails here.
    const std::pair<Reason, std::string> names[] = {
        {Reason::unreadable, "unreadable"},   {Reason::secure, "secure"},
        {Reason::otherField, "otherField"},   {Reason::selectionChanged, "selectionChanged"},
        {Reason::textChanged, "textChanged"}, {Reason::notOurInsertion, "notOurInsertion"},
    };
    for (const auto& [reason, name] : names) {
        EXPECT_EQ(toString(reason), name);
        EXPECT_EQ(reasonFromString(name), reason);
    }
    // The lookup is case-sensitive, and an unknown or empty name gives nullopt instead of a
    // default reason.
    EXPECT_EQ(reasonFromString("Secure"), std::nullopt);
    EXPECT_EQ(reasonFromString(""), std::nullopt);
}

}  // namespace
}  // namespace dovra::FieldGuard
