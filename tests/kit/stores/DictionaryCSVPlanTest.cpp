/*
 * Checks DictionaryCSV::plan, which decides for each imported row whether it is added, merged into
 * a known term, already known, or skipped with a reason. The decisions depend on order: each row
 * is judged against the stored terms as changed by the rows before it, and against the room those
 * rows have left. Room is counted in UTF-16 units, where a term costs the length of its prompt
 * line plus one. The remaining tests cover the totals per action and the conversion of actions and
 * reasons to and from strings.
 */
#include "stores/DictionaryCSV.hpp"

#include "DictionaryCSVPrinting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dovra::DictionaryCSV {
// Readable failure messages.
static void PrintTo(const Planned& p, std::ostream* os) {
    // The row goes through the overload in DictionaryCSVPrinting.hpp. The ID is printed in quotes,
    // so an empty ID can be told from a missing one, which prints as a bare dash;
    // RepeatedTermInTheFile expects both.
    PrintTo(p.row, os);
    *os << " " << toString(p.action) << " " << (p.reason ? toString(*p.reason) : "-") << " \""
        << p.resultingAliases << "\" " << (p.existingID ? "\"" + *p.existingID + "\"" : "-");
}
}  // namespace dovra::DictionaryCSV

namespace dovra {
namespace {

using DictionaryCSV::Action;
using DictionaryCSV::Planned;
using DictionaryCSV::Reason;
using DictionaryCSV::Row;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += piece;
    return result;
}

// Entries whose prompt costs add up to `units`, each at most 100 units.
std::vector<DictionaryTerm> filledTo(std::size_t units) {
    // For 990 units this gives nine entries of cost 100 and a last one of cost 90. "fill-0" is
    // then "f0" and 97 times x, 99 units plus one, which RoomRunsOutButSameStillPlans spells out
    // again to hit that entry.
    std::vector<DictionaryTerm> terms;
    for (std::size_t i = 0; units > 0; ++i) {
        std::size_t cost = std::min<std::size_t>(units, 100);
        // "fN" plus padding: the line's length plus one is the cost.
        std::string term = "f" + std::to_string(i);
        // The cost must be larger than the length of "fN", because the subtraction is unsigned and
        // would wrap around. With 990 units the smallest piece is 90, so the last term gets 90 - 1
        // - 2 = 87 times x.
        term += std::string(cost - 1 - term.size(), 'x');
        terms.push_back({"fill-" + std::to_string(i), term, ""});
        units -= cost;
    }
    return terms;
}

Planned skip(Row row, Reason reason) {
    // Copied before the row is moved: the braces below are evaluated from left to right, so
    // row.aliases would already be moved from when its turn came.
    std::string aliases = row.aliases;
    return Planned{std::move(row), Action::skip, reason, aliases, std::nullopt};
}

struct PlanCase {
    const char* name;
    std::vector<DictionaryTerm> current;
    // In UTF-16 units, covering the current terms as well as the rows to add.
    std::size_t capacity;
    std::vector<Row> rows;
    // One entry per row in the same order. Skipped rows are listed too, with their own aliases as
    // the resulting ones.
    std::vector<Planned> planned;
};

// Names the case instead of dumping its bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class DictionaryCSVPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(DictionaryCSVPlan, DecidesEachRowAgainstTheRowsBefore) {
    const PlanCase& c = GetParam();
    // Compares whole plans, so a wrong reason, alias list or ID fails as surely as a wrong action.
    EXPECT_EQ(DictionaryCSV::plan(c.rows, c.current, c.capacity), c.planned);
}

const std::vector<DictionaryTerm> kTokyo = {{"id-tokyo", "Tokyo", "東京, とうきょう"}};

