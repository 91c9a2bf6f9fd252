/*
 * Checks DictionaryStore, which keeps a list of terms in memory and in a sealed file in the
 * account folder. Local edits go through upsert and remove: they are validated, held to a prompt
 * budget, written to the file and reported through a callback. Terms pulled from elsewhere go
 * through mergeRemote, which may exceed the budget and reports nothing. Most tests compare the
 * store's own list with the file, read independently, because the two must agree after each write
 * and stay untouched after a refused one. The erasure tests fix the order markErased, clear, then
 * removal of the folder.
 */
#include "stores/DictionaryStore.hpp"

#include "AccountFolderFixture.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "stores/DictionaryCSV.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace dovra {
namespace {

using ::testing::ElementsAre;
using Change = std::pair<std::string, bool>;

// Refusals are compared as localized text looked up by key, so rewording a message does not break
// the tests.
std::string message(const char* key) { return l10n::text(key, l10n::kKitTable); }

std::string repeat(std::string_view piece, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += piece;
    return result;
}

class DictionaryStoreTest : public test::AccountFolderFixture {
protected:
    // The ID and removed flag of each report, in order. Tests clear it after their setup so that
    // only the step under test is seen.
    std::vector<Change> changes_;

    // Each call gives a store with an empty cache, so a second one reads the file again. The
    // callback points into the fixture, so the store must not outlive it. It appends without a
    // lock, so tests that edit from several threads set their own callback.
    std::unique_ptr<DictionaryStore> makeStore() {
        auto store = std::make_unique<DictionaryStore>(account_, box_);
        store->setOnChange(
            [this](const std::string& id, bool removed) { changes_.emplace_back(id, removed); });
        return store;
    }

    // Writes the file past the store, without validation or reports. A store sees the result only
    // if it has not read its list yet, so call this before the first use.
    void writeTerms(const std::vector<DictionaryTerm>& terms) {
        Json list = Json::array();
        for (const DictionaryTerm& t : terms) {
            list.push_back({{"id", t.id}, {"term", t.term}, {"aliases", t.aliases}});
        }
        writeSealed("dictionary.sealed", list);
    }

    // Reads the file past the store's cache. at() throws on a missing key, so an incomplete entry
    // fails the test instead of reading as empty.
    std::vector<DictionaryTerm> storedTerms() const {
        std::vector<DictionaryTerm> terms;
        for (const Json& item : readSealed("dictionary.sealed")) {
            terms.push_back({item.at("id"), item.at("term"), item.at("aliases")});
        }
        return terms;
    }

