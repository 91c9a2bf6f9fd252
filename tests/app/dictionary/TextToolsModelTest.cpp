// The snippets and templates screen's state over a real account signed in to the stand-in
// child, on the manual main queue and the fake clock: the editors with the store's refusals and
// limits, the counter, the template selection, deletion without confirmation, and the list's
// message.
#include "tests/app/model/AppModelFixture.hpp"

#include "dictionary/TextToolsModel.hpp"
#include "foundation/Localization.hpp"
#include "stores/CustomTextStore.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

// Follows snippets and templates from an open editor through a save to the store's answer. The
// setters change the open editor, save hands it to the store, and settle() runs until the screen
// is idle. A success then closes the editor and reloads the list, while a refusal leaves it open
// with its input and an error. Failures of list actions, which have no editor, go to the screen's
// message instead. Tests compare the screen with the store itself, which they also change directly
// to prepare entries or to play another writer.
std::string refusal(const char* kind) {
    return l10n::text(std::string("err.custom.") + kind, l10n::kAppTable);
}

// Repeats whole pieces, not bytes: "é" takes two bytes in UTF-8, so 4000 of them are 4000 scalars
// but 8000 bytes. A limit counted in bytes would refuse such a text.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(TextToolsCounter, CountsEveryScalarAsTyped) {
    struct Case {
        std::string text;
        long long scalars;
    };
    // White space and line ends count in full: "a\nb\r\n" is two letters, two line feeds and a
    // carriage return, so five. The thumb with a skin tone is a base emoji plus a modifier, so
    // two.
    const std::vector<Case> cases = {
        {"", 0},
        {"   ", 3},
        {"a\nb\r\n", 5},
        {"é", 1},
        // Two scalars, one user-perceived character.
        {"e\u0301", 2},
        {"👍🏽", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextToolsModel::counterText(c.text, 4000),
                  l10n::textFormat("text.counter", l10n::kAppTable, {c.scalars, 4000LL}))
            << c.text;
    }
}

class TextToolsModelTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // The base SetUp can skip the test, but that ends only its own function. Without this
        // check the code below would go on without an account.
        if (IsSkipped()) return;
        startSignedIn();
        ASSERT_TRUE(account);
        screen = TextToolsModel::create(account, ScreenContext{queue, clock, pool, {}});
        notices = screen->observeChanges([this] { ++changes; });
        // The lists are empty until a first read, so the tests start only when loaded() holds.
        screen->reload();
        ASSERT_TRUE(until([&] { return screen->loaded(); }));
    }
    void TearDown() override {
        // The screen is closed first and the queue drained after, so that callbacks still waiting
        // run while the model and the account exist.
        if (screen) screen->close();
        queue->runUntilIdle();
        screen.reset();
        AppModelFixture::TearDown();
    }

    CustomTextStore& store() { return account->customText(); }

    void settle() {
        ASSERT_TRUE(until([&] { return !screen->isBusy(); }));
        // Being idle does not mean the queue is empty. Draining it delivers the remaining notices
        // before a test reads the lists or the count of changes.
        queue->runUntilIdle();
    }

    // Types into a new snippet's editor and saves; runs until the store has answered.
    void saveNewSnippet(const std::string& name, const std::string& trigger,
                        const std::string& text) {
        // Starts from a fresh editor. When the store refuses, that editor is still open on return,
        // and a caller that wants it gone has to end the edit itself.
        screen->addSnippet();
        screen->setSnippetName(name);
        screen->setSnippetTrigger(trigger);
        screen->setSnippetText(text);
        screen->saveSnippet();
        settle();
    }

    void saveNewTemplate(const std::string& name, const std::string& text) {
        screen->addTemplate();
        screen->setTemplateName(name);
        screen->setTemplateText(text);
        screen->saveTemplate();
        settle();
    }

    std::vector<std::string> snippetNames() const {
        std::vector<std::string> names;
        for (const Snippet& snippet : screen->snippets()) names.push_back(snippet.name);
        return names;
    }

    // How many rows would show the check mark.
    int checkedTemplates() const {
        // Counts over the whole list instead of asking about one id, so a mark left behind on a
        // previously selected row would show up as two.
        int checked = 0;
        for (const WritingTemplate& entry : screen->templates()) {
            if (screen->isSelected(entry.id)) ++checked;
        }
        return checked;
    }

    std::shared_ptr<TextToolsModel> screen;
    Subscription notices;
    int changes = 0;
};

