/*
 * Checks a store that keeps snippets, templates and the selected template together in the sealed
 * file customtext.sealed of an account folder. Saving a snippet validates name, trigger and text
 * in that order, and also holds it against the stored entries and a limit on their number.
 * Dictated text and triggers pass through the same normalisation, so they meet in lower case
 * without closing marks. The first tables test these rules as static functions; the store tests
 * then show them at work on the file, including what changes once the account is closed.
 */
#include "stores/CustomTextStore.hpp"

#include "AccountFolderFixture.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

using ::testing::ElementsAre;
using Kind = CustomTextError::Kind;

std::string repeat(std::string_view piece, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += piece;
    return result;
}

// Keeps an absent text apart from an empty one. The view borrows from the argument, so the string
// has to outlive its use; here it belongs to the test parameter.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// ---- Triggers.

struct NormalizeCase {
    const char* name;
    std::optional<std::string> trigger;
    std::string expected;
};

class TriggerNormalisation : public ::testing::TestWithParam<NormalizeCase> {};

// The two ends differ: the front loses white space alone, the end loses white space and sentence
// marks in any mix.
TEST_P(TriggerNormalisation, TrimsTheFrontAndTheEndAndLowerCases) {
    EXPECT_EQ(CustomTextStore::normalizedTrigger(view(GetParam().trigger)), GetParam().expected);
}