    // Reduces a list to its terms, for tests that check order and cannot know the generated IDs.
    static std::vector<std::string> termsOf(const std::vector<DictionaryTerm>& list) {
        std::vector<std::string> result;
        for (const DictionaryTerm& t : list) result.push_back(t.term);
        return result;
    }
};

// ---- Validation of local edits.

struct UpsertCase {
    const char* name;
    std::string term;
    std::string aliases;
    const char* refusal;  // nullptr: accepted
};

class DictionaryUpsertValidation : public DictionaryStoreTest,
                                   public ::testing::WithParamInterface<UpsertCase> {};

TEST_P(DictionaryUpsertValidation, RefusesOrAcceptsAsTheRulesSay) {
    const UpsertCase& c = GetParam();
    auto store = makeStore();
    // nullopt means the edit was taken; a string is the message for the user. Refusals are
    // results, while failed writes are exceptions.
    std::optional<std::string> result = store->upsert(c.term, c.aliases);
    if (c.refusal == nullptr) {
        EXPECT_EQ(result, std::nullopt);
        // Has to stop the test on a mismatch, because the next line reads element 0.
        ASSERT_EQ(store->terms().size(), 1u);
        EXPECT_EQ(store->terms()[0].term, trimWhitespacesAndNewlines(c.term));
    } else {
        EXPECT_EQ(result, message(c.refusal));
        // The list, the folder and the reports are all checked, as a refusal must leave no trace
        // in any of them.
        EXPECT_TRUE(store->terms().empty());
        EXPECT_TRUE(names().empty()) << "a refusal writes nothing";
        EXPECT_TRUE(changes_.empty());
    }
}

// Lengths count characters as a reader sees them, up to 100 for a term and 300 for aliases.
// ControlCheckedBeforeLength breaks two rules at once, with 152 characters and a TAB among them,
// and expects the answer about the TAB. The Blank case includes U+3000, the ideographic space,
// which trimming has to remove as well. TABs and line breaks are refused because the prompt uses
// them to separate aliases and lines.
INSTANTIATE_TEST_SUITE_P(
    Table, DictionaryUpsertValidation,
    ::testing::Values(
        UpsertCase{"Blank", " \t\n\u3000 ", "", "dictionary.empty"},
        UpsertCase{"InnerTab", "Kube\tctl", "", "dictionary.no_tabs"},
        UpsertCase{"AliasLineBreak", "Kubectl", "kube\nctl", "dictionary.no_tabs"},
        UpsertCase{"AliasCarriageReturn", "Kubectl", "kube\r\nctl", "dictionary.no_tabs"},
        UpsertCase{"ControlCheckedBeforeLength", repeat("x", 150) + "\t" + "y", "",
                   "dictionary.no_tabs"},
        UpsertCase{"Term100", repeat("a", 100), "", nullptr},
        UpsertCase{"Term101", repeat("a", 101), "", "dictionary.too_long"},
        UpsertCase{"Aliases300", "term", repeat("b", 300), nullptr},
        UpsertCase{"Aliases301", "term", repeat("b", 301), "dictionary.too_long"},
        // A letter with a combining accent is one character, not two scalars.
        UpsertCase{"CombiningCounts1", repeat("e\u0301", 100), "", nullptr},
        UpsertCase{"CombiningOver", repeat("e\u0301", 101), "", "dictionary.too_long"},
        UpsertCase{"SurroundingBlanksTrimmed", "  Dovra  \n", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Normalised duplicates.

struct DuplicateCase {
    const char* name;
    std::string existing;
    std::string added;
};

class DictionaryDuplicates : public DictionaryStoreTest,
                             public ::testing::WithParamInterface<DuplicateCase> {};

// The second call brings different aliases, yet it is refused and not merged: a local edit without
// an ID never joins an existing term, unlike a pulled one.
TEST_P(DictionaryDuplicates, SameNormalisedTermIsADuplicate) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert(GetParam().existing, ""), std::nullopt);
    EXPECT_EQ(store->upsert(GetParam().added, "other"), message("dictionary.duplicate"));
    EXPECT_EQ(store->terms().size(), 1u);
}

// Between them the pairs differ in character width, case, surrounding blanks, composed against
// decomposed accents, and a ligature against its separate letters. Several are accepted in one
// direction and checked in the other, so both sides have to be normalised.
INSTANTIATE_TEST_SUITE_P(
    Table, DictionaryDuplicates,
    ::testing::Values(DuplicateCase{"FullWidthUpper", "\uFF21\uFF22\uFF23", "abc"},
                      DuplicateCase{"FullWidthLower", "abc", "\uFF41\uFF42\uFF43"},
                      DuplicateCase{"FullWidthDocker", "\uFF44\uFF4F\uFF43\uFF4B\uFF45\uFF52",
                                    "Docker"},
                      DuplicateCase{"CapitalsWithBlanks", "docker", "  DOCKER \t"},
                      DuplicateCase{"CanonicallyEqual", "caf\u00E9", "cafe\u0301"},
                      DuplicateCase{"NonAsciiCase", "\u00C9COLE", "\u00E9cole"},
                      DuplicateCase{"Ligature", "\uFB01le", "file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DictionaryStoreTest, EditingUnderItsOwnIdMayChangeCaseAndMovesToTheFront) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert("docker", "k"), std::nullopt);
    ASSERT_EQ(store->upsert("kubernetes", ""), std::nullopt);
    // New entries go to the front, so after the second upsert "docker" is at index 1.
    DictionaryTerm docker = store->terms()[1];
    changes_.clear();

    // Passes the entry's ID and the copy the user was shown. Without the ID, "Docker" would be
    // refused as a duplicate of "docker".
    EXPECT_EQ(store->upsert("Docker", "dock", docker.id, docker), std::nullopt);
    EXPECT_THAT(termsOf(store->terms()), ElementsAre("Docker", "kubernetes"));
    EXPECT_EQ(store->terms()[0], (DictionaryTerm{docker.id, "Docker", "dock"}));
    EXPECT_EQ(storedTerms(), store->terms());
    // A rename is one report of a change under the same ID, not a removal followed by an addition.
    EXPECT_THAT(changes_, ElementsAre(Change{docker.id, false}));
}

TEST_F(DictionaryStoreTest, AnExpectedCopyThatNoLongerMatchesIsRefused) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert("docker", "kube"), std::nullopt);
    // A copy by value, which stays as it was while the store's entry changes.
    DictionaryTerm shown = store->terms()[0];
    // Sync changed the aliases meanwhile.
    ASSERT_EQ(store->mergeRemote(shown.id, "docker", "kube, k8s"), std::nullopt);
    std::vector<DictionaryTerm> before = store->terms();
    changes_.clear();

    // Taking this edit would silently drop the pulled alias "k8s", so the store refuses it when
    // the expected copy differs from the entry it holds.
    EXPECT_EQ(store->upsert("Docker", "kube", shown.id, shown), message("dictionary.changed"));
    EXPECT_EQ(store->terms(), before);
    EXPECT_EQ(storedTerms(), before);
    // Without an id an expected copy never matches.
    EXPECT_EQ(store->upsert("Docker", "", std::nullopt, before[0]), message("dictionary.changed"));
    EXPECT_TRUE(changes_.empty());
}

TEST_F(DictionaryStoreTest, AnUnknownIdCreatesANewEntryWithAFreshId) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert("docker", "", std::string("not-in-the-list")), std::nullopt);
    ASSERT_EQ(store->terms().size(), 1u);
    // The ID passed in is not adopted, so a caller cannot choose the ID of a new entry.
    EXPECT_NE(store->terms()[0].id, "not-in-the-list");
    EXPECT_TRUE(isValidUuid(store->terms()[0].id));
    // IDs are compared in UTF-16 order when terms merge, where capitals sort first, so new ones
    // have to keep to one case.
    EXPECT_EQ(store->terms()[0].id, lowercasedRoot(store->terms()[0].id));
}