TEST_F(TextToolsModelTest, ARefusedSnippetKeepsTheEditorAndItsInput) {
    saveNewSnippet("Sign-off", "ok", "Best regards,\nAyaka");
    ASSERT_TRUE(screen->snippetEditor());
    // The trigger is what the store objects to. The name and the text with its line break must
    // survive the refusal unchanged.
    EXPECT_EQ(screen->snippetEditor()->error, refusal("triggerWeak"));
    EXPECT_EQ(screen->snippetEditor()->name, "Sign-off");
    EXPECT_EQ(screen->snippetEditor()->trigger, "ok");
    EXPECT_EQ(screen->snippetEditor()->text, "Best regards,\nAyaka");
    EXPECT_TRUE(screen->snippets().empty());

    // The same sheet, mended, saves: the store trims the name and trigger, the list reloads and
    // the sheet closes.
    screen->setSnippetTrigger("  my sign off ");
    // Saves the same open sheet again with just the trigger replaced, so the refusal before it
    // must not block a second attempt.
    screen->saveSnippet();
    settle();
    EXPECT_FALSE(screen->snippetEditor());
    ASSERT_EQ(screen->snippets().size(), 1u);
    EXPECT_EQ(screen->snippets().front().trigger, "my sign off");
    EXPECT_EQ(screen->snippets().front().text, "Best regards,\nAyaka");
    // The screen's list equals the store's in full, which also covers fields not checked one by
    // one above.
    EXPECT_EQ(store().snippets(), screen->snippets());
}

TEST_F(TextToolsModelTest, BodiesAtAndOverTheirLimits) {
    struct Case {
        const char* name;
        bool snippet;
        std::string text;
        std::optional<const char*> refused;  // none: saved
        std::string stored;                  // what the store keeps when saved
    };
    const std::string snippetFull = repeated("é", CustomTextStore::maxSnippetTextLength);
    const std::string templateFull = repeated("ü", CustomTextStore::maxTemplateTextLength);
    // Snippet text is not trimmed before counting: 3999 letters and two spaces make 4001 and are
    // refused. A template is trimmed first, so 2000 letters within blank lines fit and are stored
    // without those lines. The explicit length 3 keeps the NUL and the "b" after it; without it
    // the string would end at "a".
    const std::vector<Case> cases = {
        {"snippet of exactly 4000 scalars", true, snippetFull, std::nullopt, snippetFull},
        {"snippet of 4001 scalars", true, snippetFull + "x", "textTooLong", ""},
        // A snippet's text is counted and kept as typed.
        {"snippet of 3999 scalars and two spaces", true, repeated("é", 3999) + "  ", "textTooLong",
         ""},
        {"snippet of spaces", true, "   ", "emptyText", ""},
        // A template's text is counted trimmed.
        {"template of 2000 scalars in blank lines", false, "\n\n" + templateFull + " \n \n",
         std::nullopt, templateFull},
        {"template of 2001 scalars", false, templateFull + "x", "textTooLong", ""},
        {"template with NUL", false, std::string("a\0b", 3), "badText", ""},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A different name and trigger for each case, so a refusal can only come from the text
        // under test and not from a clash with an entry saved earlier.
        const std::string name = "Entry " + std::to_string(made);
        if (c.snippet) {
            saveNewSnippet(name, "trigger phrase " + std::to_string(made), c.text);
        } else {
            saveNewTemplate(name, c.text);
        }
        ++made;
        if (c.refused) {
            const auto& error =
                c.snippet ? screen->snippetEditor()->error : screen->templateEditor()->error;
            EXPECT_EQ(error, refusal(*c.refused));
            // A refused sheet stays open. Left that way, it would fail a later saved case, which
            // expects neither editor to be open.
            c.snippet ? screen->endSnippetEdit() : screen->endTemplateEdit();
            continue;
        }
        EXPECT_FALSE(screen->snippetEditor());
        EXPECT_FALSE(screen->templateEditor());
        if (c.snippet) {
            ASSERT_FALSE(screen->snippets().empty());
            // New entries go to the end of the list, so back() is the one just saved.
            EXPECT_EQ(screen->snippets().back().text, c.stored);
        } else {
            ASSERT_FALSE(screen->templates().empty());
            EXPECT_EQ(screen->templates().back().text, c.stored);
        }
    }
}

