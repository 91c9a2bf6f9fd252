/*
 * Checks the list of languages the target picker offers: its content, its order by name in a given
 * locale, and how a search narrows it. Parameterized suites cover the locales and the queries, and
 * a plain test compares positions in two locales to show that the order follows the names and not
 * the codes.
 */
#include "selectioncard/SelectionCardModel.hpp"
#include "selectioncard/SelectionTargetPicker.hpp"
#include "stores/TranslationChoices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace dovra {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::UnorderedElementsAreArray;

// A code that is missing gives the size of the list, so it would compare as later than every code
// present.
std::ptrdiff_t position(const std::vector<std::string>& codes, const std::string& code) {
    return std::find(codes.begin(), codes.end(), code) - codes.begin();
}

class SortedTargets : public testing::TestWithParam<std::string> {};

TEST_P(SortedTargets, AllTargetsInTheLocalesNameOrder) {
    const std::string locale = GetParam();
    const std::vector<std::string> codes = SelectionTargetPicker::choices("", locale);
    ASSERT_EQ(codes.size(), 148u);
    // Order is ignored in this check, which proves that no target is lost or doubled; the sorting
    // is tested separately below.
    EXPECT_THAT(codes, UnorderedElementsAreArray(TranslationChoices::all()));
    // A query of nothing but white space counts as empty and keeps the full list.
    EXPECT_EQ(SelectionTargetPicker::choices(" \t\n ", locale), codes);
    EXPECT_EQ(SelectionTargetPicker::sorted(locale), codes);
}

INSTANTIATE_TEST_SUITE_P(Locales, SortedTargets, testing::Values("en", "de"));

TEST(SelectionTargetChoices, TheOrderFollowsTheLocalesNames) {
    const auto english = SelectionTargetPicker::choices("", "en");
    const auto german = SelectionTargetPicker::choices("", "de");
    // English < German, but Deutsch < Englisch.
    EXPECT_LT(position(english, "en"), position(english, "de"));
    EXPECT_LT(position(german, "de"), position(german, "en"));
}

struct Search {
    std::string query;
    std::string locale;
    std::vector<std::string> expected;  // in name order
};

void PrintTo(const Search& s, std::ostream* out) { *out << '"' << s.query << "\" in " << s.locale; }

class Searches : public testing::TestWithParam<Search> {};

TEST_P(Searches, KeepNameOrderAndIgnoreCase) {
    const Search& s = GetParam();
    // Order counts here, and an empty expectation means that nothing may match.
    EXPECT_THAT(SelectionTargetPicker::choices(s.query, s.locale), ElementsAreArray(s.expected));
}

// Queries match codes as well as names: "  hant\n" loses its white space and is found inside
// "zh-Hant", "ZH" finds both codes that begin with zh, and "DEUTSCH" finds "de" by its German
// name.
INSTANTIATE_TEST_SUITE_P(Cases, Searches,
                         testing::Values(Search{"zh-Hant", "en", {"zh-Hant"}},
                                         Search{"  hant\n", "en", {"zh-Hant"}},
                                         Search{"ZH", "en", {"zh-Hans", "zh-Hant"}},
                                         Search{"ger", "en", std::vector<std::string>{"de"}},
                                         Search{"germ", "en", {"de"}},
                                         Search{"DEUTSCH", "de", {"de"}}, Search{"qqq", "en", {}}));

}  // namespace
}  // namespace dovra