// ---- The prompt budget, in UTF-16 code units.

struct BudgetCase {
    const char* name;
    std::string term;
    std::string aliases;
    bool accepted;
};

class DictionaryBudget : public DictionaryStoreTest,
                         public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(DictionaryBudget, TheListMayTakeExactly1000Units) {
    // Nine lines of 99 units plus their line breaks: 900 units.
    std::vector<DictionaryTerm> nine;
    // Each term is 98 times x and one letter that keeps it distinct, 99 units, plus one for the
    // line break.
    for (char c = 'a'; c < 'a' + 9; ++c) {
        nine.push_back({"id-" + std::string(1, c), std::string(98, 'x') + c, ""});
    }
    writeTerms(nine);
    // Made after the file is written, since the store reads it once and then answers from its
    // cache.
    auto store = makeStore();

    std::optional<std::string> result = store->upsert(GetParam().term, GetParam().aliases);
    if (GetParam().accepted) {
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(store->terms().size(), 10u);
        std::string prompt = store->promptText(DictionaryStore::promptBudget);
        EXPECT_EQ(utf16Length(prompt), 999u) << "1000 less the last line break";
    } else {
        EXPECT_EQ(result, message("dictionary.full"));
        // The refused term must not push out or shorten an entry that was there before.
        EXPECT_EQ(store->terms(), nine);
        EXPECT_EQ(storedTerms(), nine);
    }
}