// The alternating row needs trimming to repeat until neither a space nor a mark is left, since one
// pass for each would stop at the next mark. A leading mark stays, as do marks between words.
// Absent, empty and marks-only triggers come out as the empty string, which then matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, TriggerNormalisation,
    ::testing::Values(NormalizeCase{"SpacesCapitalsMarks", "  Open Sesame!! ", "open sesame"},
                      NormalizeCase{"AlternatingSpaceAndMarks",
                                    "Open sesame . \u3002 \uFF1F\u2026 ", "open sesame"},
                      NormalizeCase{"LeadingMarkKept", "\u3002Open sesame", "\u3002open sesame"},
                      NormalizeCase{"InnerMarkKept", "open, sesame", "open, sesame"},
                      NormalizeCase{"FullWidthMarks", "\u958B\u3051\u30B4\u30DE\uFF01\uFF0E",
                                    "\u958B\u3051\u30B4\u30DE"},
                      NormalizeCase{"NewlinesAreWhiteSpace", "\n Sesame \n", "sesame"},
                      // A mark with a combining accent is another character and stays.
                      NormalizeCase{"MarkWithAccentStays", "sesame.\u0301", "sesame.\u0301"},
                      NormalizeCase{"OnlyMarks", " !? ", ""}, NormalizeCase{"Empty", "", ""},
                      NormalizeCase{"None", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct TriggerCase {
    const char* name;
    std::optional<std::string> trigger;
    std::optional<Kind> expected;
};

class TriggerRules : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerRules, RefuseWeakAndLongTriggers) {
    EXPECT_EQ(CustomTextStore::triggerProblem(view(GetParam().trigger)), GetParam().expected);
}

// Length is counted in scalars after normalising: 40 plus three exclamation marks pass, 41 letters
// do not. Strength looks at letters and digits: a-b-c has five characters but three letters, and A
// a a A is one letter four times once lower-cased. Combined letters count once here, so e with
// accent three times is three letters though six scalars. A line break is looked for in the raw
// text, as trimming would have removed the one that ends the CarriageReturnAtTheEnd row.
INSTANTIATE_TEST_SUITE_P(
    Table, TriggerRules,
    ::testing::Values(
        TriggerCase{"Absent", std::nullopt, Kind::triggerWeak},
        TriggerCase{"ThreeLetters", "abc", Kind::triggerWeak},
        TriggerCase{"ThreeLettersAndMarks", " abc!!! ", Kind::triggerWeak},
        TriggerCase{"OnlyDigits", "12345", Kind::triggerWeak},
        TriggerCase{"OneLetterRepeated", "aaaa", Kind::triggerWeak},
        TriggerCase{"OneLetterRepeatedWithSpaces", "A a a A", Kind::triggerWeak},
        TriggerCase{"LineFeed", "open\nsesame", Kind::triggerWeak},
        TriggerCase{"CarriageReturnAtTheEnd", "open sesame\r", Kind::triggerWeak},
        TriggerCase{"CommonEnglish", "Thank you!", Kind::triggerWeak},
        TriggerCase{"CommonEnglishSpaced", "  Sounds good. ", Kind::triggerWeak},
        TriggerCase{"CommonJapanese", "\u3042\u308A\u304C\u3068\u3046\u3002", Kind::triggerWeak},
        TriggerCase{"FortyScalars", repeat("ab", 20), std::nullopt},
        TriggerCase{"FortyOneScalars", repeat("ab", 20) + "c", Kind::triggerTooLong},
        TriggerCase{"FortyOneAfterMarksRemoved", repeat("ab", 20) + "!!!", std::nullopt},
        TriggerCase{"LettersAndDigits", "ab12", std::nullopt},
        TriggerCase{"Phrase", "Open sesame", std::nullopt},
        TriggerCase{"Kana", "\u304A\u3064\u304B\u308C", std::nullopt},
        TriggerCase{"CombinedLettersAreOneEach", "e\u0301e\u0301e\u0301", Kind::triggerWeak},
        TriggerCase{"FourCombinedLettersRepeated", repeat("e\u0301", 4), Kind::triggerWeak},
        TriggerCase{"HyphensAreNoLetters", "a-b-c", Kind::triggerWeak}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    std::string input;
    std::optional<Kind> expected;
};

class NameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRules, InOrder) {
    EXPECT_EQ(CustomTextStore::nameProblem(GetParam().input), GetParam().expected);
}

// A blank name is reported as empty even if it holds a line break, but a name with other text is
// refused for a trailing newline that trimming would have removed. The 40 scalars are counted
// after trimming, so 43 with three spaces around them pass; 21 times e plus accent is 42 and does
// not.
INSTANTIATE_TEST_SUITE_P(
    Table, NameRules,
    ::testing::Values(NameCase{"Blank", " \n\t", Kind::emptyName},
                      NameCase{"TabInside", "Sign\toff", Kind::badName},
                      NameCase{"TrailingNewline", "Sign off\n", Kind::badName},
                      NameCase{"FortyScalars", repeat("\u00E9", 40), std::nullopt},
                      NameCase{"FortyAfterTrimming", "  " + repeat("n", 40) + " ", std::nullopt},
                      NameCase{"FortyOneScalars", repeat("n", 41), Kind::nameTooLong},
                      // Scalars, not characters: e + accent is two.
                      NameCase{"CombiningCountsTwice", repeat("e\u0301", 21), Kind::nameTooLong},
                      NameCase{"Fine", "Sign-off", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sides are normalised and compared as a whole. Snippets 1 and 3 share a trigger apart from
// case, and the earlier one answers. "sign off" is just the start of a trigger, and " ... " leaves
// an empty text, so both find nothing.
TEST(SnippetMatching, TheDictationMatchesATriggerOnceNormalised) {
    std::vector<Snippet> snippets = {{"1", "Address", "My address", "1 Main St"},
                                     {"2", "Sign", "Sign off now", "Best, Ana"},
                                     {"3", "Again", "MY ADDRESS", "second"}};
    EXPECT_EQ(CustomTextStore::matchingSnippetText(snippets, " my address."), "1 Main St");
    EXPECT_EQ(CustomTextStore::matchingSnippetText(snippets, "Sign off now?"), "Best, Ana");
    EXPECT_EQ(CustomTextStore::matchingSnippetText(snippets, "sign off"), std::nullopt);
    EXPECT_EQ(CustomTextStore::matchingSnippetText(snippets, " ... "), std::nullopt);
    // The trigger has a single composed letter and the dictation an e with combining accent; both
    // are brought to one form before comparing.
    EXPECT_EQ(CustomTextStore::matchingSnippetText({{"4", "n", "caf\u00E9 time", "t"}},
                                                   "Cafe\u0301 time"),
              "t");
}

// ---- The store.

class CustomTextStoreTest : public test::AccountFolderFixture {
protected:
    std::unique_ptr<CustomTextStore> makeStore(std::function<bool()> current = {}) {
        if (!current) current = isCurrent();
        return std::make_unique<CustomTextStore>(account_, box_, std::move(current));
    }

    // notFound is also expected by some tests, so a missing exception is exposed by the recorded
    // failure and not by the returned kind.
    static Kind refusal(const std::function<void()>& action) {
        try {
            action();
        } catch (const CustomTextError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no CustomTextError";
        return Kind::notFound;
    }

    static std::string triggerFor(int i) { return "trigger number " + std::to_string(i); }

    // Writes the record directly, past the checks and limits of the store's own save methods.
    // Templates stop at 20, so a count of 50 fills both lists to their limits.
    void writeSnippets(int count) {
        Json snippets = Json::array();
        for (int i = 0; i < count; ++i) {
            snippets.push_back({{"id", "s-" + std::to_string(i)},
                                {"name", "Snippet " + std::to_string(i)},
                                {"trigger", triggerFor(i)},
                                {"text", "text"}});
        }
        Json templates = Json::array();
        for (int i = 0; i < count && i < 20; ++i) {
            templates.push_back({{"id", "t-" + std::to_string(i)},
                                 {"name", "Template " + std::to_string(i)},
                                 {"text", "text"}});
        }
        writeSealed("customtext.sealed",
                    {{"snippets", snippets}, {"templates", templates}, {"selected", ""}});
    }
};

struct SaveCase {
    const char* name;
    std::string snippetName;
    std::optional<std::string> trigger;
    std::string text;
    Kind expected;
};

class SnippetValidation : public CustomTextStoreTest,
                          public ::testing::WithParamInterface<SaveCase> {};

// Rows broken in several ways show which fault is named first: a blank name with a weak trigger
// and empty text gives emptyName. No folder may appear for a refused save.
TEST_P(SnippetValidation, NameThenTriggerThenText) {
    const SaveCase& c = GetParam();
    auto store = makeStore();
    EXPECT_EQ(refusal([&] {
                  store->saveSnippet(std::nullopt, c.snippetName, c.trigger.value_or(""), c.text);
              }),
              c.expected);
    EXPECT_FALSE(std::filesystem::exists(account_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnippetValidation,
    ::testing::Values(SaveCase{"NameFirst", " ", "abc", "", Kind::emptyName},
                      SaveCase{"TriggerBeforeText", "Name", "abc", "", Kind::triggerWeak},
                      SaveCase{"EmptyText", "Name", "open sesame", " \n ", Kind::emptyText},
                      SaveCase{"TextOver4000", "Name", "open sesame", repeat("\u00E9", 4001),
                               Kind::textTooLong},
                      SaveCase{"TextCountedUntrimmed", "Name", "open sesame",
                               repeat("x", 3999) + "  ", Kind::textTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomTextStoreTest, SnippetsAreStoredTrimmedAndMatchedAgainstDictation) {
    auto store = makeStore();
    // The text is 12 characters up to and including the newline plus 3987, so 3999 against the
    // limit of 4000, though it takes 7986 bytes.
    std::string id = store->saveSnippet(std::nullopt, "  Address ", " My Address! ",
                                        "  1 Main St\n" + repeat("\u00E9", 3987));
    EXPECT_TRUE(isValidUuid(id));
    EXPECT_EQ(id, lowercasedRoot(id));
    ASSERT_EQ(store->snippets().size(), 1u);
    // Name and trigger lose their outer spaces, while capitals and the exclamation mark stay in
    // the stored trigger and are normalised when matching. The text is kept as given, leading
    // spaces included.
    EXPECT_EQ(store->snippets()[0],
              (Snippet{id, "Address", "My Address!", "  1 Main St\n" + repeat("\u00E9", 3987)}));
    EXPECT_EQ(store->snippetText("my address."), store->snippets()[0].text);
    EXPECT_EQ(store->snippetText("address"), std::nullopt);
    EXPECT_EQ(store->snippetText(""), std::nullopt);
    EXPECT_EQ(store->snippetText(std::nullopt), std::nullopt);
}

TEST_F(CustomTextStoreTest, NamesAndTriggersMustDifferFromTheOtherSnippets) {
    auto store = makeStore();
    std::string greeting = store->saveSnippet(std::nullopt, "Greeting", "say hello there", "Hi");
    std::string other = store->saveSnippet(std::nullopt, "Other", "open sesame", "x");

    // Full-width GREETING: names are compared without regard to letter width or case.
    EXPECT_EQ(refusal([&] {
                  store->saveSnippet(std::nullopt,
                                     "\uFF27\uFF32\uFF25\uFF25\uFF34\uFF29\uFF2E\uFF27",
                                     "something new", "x");
              }),
              Kind::duplicateName);
    EXPECT_EQ(refusal([&] { store->saveSnippet(std::nullopt, "greeting", "new one", "x"); }),
              Kind::duplicateName);
    // Entry by entry, the name before the trigger.
    EXPECT_EQ(
        refusal([&] { store->saveSnippet(std::nullopt, "GREETING", "Say hello there!", "x"); }),
        Kind::duplicateName);
    // The second entry has the same name, but the first is checked in full before it and already
    // clashes by its trigger. Comparing the names of all entries first would give duplicateName.
    EXPECT_EQ(refusal([&] { store->saveSnippet(std::nullopt, "other", "say hello there", "x"); }),
              Kind::duplicateTrigger);
    EXPECT_EQ(refusal([&] { store->saveSnippet(std::nullopt, "Third", "Open sesame?", "x"); }),
              Kind::duplicateTrigger);

    // An update may keep its own name and trigger, but not take another's trigger.
    EXPECT_EQ(store->saveSnippet(greeting, "Greeting", "say hello there", "Hello"), greeting);
    EXPECT_EQ(refusal([&] { store->saveSnippet(greeting, "Greeting", "open sesame", "x"); }),
              Kind::duplicateTrigger);
    // Name and trigger are valid and new, so the unknown id is the sole reason left to refuse.
    EXPECT_EQ(refusal([&] { store->saveSnippet(std::string("gone"), "N", "fresh words", "x"); }),
              Kind::notFound);

    std::vector<Snippet> snippets = store->snippets();
    ASSERT_EQ(snippets.size(), 2u);
    EXPECT_EQ(snippets[0].id, greeting) << "an update keeps its place";
    EXPECT_EQ(snippets[0].text, "Hello");
    EXPECT_EQ(snippets[1].id, other);
}

TEST_F(CustomTextStoreTest, TheLimitsRefuseNewEntriesButAllowUpdates) {
    writeSnippets(50);
    auto store = makeStore();
    EXPECT_EQ(refusal([&] { store->saveSnippet(std::nullopt, "New", "brand new words", "x"); }),
              Kind::limitReached);
    // Updating s-3 with its own trigger adds no entry, so the full list does not matter.
    EXPECT_EQ(store->saveSnippet(std::string("s-3"), "Renamed", triggerFor(3), "y"), "s-3");
    EXPECT_EQ(refusal([&] { store->saveTemplate(std::nullopt, "New", "text"); }),
              Kind::limitReached);
    EXPECT_EQ(store->saveTemplate(std::string("t-3"), "Renamed", "text"), "t-3");
    EXPECT_EQ(store->snippets().size(), 50u);
    EXPECT_EQ(store->templates().size(), 20u);
}

TEST_F(CustomTextStoreTest, TemplateTextIsCountedAndStoredTrimmed) {
    auto store = makeStore();
    // The text has 2005 characters with the white space, 2000 without. Template text is trimmed
    // before it is counted, so this passes, while snippet text is counted as given.
    std::string id =
        store->saveTemplate(std::nullopt, " Formal ", "  \n" + repeat("\u00E9", 2000) + " \n");
    EXPECT_EQ(store->templates()[0], (WritingTemplate{id, "Formal", repeat("\u00E9", 2000)}));

    EXPECT_EQ(refusal([&] { store->saveTemplate(std::nullopt, "Long", repeat("x", 2001)); }),
              Kind::textTooLong);
    EXPECT_EQ(refusal([&] { store->saveTemplate(std::nullopt, "Blank", " \n "); }),
              Kind::emptyText);
    // The length is given because the constructor from a plain literal would stop at the zero byte
    // and yield just the first letter.
    EXPECT_EQ(refusal([&] { store->saveTemplate(std::nullopt, "Nul", std::string("a\0b", 3)); }),
              Kind::badText);
    EXPECT_EQ(refusal([&] { store->saveTemplate(std::nullopt, "formal", "x"); }),
              Kind::duplicateName);
}

TEST_F(CustomTextStoreTest, TheSelectionFollowsItsTemplate) {
    auto store = makeStore();
    std::string formal = store->saveTemplate(std::nullopt, "Formal", " Be formal. ");
    std::string brief = store->saveTemplate(std::nullopt, "Brief", "Be brief.");
    EXPECT_EQ(store->selectedTemplateID(), std::nullopt);
    EXPECT_EQ(store->selectedTemplateText(), "");

    store->selectTemplate(formal);
    EXPECT_EQ(store->selectedTemplateID(), formal);
    EXPECT_EQ(store->selectedTemplateText(), "Be formal.");
    EXPECT_EQ(refusal([&] { store->selectTemplate("missing"); }), Kind::notFound);

    // Deleting the selected template also clears the selection in the file, where an empty string
    // stands for none.
    store->deleteTemplate(formal);
    EXPECT_EQ(store->selectedTemplateID(), std::nullopt);
    EXPECT_EQ(readSealed("customtext.sealed")["selected"], "");

    store->selectTemplate(brief);
    store->selectTemplate(std::nullopt);
    EXPECT_EQ(store->selectedTemplateID(), std::nullopt);
    EXPECT_EQ(refusal([&] { store->deleteTemplate(formal); }), Kind::notFound);
    EXPECT_EQ(refusal([&] { store->deleteSnippet("none"); }), Kind::notFound);

    // A selection naming a template that no longer exists counts as none.
    writeSealed("customtext.sealed",
                {{"snippets", Json::array()}, {"templates", Json::array()}, {"selected", brief}});
    EXPECT_EQ(store->selectedTemplateID(), std::nullopt);
    EXPECT_EQ(store->selectedTemplateText(), "");
}

TEST_F(CustomTextStoreTest, AfterCloseWritesAreRefusedAndRequestReadersGiveNothing) {
    auto store = makeStore();
    std::string t = store->saveTemplate(std::nullopt, "Formal", "Be formal.");
    store->selectTemplate(t);
    store->saveSnippet(std::nullopt, "Address", "my address", "1 Main St");
    open_->store(false);

    EXPECT_EQ(refusal([&] { store->saveSnippet(std::nullopt, "N", "open sesame", "x"); }),
              Kind::accountChanged);
    EXPECT_EQ(refusal([&] { store->selectTemplate(std::nullopt); }), Kind::accountChanged);
    EXPECT_EQ(refusal([&] { store->deleteTemplate(t); }), Kind::accountChanged);
    // Validation still comes first.
    EXPECT_EQ(refusal([&] { store->saveSnippet(std::nullopt, "", "open sesame", "x"); }),
              Kind::emptyName);
    // Snippet matching and the selected text go silent once the account is closed, but the snippet
    // list and the selected id can still be read.
    EXPECT_EQ(store->snippetText("my address"), std::nullopt);
    EXPECT_EQ(store->selectedTemplateText(), "");
    EXPECT_EQ(store->snippets().size(), 1u);
    EXPECT_EQ(store->selectedTemplateID(), t);

    // With the folder deleted, a write would have to create it again, so its absence shows that
    // the refused call wrote nothing.
    std::filesystem::remove_all(account_);
    EXPECT_EQ(refusal([&] { store->selectTemplate(std::nullopt); }), Kind::accountChanged);
    EXPECT_FALSE(std::filesystem::exists(account_));
}

TEST_F(CustomTextStoreTest, AnAccountClosingDuringAWriteWritesNothing) {
    // Two questions are scripted: open for the early check, closed just before writing. The deque
    // is shared so that copies of the function draw from one sequence, and an empty one answers
    // closed.
    auto answers = std::make_shared<std::deque<bool>>(std::deque<bool>{true, false});
    auto store = makeStore([answers] {
        bool answer = !answers->empty() && answers->front();
        if (!answers->empty()) answers->pop_front();
        return answer;
    });
    EXPECT_EQ(refusal([&] { store->saveSnippet(std::nullopt, "N", "open sesame", "x"); }),
              Kind::accountChanged);
    EXPECT_FALSE(std::filesystem::exists(account_));
}

TEST_F(CustomTextStoreTest, ARecordMissingAKeyReadsAsEmpty) {
    writeSealed("customtext.sealed", {{"snippets", Json::array()}, {"templates", Json::array()}});
    EXPECT_TRUE(makeStore()->snippets().empty());
    // The snippet lacks its text, and this one incomplete entry makes the list read as empty.
    writeSealed("customtext.sealed",
                {{"snippets", {{{"id", "1"}, {"name", "n"}, {"trigger", "open sesame"}}}},
                 {"templates", Json::array()},
                 {"selected", ""}});
    EXPECT_TRUE(makeStore()->snippets().empty());
}

// Pins how the message key is built: the prefix err.custom. followed by the name of the case.
TEST(CustomTextErrorKeys, NameTheCase) {
    EXPECT_EQ(CustomTextError(Kind::duplicateTrigger).messageKey(), "err.custom.duplicateTrigger");
    EXPECT_EQ(CustomTextError(Kind::accountChanged).messageKey(), "err.custom.accountChanged");
}

}  // namespace
}  // namespace dovra
