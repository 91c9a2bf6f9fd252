// The snippets and templates screen on a private desktop: a snippet added through its editor,
// refused first for a weak trigger with the sheet kept open, then saved; a template selected by
// its check button; a row deleted with the Delete key. Controls are found by their accessible
// names over the accessibility bus and clicked and typed into through XTest.

#include "dictionary/TextToolsModel.hpp"
#include "dictionary/TextToolsView.hpp"
#include "foundation/Localization.hpp"
#include "stores/CustomTextStore.hpp"

#include <QPushButton>

#include "tests/app/dictionary/ScreenDesktopFixture.hpp"

namespace dovra::test {
namespace {

std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }

class TextToolsDesktopTest : public ScreenDesktopFixture {
protected:
    void SetUp() override {
        ScreenDesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        view_ = new TextToolsView(account, context());
        host(view_, 560, 620);
        ASSERT_TRUE(settleUntil([&] { return model().loaded(); }));
    }

    TextToolsModel& model() const { return *view_->model(); }

    TextToolsView* view_ = nullptr;
};

TEST_F(TextToolsDesktopTest, ASnippetAddedThroughItsEditor) {
    shot("empty");
    clickButton(veltan("text.add_snippet"),
                [&] { return model().snippetEditor() && visibleTopLevel("dovra::SnippetEditor"); });
    const std::string sheet = veltan("text.add_snippet");
    EXPECT_TRUE(showing(veltan("text.name"), ATSPI_ROLE_TEXT, sheet));

    typeInto(veltan("text.name"), "Sign off", sheet);
    typeInto(veltan("text.trigger"), "ok", sheet);
    // The body is a multi-line field: its role is a text too.
    typeInto(veltan("text.snippet_body"), "Best regards", sheet);
    ASSERT_TRUE(settleUntil([&] { return model().snippetEditor()->text == "Best regards"; }));
    EXPECT_EQ(model().snippetEditor()->name, "Sign off");
    EXPECT_EQ(model().snippetEditor()->trigger, "ok");
    EXPECT_TRUE(
        showing(TextToolsModel::counterText("Best regards", 4000), ATSPI_ROLE_LABEL, sheet));
    shot("editor-typed");

    // A trigger too easy to say is refused in the sheet, which keeps what was typed.
    clickButton(
        veltan("text.save"), [&] { return model().snippetEditor()->error.has_value(); }, sheet);
    EXPECT_TRUE(showing(veltan("err.custom.triggerWeak"), ATSPI_ROLE_LABEL, sheet));
    EXPECT_TRUE(model().snippets().empty());
    shot("editor-refused");

    typeInto(veltan("text.trigger"), "my sign off", sheet);
    clickButton(
        veltan("text.save"), [&] { return !model().snippetEditor() && !model().isBusy(); }, sheet);
    ASSERT_TRUE(settleUntil([&] { return visibleTopLevel("dovra::SnippetEditor") == nullptr; }));
    const std::vector<Snippet> stored = account->customText().snippets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().name, "Sign off");
    EXPECT_EQ(stored.front().trigger, "my sign off");
    EXPECT_EQ(stored.front().text, "Best regards");
    // The row, named by the snippet, over the accessibility bus.
    EXPECT_TRUE(showing("Sign off", ATSPI_ROLE_PUSH_BUTTON));
    shot("saved");
}

TEST_F(TextToolsDesktopTest, ATemplateSelectedAndARowDeletedWithTheDeleteKey) {
    account->customText().saveTemplate(std::nullopt, "Mail", "Dear …");
    account->customText().saveSnippet(std::nullopt, "Address", "my address", "1 Main St");
    model().reload();
    ASSERT_TRUE(settleUntil([&] { return model().templates().size() == 1; }));

    clickButton(veltan("text.use_template"), [&] { return model().selected().has_value(); });
    EXPECT_TRUE(showing(veltan("text.template_in_use"), ATSPI_ROLE_PUSH_BUTTON));
    EXPECT_EQ(account->customText().selectedTemplateID(), model().templates().front().id);
    shot("template-selected");

    // Focus on the snippet's row, then the Delete key: no question asked.
    QPushButton* row = view_->findChild<QPushButton*>(QStringLiteral("text.snippet"));
    ASSERT_NE(row, nullptr);
    row->activateWindow();
    row->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(settleUntil([&] { return row->hasFocus(); }));
    user_->tap(XK_Delete);
    ASSERT_TRUE(settleUntil([&] { return model().snippets().empty() && !model().isBusy(); }));
    EXPECT_TRUE(account->customText().snippets().empty());
    EXPECT_FALSE(model().message());
    shot("snippet-deleted");
}

}  // namespace
}  // namespace dovra::test