// 100 units are left. 49 emoji and "x" are 98 + 1 units, plus the break 100, and fit; 50 emoji
// need 101. 50 letters, the TAB and 48 accented letters are 99 units, plus the break 100; one more
// letter is refused. Counting bytes would refuse both accepted cases, and counting scalars would
// accept the term of 50 emoji.
INSTANTIATE_TEST_SUITE_P(
    Table, DictionaryBudget,
    ::testing::Values(
        // Each 😀 is two UTF-16 units, one scalar and four bytes.
        BudgetCase{"EmojiTermMakes1000", repeat("\U0001F600", 49) + "x", "", true},
        BudgetCase{"EmojiTermMakes1001", repeat("\U0001F600", 50), "", false},
        BudgetCase{"TermTabAliasesMake1000", repeat("y", 50), repeat("\u00E9", 48), true},
        BudgetCase{"TermTabAliasesMake1001", repeat("y", 50), repeat("\u00E9", 49), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DictionaryStoreTest, PromptTextSkipsWhatDoesNotFitAndGoesOn) {
    std::vector<DictionaryTerm> terms = {
        {"1", "abcdefghijk", ""}, {"2", "xy", ""}, {"3", "kube", "k8s"}};
    // With 10 units, the first line needs 12 and is passed over, "xy" takes 3, and the last line
    // needs 9 where 7 are left.
    EXPECT_EQ(DictionaryTerm::promptText(terms, 10), "xy");
    EXPECT_EQ(DictionaryTerm::promptText(terms, 1000), "abcdefghijk\nxy\nkube\tk8s");
    EXPECT_EQ(DictionaryTerm::promptText({}, 1000), "");
    // A line of 2 units costs 3 with its break.
    EXPECT_EQ(DictionaryTerm::promptText({{"2", "xy", ""}}, 2), "");
    EXPECT_EQ(DictionaryTerm::promptText({{"2", "xy", ""}}, 3), "xy");
    // Three bytes per unit, and four bytes for two: lines that fit exactly still fit.
    const DictionaryTerm tokyo{"3", "\u6771\u4EAC", "\u3068\u3046\u304D\u3087\u3046"};
    // Two units, the TAB, five units and the break make 9, while the line is 22 bytes long. A
    // shortcut that compared byte lengths would wrongly leave it out.
    EXPECT_EQ(DictionaryTerm::promptText({tokyo}, 9), tokyo.promptLine());
    EXPECT_EQ(DictionaryTerm::promptText({tokyo}, 8), "");
    const DictionaryTerm wave{"4", "\U0001F44B\U0001F44B", ""};
    // Two emoji are 4 units and 8 bytes, and with the break cost 5.
    EXPECT_EQ(DictionaryTerm::promptText({wave}, 5), wave.term);
    EXPECT_EQ(DictionaryTerm::promptText({wave}, 4), "");

    writeTerms(terms);
    EXPECT_EQ(makeStore()->promptText(10), "xy");
}

// ---- Removal and the change callback.

TEST_F(DictionaryStoreTest, RemovingAnUnknownIdRewritesTheFileAndStillReports) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert("docker", ""), std::nullopt);
    // With the file gone, only a real write by remove can bring it back, filled from the store's
    // cached list.
    std::filesystem::remove(account_ / "dictionary.sealed");
    changes_.clear();

    store->remove("nobody");
    EXPECT_EQ(storedTerms().size(), 1u);
    // The ID was never in the list, yet its removal is reported, so a listener must be ready for
    // IDs it does not know.
    EXPECT_THAT(changes_, ElementsAre(Change{"nobody", true}));
}

TEST_F(DictionaryStoreTest, TheCallbackRunsAfterTheLockIsReleased) {
    auto store = std::make_unique<DictionaryStore>(account_, box_);
    std::optional<DictionaryTerm> seen;
    // Calls back into the store. If the callback ran while the store held its lock, this call
    // could block the test for good. The captured store must stay alive as long as reports can
    // arrive.
    store->setOnChange([&](const std::string& id, bool) { seen = store->termByID(id); });
    ASSERT_EQ(store->upsert("docker", "k8s"), std::nullopt);
    // The entry can already be found at the time of the report, so the list is updated before the
    // callback runs.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->term, "docker");
}

