// The file panel: Qt's own dialog (never the desktop's), window-modal, with the request's
// name, filter and suffix; its answer once, nothing after the asker went; and the seam that
// answers in its place.

#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/GuiTest.hpp"
#include "ui/FilePanel.hpp"

#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace dovra::testing {
namespace {

// Each test gets a shown window with the asker as a child of it, so the asker can be deleted while
// the window, and a dialog parented to it, live on.
class FilePanelTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        window = new QWidget;
        asker = new QWidget(window);
        window->show();
    }
    // Deleting the window also deletes the asker and any dialog still open under it. The answerer
    // is set through a static call and outlives the fixture, so it is cleared here or it would
    // answer the next test's requests.
    void TearDown() override {
        delete window;
        FilePanel::setAnswerer({});
        GuiTest::TearDown();
    }

    // The dialog a request put up, found as a child of the asking window.
    QFileDialog* shownDialog() const {
        // Null when no dialog is up. Only direct children count, because the dialog hangs off the
        // asker's window and not off the asker itself.
        return window->findChild<QFileDialog*>(QString(), Qt::FindDirectChildrenOnly);
    }

    FilePanel::Request exportRequest() const {
        return {"Export", "Dovra-2025-03-14T093005.m4a", "*.m4a", "m4a",
                QString::fromStdString(folder.path().string())};
    }

    QWidget* window = nullptr;
    QWidget* asker = nullptr;
    dovra::test::ScratchFolder folder;
};

TEST_F(FilePanelTest, SaveDialogIsQtsOwnWindowModalWithTheRequest) {
    // makeDialog hands the dialog back without a callback, so this test deletes each one itself.
    QFileDialog* dialog = FilePanel::makeDialog(FilePanel::Mode::save, asker, exportRequest());
    EXPECT_EQ(dialog->parentWidget(), window);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->defaultSuffix(), "m4a");
    EXPECT_EQ(dialog->nameFilters(), QStringList{"*.m4a"});
    EXPECT_EQ(dialog->windowTitle(), "Export");
    // The name field is looked up by the object name it has inside Qt's widget dialog, so this
    // also depends on the native dialog being off.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Dovra-2025-03-14T093005.m4a");
    delete dialog;

    QFileDialog* opening =
        FilePanel::makeDialog(FilePanel::Mode::open, asker, {"Import", {}, "*.csv", {}, {}});
    EXPECT_EQ(opening->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(opening->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(opening->testOption(QFileDialog::DontUseNativeDialog));
    delete opening;
}

TEST_F(FilePanelTest, AnswersTheChosenPathWithItsSuffixOrNothingOnCancel) {
    std::vector<std::optional<std::filesystem::path>> answers;
    auto record = [&answers](std::optional<std::filesystem::path> chosen) {
        answers.push_back(chosen);
    };

    FilePanel::save(asker, exportRequest(), record);
    QFileDialog* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    dialog->selectFile("typed-name");
    // QFileDialog declares accept() protected; through QDialog it is public, and the virtual call
    // still runs the file dialog's version. The typed name has no extension, so "typed-name" comes
    // back as "typed-name.m4a" in the request's folder.
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(*answers[0], folder.path() / "typed-name.m4a");

    // Runs any pending deleteLater() now; a finished dialog still waiting for deletion would be a
    // child of the window, and shownDialog() could return it instead of the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FilePanel::save(asker, exportRequest(), record);
    QFileDialog* second = shownDialog();
    ASSERT_NE(second, nullptr);
    second->reject();
    // The count goes from one to two: a cancel also calls back, with an empty optional.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1].has_value());
}

TEST_F(FilePanelTest, NoAnswerOnceTheAskerIsGone) {
    int answered = 0;
    FilePanel::save(asker, exportRequest(), [&answered](auto) { ++answered; });
    QPointer<QFileDialog> dialog = shownDialog();
    ASSERT_FALSE(dialog.isNull());
    // The asker goes first and the dialog is accepted afterwards, so the callback is still pending
    // when its asker disappears. Qt takes the asker off the window's child list, so TearDown does
    // not delete it twice.
    delete asker;
    dialog->selectFile("late");
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_EQ(answered, 0);
}

TEST_F(FilePanelTest, TheSeamAnswersInPlaceOfTheDialogUntilSetBack) {
    struct Asked {
        FilePanel::Mode mode;
        QWidget* parent;
        QString name;
    };
    std::vector<Asked> asked;
    // This answerer calls done before it returns, so `chosen` is already set when save() comes
    // back. It holds `asked` by reference and must be replaced before that vector goes out of
    // scope.
    FilePanel::setAnswerer([&asked](FilePanel::Mode mode, QWidget* parent,
                                    const FilePanel::Request& request, FilePanel::Done done) {
        asked.push_back({mode, parent, request.suggestedName});
        done(std::filesystem::path("/chosen/by/test.m4a"));
    });
    std::optional<std::filesystem::path> chosen;
    FilePanel::save(asker, exportRequest(), [&chosen](auto path) { chosen = path; });
    FilePanel::open(asker, {"Import", {}, "*.csv", {}, {}}, [](auto) {});
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].mode, FilePanel::Mode::save);
    EXPECT_EQ(asked[0].parent, asker);
    EXPECT_EQ(asked[0].name, "Dovra-2025-03-14T093005.m4a");
    EXPECT_EQ(asked[1].mode, FilePanel::Mode::open);
    EXPECT_EQ(chosen, std::filesystem::path("/chosen/by/test.m4a"));
    EXPECT_EQ(shownDialog(), nullptr);

    // Setting an empty answerer returns the one it replaces and brings the real dialog back: the
    // next save() shows one, and `asked` stays at two entries.
    FilePanel::Answerer previous = FilePanel::setAnswerer({});
    EXPECT_TRUE(previous);
    FilePanel::save(asker, exportRequest(), [](auto) {});
    EXPECT_NE(shownDialog(), nullptr);
    EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace dovra::testing
