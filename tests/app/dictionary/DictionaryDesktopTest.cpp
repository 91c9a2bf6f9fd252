// The dictionary screen on a private desktop: a term added, edited in its sheet and deleted
// after the confirmation; a fixture file imported through Qt's file dialog by typing its path
// and applied from the preview; the dictionary exported to a typed path, byte for byte what the
// store's terms export to. Controls are found by their accessible names over the accessibility
// bus and clicked and typed into through XTest.

#include "dictionary/DictionaryModel.hpp"
#include "dictionary/DictionarySettingsView.hpp"
#include "dictionary/DictionaryToolsModel.hpp"
#include "foundation/Localization.hpp"
#include "stores/DictionaryCSV.hpp"
#include "stores/DictionaryStore.hpp"
#include "ui/FilePanel.hpp"

#include <QFileDialog>
#include <QLineEdit>

#include "tests/app/dictionary/ScreenDesktopFixture.hpp"

namespace dovra::test {
namespace {

std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }
std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

class DictionaryDesktopTest : public ScreenDesktopFixture {
protected:
    void SetUp() override {
        ScreenDesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        view_ = new DictionarySettingsView(account, context());
        host(view_, 620, 560);
        ASSERT_TRUE(settleUntil([&] { return screen().loaded(); }));
    }

    DictionaryModel& screen() const { return *view_->model(); }
    DictionaryToolsModel& tools() const { return *view_->tools(); }

    std::vector<std::string> storedTerms() {
        std::vector<std::string> terms;
        for (const DictionaryTerm& term : account->dictionary().terms()) {
            terms.push_back(term.term);
        }
        return terms;
    }

    // The file dialog that is open now, once it shows.
    QFileDialog* fileDialog() {
        QFileDialog* dialog = nullptr;
        const bool shown = settleUntil([&] {
            dialog = static_cast<QFileDialog*>(visibleTopLevel("QFileDialog"));
            return dialog != nullptr;
        });
        EXPECT_TRUE(shown) << "no file dialog";
        return dialog;
    }