TEST_F(DictionaryStoreTest, AFailedWriteChangesNothingAndReportsNothing) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert("docker", ""), std::nullopt);
    std::vector<DictionaryTerm> before = store->terms();
    changes_.clear();
    // The account folder is replaced by a plain file: no write can succeed.
    std::filesystem::rename(account_, scratch_ / "moved");
    test::ScratchFolder::write(account_, "not a folder");

    // An edit that passes validation but cannot be saved throws, so the caller does not take it
    // for saved.
    EXPECT_THROW(store->upsert("kubernetes", ""), std::system_error);
    EXPECT_THROW(store->remove(before[0].id), std::system_error);
    // mergeRemote does not throw here, and its nullopt looks the same as for a term it simply took
    // over. The unchanged list below is what shows that nothing was merged.
    EXPECT_EQ(store->mergeRemote("r-1", "podman", ""), std::nullopt);
    // The list in memory must not run ahead of the file, or the lost edit would show until the
    // next start.
    EXPECT_EQ(store->terms(), before);
    EXPECT_TRUE(changes_.empty());
}

TEST_F(DictionaryStoreTest, EditsFromManyThreadsAllLandAndTheFileMatches) {
    // Uses its own callback in place of makeStore's, whose unguarded vector several threads would
    // write at once.
    auto store = std::make_unique<DictionaryStore>(account_, box_);
    std::atomic<int> seen{0};
    store->setOnChange([&](const std::string& id, bool) {
        // Runs on whichever thread made the edit, hence the atomic counter. It counts only IDs
        // that can already be found in the list.
        if (store->termByID(id)) ++seen;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 5; ++i) {
                store->upsert("term " + std::to_string(t) + "-" + std::to_string(i), "");
            }
        });
    }
    // All threads must be done before the list and the file are compared, otherwise a write could
    // fall between the two reads.
    for (std::thread& thread : threads) thread.join();
    // 4 threads with 5 distinct terms each. At 9 units apiece they use 180 of the 1000, so the
    // budget refuses none of them.
    EXPECT_EQ(store->terms().size(), 20u);
    EXPECT_EQ(seen.load(), 20);
    EXPECT_EQ(storedTerms(), store->terms());
}

// ---- Merging pulled terms.

struct IdOrderCase {
    const char* name;
    std::string localID;
    std::string pulledID;
    // Whether the entry goes on under the pulled ID; if not, the local ID stays and the pulled one
    // is dropped.
    bool pulledSurvives;
};

class DictionaryMergeIdOrder : public DictionaryStoreTest,
                               public ::testing::WithParamInterface<IdOrderCase> {};

// The ID is chosen by comparison alone and not by which side arrived first, so two devices that
// merge the same pair from opposite sides settle on the same one.
TEST_P(DictionaryMergeIdOrder, TheIdFirstInUtf16OrderSurvivesInPlace) {
    const IdOrderCase& c = GetParam();
    // The matching entry sits in the middle, so a merge that moved it to the front or the end
    // would show.
    writeTerms({{"n-1", "newer", ""}, {c.localID, "docker", "kube"}, {"o-1", "older", ""}});
    auto store = makeStore();

    std::optional<DictionaryStore::RemoteMerge> merge =
        store->mergeRemote(c.pulledID, " Docker ", "kube");
    ASSERT_TRUE(merge);
    const std::string& kept = c.pulledSurvives ? c.pulledID : c.localID;
    const std::string& dropped = c.pulledSurvives ? c.localID : c.pulledID;
    // The last field says whether the kept entry's aliases changed. Both sides have "kube", so it
    // is false even when the spelling of the term differs.
    EXPECT_EQ(*merge, (DictionaryStore::RemoteMerge{kept, dropped, false}));

    std::vector<DictionaryTerm> expected = {{"n-1", "newer", ""},
                                            {kept, c.pulledSurvives ? "Docker" : "docker", "kube"},
                                            {"o-1", "older", ""}};
    EXPECT_EQ(store->terms(), expected);
    EXPECT_EQ(storedTerms(), expected);
    EXPECT_TRUE(changes_.empty()) << "a pulled term is not echoed back";
}