TEST_F(TextToolsModelTest, TheCounterShowsTheUntrimmedBodyWhileTheStoreRefusesIt) {
    screen->addSnippet();
    screen->setSnippetName("Blank");
    screen->setSnippetTrigger("blank text");
    screen->setSnippetText("   ");
    // The counter and the store judge the same three spaces differently: the counter shows 3 of
    // 4000, while the store finds no text in them and refuses the save.
    EXPECT_EQ(TextToolsModel::counterText(screen->snippetEditor()->text,
                                          CustomTextStore::maxSnippetTextLength),
              l10n::textFormat("text.counter", l10n::kAppTable, {3LL, 4000LL}));
    screen->saveSnippet();
    settle();
    ASSERT_TRUE(screen->snippetEditor());
    EXPECT_EQ(screen->snippetEditor()->error, refusal("emptyText"));
    EXPECT_EQ(screen->snippetEditor()->text, "   ");
}

TEST_F(TextToolsModelTest, NewEntriesStopAtTheStoresLimits) {
    // Filling up through the store skips the editors. The screen knows nothing of these entries
    // until the reload below.
    for (std::size_t i = 0; i < CustomTextStore::maxSnippets; ++i) {
        store().saveSnippet(std::nullopt, "Snippet " + std::to_string(i),
                            "snippet trigger " + std::to_string(i), "text");
    }
    for (std::size_t i = 0; i < CustomTextStore::maxTemplates; ++i) {
        store().saveTemplate(std::nullopt, "Template " + std::to_string(i), "text");
    }
    screen->reload();
    settle();
    ASSERT_EQ(screen->snippets().size(), CustomTextStore::maxSnippets);
    ASSERT_EQ(screen->templates().size(), CustomTextStore::maxTemplates);
    // Store order, as the store gives it.
    EXPECT_EQ(screen->snippets().front().name, "Snippet 0");
    // Names start at 0, so "Snippet 49" in the last place means fifty snippets.
    EXPECT_EQ(screen->snippets().back().name, "Snippet 49");

    saveNewSnippet("One more", "one more trigger", "text");
    ASSERT_TRUE(screen->snippetEditor());
    EXPECT_EQ(screen->snippetEditor()->error, refusal("limitReached"));
    // The refused snippet sheet is still open here. The two editors are independent, and each
    // holds its own error.
    saveNewTemplate("One more", "text");
    ASSERT_TRUE(screen->templateEditor());
    EXPECT_EQ(screen->templateEditor()->error, refusal("limitReached"));

    // Changing a stored one is no new entry: it saves and keeps its place.
    screen->endSnippetEdit();
    // The list is full at this point, so the save succeeds only if it is taken as a change to the
    // stored snippet. Only the text is set; the name comes from the snippet being edited.
    screen->editSnippet(screen->snippets()[3]);
    screen->setSnippetText("changed");
    screen->saveSnippet();
    settle();
    EXPECT_FALSE(screen->snippetEditor());
    EXPECT_EQ(screen->snippets()[3].name, "Snippet 3");
    EXPECT_EQ(screen->snippets()[3].text, "changed");
}

TEST_F(TextToolsModelTest, TheCheckMarkFollowsTheStoresSelection) {
    const std::string first = store().saveTemplate(std::nullopt, "Mail", "Dear …");
    const std::string second = store().saveTemplate(std::nullopt, "Minutes", "Points:");
    screen->reload();
    settle();
    // Saving a template does not select it.
    EXPECT_EQ(checkedTemplates(), 0);

    screen->toggleTemplate(first);
    settle();
    EXPECT_EQ(screen->selected(), first);
    EXPECT_EQ(store().selectedTemplateID(), first);

    // Selecting another moves the single check mark.
    screen->toggleTemplate(second);
    settle();
    EXPECT_EQ(screen->selected(), second);
    EXPECT_EQ(checkedTemplates(), 1);

    // Pressing the selected one clears the selection.
    screen->toggleTemplate(second);
    settle();
    EXPECT_EQ(screen->selected(), std::nullopt);
    EXPECT_EQ(checkedTemplates(), 0);

    // Deleting the selected template leaves none selected.
    screen->toggleTemplate(first);
    settle();
    // The other template is still there, and the selection must not pass on to it: both the screen
    // and the store end with none selected.
    screen->deleteTemplate(first);
    settle();
    EXPECT_EQ(screen->templates().size(), 1u);
    EXPECT_EQ(screen->selected(), std::nullopt);
    EXPECT_EQ(store().selectedTemplateID(), std::nullopt);
    EXPECT_FALSE(screen->message());
}