    // Clicks into the dialog's name field until it has the keyboard: the window manager may
    // still be placing the dialog when it first shows.
    void takeKeyboard(QFileDialog* dialog) {
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        settleUntil([&] { return dialog->isActiveWindow(); }, std::chrono::seconds(5));
        for (int attempt = 0; attempt < 5 && !field->hasFocus(); ++attempt) {
            reader_.pointer->click(field);
            settleFor(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(field->hasFocus());
    }

    // Types `path` into the dialog's name field, as a user types it, and presses Return until
    // the dialog takes it (the first Return may only close the name completer's list).
    void answer(QFileDialog* dialog, const std::filesystem::path& path, const std::string& name) {
        ASSERT_NE(dialog, nullptr);
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        takeKeyboard(dialog);
        selectAllAndType(path.string());
        ASSERT_EQ(field->text().toStdString(), path.string());
        shot(name);
        for (int press = 0; press < 3 && visibleTopLevel("QFileDialog"); ++press) {
            user_->tap(XK_Return);
            settleUntil([&] { return visibleTopLevel("QFileDialog") == nullptr; },
                        std::chrono::seconds(2));
        }
        ASSERT_EQ(visibleTopLevel("QFileDialog"), nullptr) << "the dialog did not take the path";
    }

    DictionarySettingsView* view_ = nullptr;
};

TEST_F(DictionaryDesktopTest, ATermAddedEditedAndDeleted) {
    typeInto(appText("settings.dictionary.term"), "Ostrel");
    typeInto(appText("settings.dictionary.aliases"), "ostrel voice");
    ASSERT_TRUE(settleUntil([&] { return screen().canAdd(); }));
    clickButton(appText("settings.dictionary.add"), [&] { return screen().terms().size() == 1; });
    EXPECT_EQ(storedTerms(), std::vector<std::string>{"Ostrel"});
    EXPECT_EQ(account->dictionary().terms().front().aliases, "ostrel voice");
    EXPECT_TRUE(screen().term().empty());
    EXPECT_TRUE(showing("Ostrel", ATSPI_ROLE_PUSH_BUTTON));
    shot("added");

    // The row opens the edit sheet on the term as it stands.
    clickButton("Ostrel", [&] { return screen().editing().has_value(); });
    const std::string sheet = veltan("dict.edit");
    ASSERT_TRUE(settleUntil([&] { return visibleTopLevel("dovra::DictionaryEditSheet"); }));
    typeInto(appText("settings.dictionary.term"), "Ostrel Voice", sheet);
    ASSERT_TRUE(settleUntil([&] { return screen().editing()->word == "Ostrel Voice"; }));
    shot("edit-sheet");
    clickButton(
        veltan("text.save"), [&] { return !screen().editing(); }, sheet);
    EXPECT_EQ(storedTerms(), std::vector<std::string>{"Ostrel Voice"});
    EXPECT_TRUE(showing("Ostrel Voice", ATSPI_ROLE_PUSH_BUTTON));
    shot("edited");

    // The row's trash button asks first; the destructive button deletes.
    clickButton(appText("action.delete"), [&] { return screen().deleting().has_value(); });
    const std::string confirmation = veltan("dict.delete.confirm");
    ASSERT_TRUE(settleUntil([&] { return visibleTopLevel("QMessageBox"); }));
    shot("delete-confirmation");
    clickButton(
        appText("action.delete"), [&] { return screen().terms().empty(); }, confirmation);
    EXPECT_TRUE(storedTerms().empty());
    EXPECT_FALSE(screen().error());
    shot("deleted");
}

TEST_F(DictionaryDesktopTest, AFixtureImportedFromThePreviewAndTheDictionaryExported) {
    ASSERT_FALSE(account->dictionary().upsert("Veltan", ""));
    screen().reload();
    ASSERT_TRUE(settleUntil([&] { return screen().terms().size() == 1; }));
    const std::filesystem::path fixture = scratch / "dictionary-import.csv";
    std::filesystem::copy_file(
        std::filesystem::path(DOVRA_SCREENS_TEST_DATA) / "dictionary-import.csv", fixture);

    clickButton(veltan("csv.import"), [&] { return visibleTopLevel("QFileDialog") != nullptr; });
    answer(fileDialog(), fixture, "import-dialog");
    ASSERT_TRUE(settleUntil([&] { return tools().preview().has_value(); }));
    ASSERT_TRUE(settleUntil([&] { return visibleTopLevel("dovra::ImportPreviewSheet"); }));
    const ImportPreview& preview = *tools().preview();
    using Action = DictionaryCSV::Action;
    EXPECT_EQ(preview.count(Action::add), 2u);
    EXPECT_EQ(preview.count(Action::same), 1u);
    EXPECT_EQ(preview.count(Action::skip), 1u);
    const std::string sheet = veltan("csv.preview");
    EXPECT_TRUE(showing(l10n::textFormat("csv.summary", l10n::kAppTable, {2LL, 0LL, 1LL, 1LL}),
                        ATSPI_ROLE_LABEL, sheet));
    shot("import-preview");

    clickButton(
        veltan("csv.apply"), [&] { return !tools().isBusy() && tools().message().has_value(); },
        sheet);
    EXPECT_EQ(*tools().message(), l10n::textFormat("csv.applied", l10n::kAppTable, {2LL}));
    ASSERT_TRUE(settleUntil([&] { return screen().terms().size() == 3; }));
    EXPECT_EQ(storedTerms(), (std::vector<std::string>{"Kubernetes", "Ostrel", "Veltan"}));
    EXPECT_TRUE(showing(*tools().message(), ATSPI_ROLE_LABEL));
    EXPECT_TRUE(showing("Kubernetes", ATSPI_ROLE_PUSH_BUTTON));
    shot("imported");

    // A cancelled import panel changes nothing: the last outcome stays.
    const std::string outcome = *tools().message();
    clickButton(veltan("csv.import"), [&] { return visibleTopLevel("QFileDialog") != nullptr; });
    QFileDialog* cancelled = fileDialog();
    ASSERT_NE(cancelled, nullptr);
    takeKeyboard(cancelled);
    user_->tap(XK_Escape);
    ASSERT_TRUE(settleUntil([&] { return visibleTopLevel("QFileDialog") == nullptr; }));
    settleFor(std::chrono::milliseconds(200));
    EXPECT_EQ(tools().message(), outcome);
    EXPECT_FALSE(tools().preview());

    const std::filesystem::path exported = scratch / "exported" / "words.csv";
    std::filesystem::create_directories(exported.parent_path());
    clickButton(veltan("csv.export"), [&] { return visibleTopLevel("QFileDialog") != nullptr; });
    QFileDialog* dialog = fileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text().toStdString(),
              DictionaryToolsModel::exportName);
    answer(dialog, exported, "export-dialog");
    ASSERT_TRUE(
        settleUntil([&] { return std::filesystem::exists(exported) && !tools().isBusy(); }));
    EXPECT_EQ(DictionaryCSV::readFile(exported),
              DictionaryCSV::export_(account->dictionary().terms()));
    shot("exported");
}

}  // namespace
}  // namespace dovra::test