// Characters above U+FFFF are written in UTF-16 as surrogates from D800 to DFFF. U+10000 is D800
// DC00, so it sorts before U+E000 but after U+D7FF. Where one ID is the beginning of the other,
// the shorter comes first. Most pairs appear twice with the sides exchanged, and the same ID has
// to win both times.
INSTANTIATE_TEST_SUITE_P(
    Table, DictionaryMergeIdOrder,
    ::testing::Values(
        IdOrderCase{"UpperBeforeLower", "b-1", "A-2", true},
        IdOrderCase{"UpperBeforeLowerSwapped", "A-2", "b-1", false},
        // U+1F600 is D83D DE00 in UTF-16, before U+FF5E; in UTF-8 bytes it sorts after.
        IdOrderCase{"AstralBeforeFullWidthTilde", "\uFF5E", "\U0001F600", true},
        IdOrderCase{"AstralBeforeFullWidthTildeSwapped", "\U0001F600", "\uFF5E", false},
        IdOrderCase{"AstralBeforePrivateUse", "\uE000-1", "\U00010000-1", true},
        IdOrderCase{"AstralAfterBmpBelowSurrogates", "\U00010000", "\uD7FF", true},
        IdOrderCase{"ProperPrefixFirst", "abc", "ab", true},
        IdOrderCase{"ProperPrefixFirstSwapped", "ab", "abc", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct AliasMergeCase {
    const char* name;
    std::string localID;
    std::string localAliases;
    std::string pulledID;
    std::string pulledAliases;
    std::string merged;
    // True if the merged aliases differ from those the surviving side had before, so that its
    // entry needs to be updated elsewhere.
    bool keptChanged;
};

class DictionaryMergeAliases : public DictionaryStoreTest,
                               public ::testing::WithParamInterface<AliasMergeCase> {};

TEST_P(DictionaryMergeAliases, KeptChangedComparesWithTheKeptSidesAliases) {
    const AliasMergeCase& c = GetParam();
    writeTerms({{c.localID, "docker", c.localAliases}});
    auto store = makeStore();
    std::optional<DictionaryStore::RemoteMerge> merge =
        store->mergeRemote(c.pulledID, "docker", c.pulledAliases);
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->keptChanged, c.keptChanged);
    EXPECT_EQ(store->terms()[0].aliases, c.merged);
}

// Local aliases come first whichever ID wins, so both Gains cases give "kube, k8s". In
// PulledWinsAlreadyHasAll the local entry does gain "k8s", but the pulled side, which survives,
// had both already, so the flag is false.
INSTANTIATE_TEST_SUITE_P(Table, DictionaryMergeAliases,
                         ::testing::Values(AliasMergeCase{"PulledWinsGainsLocal", "b-1", "kube",
                                                          "A-2", "k8s", "kube, k8s", true},
                                           AliasMergeCase{"LocalWinsGainsPulled", "A-2", "kube",
                                                          "b-1", "k8s", "kube, k8s", true},
                                           AliasMergeCase{"PulledWinsAlreadyHasAll", "b-1", "kube",
                                                          "A-2", "kube, k8s", "kube, k8s", false},
                                           AliasMergeCase{"LocalWinsNothingNew", "A-2", "kube",
                                                          "b-1", "kube", "kube", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DictionaryStoreTest, MergingUnderAKnownIdOrANewWordTakesThePulledValues) {
    writeTerms({{"a-1", "docker", "kube"}, {"b-1", "podman", ""}});
    auto store = makeStore();

    // Same id: term trimmed, aliases exactly as pulled, place kept, no outcome.
    EXPECT_EQ(store->mergeRemote("b-1", " Podman\n", "  pm ,"), std::nullopt);
    // A new word goes to the front.
    EXPECT_EQ(store->mergeRemote("c-1", "helm", " charts "), std::nullopt);
    // A blank pulled term is ignored.
    EXPECT_EQ(store->mergeRemote("d-1", " \n", "x"), std::nullopt);

    // The stray comma and blanks in "  pm ," are kept as they came. Tidying them would make the
    // local copy differ from the pulled one.
    std::vector<DictionaryTerm> expected = {
        {"c-1", "helm", " charts "}, {"a-1", "docker", "kube"}, {"b-1", "Podman", "  pm ,"}};
    EXPECT_EQ(store->terms(), expected);
    EXPECT_EQ(storedTerms(), expected);
    EXPECT_TRUE(changes_.empty());
}

TEST_F(DictionaryStoreTest, AMergedListMayExceedTheBudgetAndThePromptLeavesOutTheRest) {
    auto store = makeStore();
    for (int i = 0; i < 12; ++i) {
        // 99 units and a line break each: ten fit in 1000.
        store->mergeRemote("r-" + std::to_string(i), std::string(99, 'a' + i), "");
    }
    EXPECT_EQ(store->terms().size(), 12u);
    // Ten lines of 99 units and the nine breaks between them make 999. The last two terms stay in
    // the list and are only left out of the prompt.
    EXPECT_EQ(utf16Length(store->promptText(DictionaryStore::promptBudget)), 999u);
}

// ---- Alias union.

struct AliasUnionCase {
    const char* name;
    std::string first;
    std::string second;
    std::string expected;
};

class DictionaryAliasUnion : public ::testing::TestWithParam<AliasUnionCase> {};

// Tests the union on its own, without a store, as both the merging of pulled terms and the CSV
// import join aliases this way.
TEST_P(DictionaryAliasUnion, JoinsWithoutRepeats) {
    EXPECT_EQ(DictionaryCSV::mergeAliases(GetParam().first, GetParam().second),
              GetParam().expected);
}

// Splits at the ASCII, ideographic, full-width and Arabic commas, trims the pieces, drops empty
// ones and joins the rest with a comma and a space. Order of first appearance is kept. Repeats are
// found by canonical equivalence, so both spellings of "café" count as one and the first stays.
// Case matters here, unlike in the comparison of terms: "Kube" and "kube" are both kept.
INSTANTIATE_TEST_SUITE_P(
    Table, DictionaryAliasUnion,
    ::testing::Values(AliasUnionCase{"MixedSeparators",
                                     "\u6771\u4EAC\u3001\u3068\u3046\u304D\u3087\u3046",
                                     "Tokyo\uFF0C\u3068\u3046\u304D\u3087\u3046",
                                     "\u6771\u4EAC, \u3068\u3046\u304D\u3087\u3046, Tokyo"},
                      AliasUnionCase{"ArabicComma", "\u0627\u0644\u0641\u060C\u0628\u0627\u0621",
                                     "", "\u0627\u0644\u0641, \u0628\u0627\u0621"},
                      AliasUnionCase{"CaseSensitive", "Kube", "kube", "Kube, kube"},
                      AliasUnionCase{"CanonicalRepeatKeepsFirstSpelling", "cafe\u0301", "caf\u00E9",
                                     "cafe\u0301"},
                      AliasUnionCase{"EmptyPiecesAndBlanks", ",, a ,\n,", " , b", "a, b"},
                      AliasUnionCase{"BothEmpty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The file.

TEST_F(DictionaryStoreTest, AFileWhoseObjectsLackAKeyReadsAsEmpty) {
    // Only the first object lacks its aliases, but the complete second one is not returned either:
    // the list is read as a whole or not at all.
    writeSealed("dictionary.sealed",
                Json::parse(R"([{"id":"a","term":"docker"},{"id":"b","term":"x","aliases":""}])"));
    EXPECT_TRUE(makeStore()->terms().empty());
    // A value of the wrong type counts like a missing key.
    writeSealed("dictionary.sealed", Json::parse(R"([{"id":"a","term":"docker","aliases":7}])"));
    EXPECT_TRUE(makeStore()->terms().empty());
}

TEST_F(DictionaryStoreTest, TheFileIsReadOnceAndCreatedWithTheFolderAtTheFirstWrite) {
    auto store = makeStore();
    EXPECT_TRUE(store->terms().empty());
    EXPECT_FALSE(std::filesystem::exists(account_)) << "reading creates nothing";
    ASSERT_EQ(store->upsert("docker", ""), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(account_ / "dictionary.sealed"));

    // Leaves a valid but empty list in the file, so a store that read it again would report 0
    // terms and not 1.
    writeTerms({});  // changed behind the store's back: the cache answers
    EXPECT_EQ(store->terms().size(), 1u);
}

TEST_F(DictionaryStoreTest, TheCachedListIsOnlyWhatTheLastReadOrWriteLeft) {
    writeTerms({{"a1", "docker", ""}});
    auto store = makeStore();
    // nullptr means not read yet, which differs from a list known to be empty. Looking at the
    // cache does not start a read; terms() does.
    EXPECT_EQ(store->cachedTerms(), nullptr) << "nothing read yet, and looking reads nothing";
    EXPECT_EQ(store->terms().size(), 1u);
    ASSERT_NE(store->cachedTerms(), nullptr);
    EXPECT_EQ(*store->cachedTerms(), store->terms());

    ASSERT_EQ(store->upsert("kubernetes", "k8s"), std::nullopt);
    ASSERT_NE(store->cachedTerms(), nullptr);
    // A write refreshes the cache as well, with the new entry in front.
    EXPECT_EQ(store->cachedTerms()->front().term, "kubernetes");
    store->clear();
    // After clear the list is known to be empty, so the pointer leads to an empty list and does
    // not go back to nullptr.
    ASSERT_NE(store->cachedTerms(), nullptr);
    EXPECT_TRUE(store->cachedTerms()->empty());
}

TEST_F(DictionaryStoreTest, AnErasedAccountRefusesWritesAndItsFolderStaysGone) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert("docker", ""), std::nullopt);
    // Set before the data is deleted, so that a write arriving in between is refused and cannot
    // bring the file back.
    store->markErased();
    store->clear();
    std::filesystem::remove_all(account_);
    changes_.clear();

    EXPECT_THROW(
        {
            try {
                store->upsert("kubernetes", "");
            } catch (const APIError& error) {
                EXPECT_EQ(error.code, "account_changed");
                // Rethrown so that EXPECT_THROW still sees the exception after its code has been
                // checked.
                throw;
            }
        },
        APIError);
    EXPECT_THROW(store->remove("anything"), APIError);
    // Again no exception for a pulled term: it is dropped, and the nullopt does not tell that
    // apart from a term taken over.
    EXPECT_EQ(store->mergeRemote("r-1", "helm", ""), std::nullopt);
    // Validation still answers first; nothing is written either way.
    EXPECT_EQ(store->upsert(" ", ""), message("dictionary.empty"));

    // A first write normally creates the folder, so its absence shows that each of these calls
    // stopped before that step.
    EXPECT_FALSE(std::filesystem::exists(account_));
    EXPECT_TRUE(store->terms().empty());
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(store->isErased());
}

TEST_F(DictionaryStoreTest, ClearDeletesTheFileWithoutReportingAndWritesGoOn) {
    auto store = makeStore();
    ASSERT_EQ(store->upsert("docker", ""), std::nullopt);
    changes_.clear();
    store->clear();
    EXPECT_FALSE(std::filesystem::exists(account_ / "dictionary.sealed"));
    EXPECT_TRUE(store->terms().empty());
    // Clearing is silent: a listener that passes removals on would otherwise delete the terms
    // elsewhere too.
    EXPECT_TRUE(changes_.empty());
    // A plain clear is no erasure: the store keeps working.
    EXPECT_EQ(store->upsert("helm", ""), std::nullopt);
    // The file is created anew and holds only "helm", so nothing from before the clear comes back.
    EXPECT_EQ(storedTerms().size(), 1u);
}

}  // namespace
}  // namespace dovra