TEST_F(TextToolsModelTest, ListActionsShowRefusalsUntilTheNextSuccess) {
    const std::string kept = store().saveSnippet(std::nullopt, "Kept", "kept snippet", "text");
    const std::string gone = store().saveSnippet(std::nullopt, "Gone", "gone snippet", "text");
    const std::string entry = store().saveTemplate(std::nullopt, "Mail", "Dear …");
    screen->reload();
    settle();
    // Removed behind the screen's back, so its list still has the row when the user deletes it.
    store().deleteSnippet(gone);

    // Deleted elsewhere meanwhile: no confirmation, the refusal shows and the list reloads.
    screen->deleteSnippet(gone);
    settle();
    EXPECT_EQ(screen->message(), refusal("notFound"));
    // Nothing here calls reload(): the refused deletion itself brings the list up to date.
    EXPECT_EQ(snippetNames(), std::vector<std::string>{"Kept"});

    screen->deleteSnippet(kept);
    settle();
    // The successful deletion clears the message left by the refused one.
    EXPECT_FALSE(screen->message());
    EXPECT_TRUE(screen->snippets().empty());

    // Once the account is closed the store refuses every change.
    runFlow(session->signOut());
    queue->runUntilIdle();
    // The screen outlives the sign-out and still takes the action. The refusal arrives as a
    // message, like that of a failed deletion.
    screen->toggleTemplate(entry);
    settle();
    EXPECT_EQ(screen->message(), refusal("accountChanged"));
}

TEST_F(TextToolsModelTest, EditorsWorkOnFreshCopiesAndCancellingChangesNothing) {
    const std::string id = store().saveSnippet(std::nullopt, "Address", "my address", "1 Main St");
    screen->reload();
    settle();
    const Snippet stored = screen->snippets().front();

    screen->editSnippet(stored);
    ASSERT_TRUE(screen->snippetEditor());
    // The editor has two ids: its own, which names this opening of the sheet, and snippetID, which
    // names the stored snippet it will change.
    const std::string firstCopy = screen->snippetEditor()->id;
    EXPECT_EQ(screen->snippetEditor()->snippetID, id);
    screen->setSnippetText("2 Side St");
    screen->endSnippetEdit();
    settle();
    EXPECT_EQ(screen->snippets().front(), stored);
    EXPECT_EQ(store().snippets().front(), stored);

    // The same snippet opened again is a new sheet on the stored text.
    screen->editSnippet(stored);
    // Opening the same snippet again gives a new sheet id, so the two openings can be told apart,
    // and the text comes from the stored snippet, not from the abandoned edit.
    EXPECT_NE(screen->snippetEditor()->id, firstCopy);
    EXPECT_EQ(screen->snippetEditor()->text, "1 Main St");
    screen->endSnippetEdit();

    screen->addTemplate();
    screen->setTemplateName("Draft");
    screen->setTemplateText("Never saved");
    screen->endTemplateEdit();
    settle();
    EXPECT_TRUE(screen->templates().empty());
    EXPECT_TRUE(store().templates().empty());

    // A reload that finds the same lists says nothing.
    const int before = changes;
    screen->reload();
    settle();
    EXPECT_EQ(changes, before);
}

TEST_F(TextToolsModelTest, ASaveForASheetClosedMeanwhileLeavesTheNewSheetAlone) {
    screen->addSnippet();
    screen->setSnippetName("Closed");
    screen->setSnippetTrigger("closed sheet");
    screen->setSnippetText("text");
    screen->saveSnippet();
    // The user closes it and opens another before the store answers.
    screen->endSnippetEdit();
    screen->addSnippet();
    const std::string next = screen->snippetEditor()->id;
    settle();
    ASSERT_TRUE(screen->snippetEditor());
    // The late answer belongs to the first sheet, so it must neither close the second one nor put
    // an error in it. Closing a sheet does not call back its save: "Closed" is stored and listed.
    EXPECT_EQ(screen->snippetEditor()->id, next);
    EXPECT_FALSE(screen->snippetEditor()->error);
    EXPECT_EQ(snippetNames(), std::vector<std::string>{"Closed"});
}

}  // namespace
}  // namespace dovra::test