// FirstAliasPaysForTheTab: "a" costs 2 and the filler 997, together 999. With alias "b" the line
// is "a", TAB, "b" and costs 4, which makes 1001 and is refused; one filler unit less makes
// exactly 1000 and fits. In RejectedRows the thumb with a skin tone is two scalars but one
// character, so 300 of them are still within the limit. They take 1200 units, hence the larger
// capacity there.
INSTANTIATE_TEST_SUITE_P(
    Rows, DictionaryCSVPlan,
    ::testing::Values(
        PlanCase{"NewTermIsAdded",
                 {},
                 1000,
                 {{2, "Osaka", "大阪"}},
                 {{{2, "Osaka", "大阪"}, Action::add, std::nullopt, "大阪", std::nullopt}}},
        PlanCase{"KnownAliasesAreSame",
                 kTokyo,
                 1000,
                 {{2, "tokyo", "とうきょう"}},
                 {{{2, "tokyo", "とうきょう"},
                   Action::same,
                   Reason::alreadyKnown,
                   "東京, とうきょう",
                   "id-tokyo"}}},
        PlanCase{"NewAliasIsMergedIntoTheStoredTerm",
                 kTokyo,
                 1000,
                 {{2, "ＴＯＫＹＯ", "TYO、東京"}},
                 {{{2, "ＴＯＫＹＯ", "TYO、東京"},
                   Action::merge,
                   std::nullopt,
                   "東京, とうきょう, TYO",
                   "id-tokyo"}}},
        PlanCase{"LaterOfTwoStoredFormsWins",
                 {{"first", "abc", "x"}, {"second", "ABC", "y"}},
                 1000,
                 {{1, "abc", "y"}},
                 {{{1, "abc", "y"}, Action::same, Reason::alreadyKnown, "y", "second"}}},
        PlanCase{"RejectedRows",
                 {},
                 5000,
                 {{1, "", "x"},
                  {2, "a\tb", ""},
                  {3, "a", "b\r\nc"},
                  {4, repeat("語", 101), ""},
                  {5, "a", repeat("👍🏽", 301)},
                  {6, repeat("語", 100), repeat("👍🏽", 300)}},
                 {skip({1, "", "x"}, Reason::emptyTerm),
                  skip({2, "a\tb", ""}, Reason::controlCharacter),
                  skip({3, "a", "b\r\nc"}, Reason::controlCharacter),
                  skip({4, repeat("語", 101), ""}, Reason::tooLong),
                  skip({5, "a", repeat("👍🏽", 301)}, Reason::tooLong),
                  {{6, repeat("語", 100), repeat("👍🏽", 300)},
                   Action::add,
                   std::nullopt,
                   repeat("👍🏽", 300),
                   std::nullopt}}},
        // With 990 units used, a term of 9 characters (cost 10) fills the dictionary.
        PlanCase{"RoomRunsOutButSameStillPlans",
                 filledTo(990),
                 1000,
                 {{1, "abcdefghi", ""}, {2, "z", ""}, {3, "f0" + std::string(97, 'x'), ""}},
                 {{{1, "abcdefghi", ""}, Action::add, std::nullopt, "", std::nullopt},
                  skip({2, "z", ""}, Reason::dictionaryFull),
                  {{3, "f0" + std::string(97, 'x'), ""},
                   Action::same,
                   Reason::alreadyKnown,
                   "",
                   "fill-0"}}},
        // A merge onto a term without aliases pays for the TAB the line gains.
        PlanCase{"FirstAliasPaysForTheTab",
                 {{"id-a", "a", ""}, {"id-f", std::string(996, 'f'), ""}},
                 1000,
                 {{1, "A", "b"}, {2, "a", "c"}},
                 {skip({1, "A", "b"}, Reason::dictionaryFull),
                  skip({2, "a", "c"}, Reason::dictionaryFull)}},
        PlanCase{"MergeThatFitsExactly",
                 {{"id-a", "a", ""}, {"id-f", std::string(995, 'f'), ""}},
                 1000,
                 {{1, "A", "b"}},
                 {{{1, "A", "b"}, Action::merge, std::nullopt, "b", "id-a"}}},
        // Repeats within one file are planned against the earlier row's outcome.
        PlanCase{
            "RepeatedTermInTheFile",
            {},
            1000,
            {{2, "Kyoto", "京都"}, {3, "kyoto", "きょうと"}, {4, "KYOTO", "京都"}},
            {{{2, "Kyoto", "京都"}, Action::add, std::nullopt, "京都", std::nullopt},
             {{3, "kyoto", "きょうと"},
              Action::merge,
              std::nullopt,
              "京都, きょうと",
              std::nullopt},
             {{4, "KYOTO", "京都"}, Action::same, Reason::alreadyKnown, "京都, きょうと", ""}}},
        PlanCase{"RepeatOfAStoredTerm",
                 kTokyo,
                 1000,
                 {{1, "Tokyo", "TYO"}, {2, "tokyo", "Edo"}},
                 {{{1, "Tokyo", "TYO"},
                   Action::merge,
                   std::nullopt,
                   "東京, とうきょう, TYO",
                   "id-tokyo"},
                  {{2, "tokyo", "Edo"},
                   Action::merge,
                   std::nullopt,
                   "東京, とうきょう, TYO, Edo",
                   "id-tokyo"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryCSVPlanRoom, CostsCountUtf16UnitsOfTheWholeLine) {
    // "ab" TAB "👍👍" is 2 + 1 + 4 units, plus 1: 8 (12 in bytes, 6 in scalars), so the
    // second new term fills the dictionary and the third finds no room.
    std::vector<Planned> planned =
        DictionaryCSV::plan({{1, "ab", "👍👍"}, {2, "c", ""}, {3, "d", ""}}, filledTo(990), 1000);
    // Only the actions matter here, as they alone show which unit the costs were counted in.
    std::vector<Action> actions;
    for (const Planned& p : planned) actions.push_back(p.action);
    // Counted in bytes, the first row would cost 12 and already be skipped. Counted in scalars, 6
    // + 2 + 2 would reach exactly 1000 and the third row would be added too.
    EXPECT_THAT(actions, ::testing::ElementsAre(Action::add, Action::add, Action::skip));
}

TEST(DictionaryCSVCounts, EveryActionIsPresent) {
    // Actions that never occur are listed with 0, so a caller can look up each of the four without
    // checking for it first.
    EXPECT_EQ(DictionaryCSV::counts({}),
              (std::map<Action, std::size_t>{
                  {Action::add, 0}, {Action::merge, 0}, {Action::same, 0}, {Action::skip, 0}}));
    // Rows 1 and 2 are new, row 3 brings a new alias to row 1's term despite the capital, row 4
    // repeats row 2, and row 5 has no term.
    std::vector<Planned> planned = DictionaryCSV::plan(
        {{1, "a", ""}, {2, "b", ""}, {3, "A", "x"}, {4, "b", ""}, {5, "", ""}}, {}, 1000);
    EXPECT_EQ(DictionaryCSV::counts(planned),
              (std::map<Action, std::size_t>{
                  {Action::add, 2}, {Action::merge, 1}, {Action::same, 1}, {Action::skip, 1}}));
}

TEST(DictionaryCSVRawValues, RoundTrip) {
    // Runs over the published list of cases, so an action added to that list is covered here
    // without a change to the test.
    for (Action action : DictionaryCSV::kActionAllCases) {
        EXPECT_EQ(DictionaryCSV::actionFromString(DictionaryCSV::toString(action)), action);
    }
    for (Reason reason : DictionaryCSV::kReasonAllCases) {
        EXPECT_EQ(DictionaryCSV::reasonFromString(DictionaryCSV::toString(reason)), reason);
    }
    // The round trip would pass with any consistent spelling, so this fixes one actual string.
    EXPECT_EQ(DictionaryCSV::toString(Reason::dictionaryFull), "dictionaryFull");
    // Matching is case-sensitive, and an unknown string gives nullopt instead of an exception.
    EXPECT_EQ(DictionaryCSV::actionFromString("Add"), std::nullopt);
}

}  // namespace
}  // namespace dovra
