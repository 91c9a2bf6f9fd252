// The writing profile as a user sees it on a private desktop, hosted as the voice settings will
// host it: the default style through the host's functions, a recent application given a style
// and its override removed again, clicked through the X server. Screenshots go to
// "main-window-shots".

#include "tests/app/shell/MainWindowFixture.hpp"

#include "foundation/Localization.hpp"
#include "settings/WritingProfileModel.hpp"
#include "settings/WritingProfileView.hpp"
#include "stores/AppStyleStore.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>
#include <QToolButton>

namespace dovra::test {
namespace {

class WritingProfileViewDesktopTest : public MainWindowFixture {
protected:
    void TearDown() override {
        delete view;
        settle();
        MainWindowFixture::TearDown();
    }

    void open() {
        view = new WritingProfileView(
            account, [this] { return preferenceStyle; },
            [this](const std::string& style) { preferenceStyle = style; },
            ScreenContext{queue, clock, pool, {}});
        view->resize(560, 460);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        ASSERT_TRUE(settleUntil([&] { return view->model()->loaded(); }));
    }

    // The row of `app`: an override's or a recent application's.
    QWidget* rowOf(const std::string& app, const char* kind) const {
        for (QWidget* row : view->findChildren<QWidget*>(QString::fromLatin1(kind))) {
            for (QLabel* label : row->findChildren<QLabel*>()) {
                if (label->text().toStdString() == app && row->isVisible()) return row;
            }
        }
        return nullptr;
    }

    // Opens the picker with a click and clicks the style at `index` in its list.
    void pick(QComboBox* picker, int index) {
        clickButton(picker, [&] { return picker->view()->isVisible(); });
        QAbstractItemView* list = picker->view();
        // Qt holds the list shown before the X server has mapped it: a click sent sooner falls
        // on whatever lies beneath (seen under load).
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
        const QRect item = list->visualRect(list->model()->index(index, 0));
        pointer_->click(list->viewport()->mapToGlobal(item.center()));
        ASSERT_TRUE(
            settleUntil([&] { return !list->isVisible() && view->model()->pending() == 0; }));
    }

    std::string preferenceStyle = "formal";
    WritingProfileView* view = nullptr;
};

TEST_F(WritingProfileViewDesktopTest, ARecentApplicationGainsAStyleAndLosesItAgain) {
    account->appStyles().setStyle("net.example.editor", "casual");
    account->appStyles().noteApp("org.example.mail");
    open();

    // A default outside the five selects nothing.
    auto* defaultPicker = view->findChild<QComboBox*>("profile.default");
    ASSERT_NE(defaultPicker, nullptr);
    EXPECT_EQ(defaultPicker->currentIndex(), -1);
    QWidget* editor = rowOf("net.example.editor", "profile.override");
    ASSERT_NE(editor, nullptr);
    auto* editorPicker = editor->findChild<QComboBox*>("profile.style");
    EXPECT_EQ(editorPicker->width(), 140);
    EXPECT_EQ(editorPicker->currentData().toString(), QStringLiteral("casual"));
    shot("profile");

    // Adding with that default is refused, in the message line.
    QWidget* mail = rowOf("org.example.mail", "profile.recent");
    ASSERT_NE(mail, nullptr);
    auto* message = view->findChild<QLabel*>("profile.message");
    clickButton(mail->findChild<QPushButton*>("profile.add_app"),
                [&] { return message->isVisible(); });
    EXPECT_EQ(message->text().toStdString(), l10n::text("err.appstyle.invalidStyle", "Veltan"));
    shot("refused");

    // With a style of the five, the application moves up among the overrides.
    view->model()->setDefaultStyle("business");
    settle();
    EXPECT_EQ(defaultPicker->currentIndex(), 1);
    mail = rowOf("org.example.mail", "profile.recent");
    ASSERT_NE(mail, nullptr);
    clickButton(mail->findChild<QPushButton*>("profile.add_app"),
                [&] { return rowOf("org.example.mail", "profile.override") != nullptr; });
    EXPECT_FALSE(message->isVisible());
    EXPECT_EQ(rowOf("org.example.mail", "profile.recent"), nullptr);
    EXPECT_EQ(account->appStyles().style("org.example.mail", "standard"), "business");
    shot("added");

    // The trash removes it without a word; it is a recent application again.
    QWidget* added = rowOf("org.example.mail", "profile.override");
    clickButton(added->findChild<QToolButton*>("action.delete"),
                [&] { return rowOf("org.example.mail", "profile.recent") != nullptr; });
    EXPECT_FALSE(message->isVisible());
    EXPECT_EQ(account->appStyles().style("org.example.mail", "standard"), "standard");
    EXPECT_FALSE(view->findChild<QLabel*>("profile.no_apps")->isVisible());
    shot("removed");
}

TEST_F(WritingProfileViewDesktopTest, APickIsStoredAtOnceAndARefusedOneGoesBack) {
    account->appStyles().setStyle("net.example.editor", "casual");
    open();
    auto* picker = rowOf("net.example.editor", "profile.override")->findChild<QComboBox*>();
    ASSERT_NE(picker, nullptr);

    pick(picker, 4);
    EXPECT_EQ(account->appStyles().style("net.example.editor", "standard"), "minutes");
    EXPECT_EQ(picker->currentData().toString(), QStringLiteral("minutes"));

    // Signed out elsewhere: the store refuses, and the picker shows the stored style again.
    runFlow(session->signOut());
    pick(picker, 1);
    auto* message = view->findChild<QLabel*>("profile.message");
    ASSERT_TRUE(settleUntil([&] { return message->isVisible(); }));
    EXPECT_EQ(message->text().toStdString(), l10n::text("err.appstyle.accountChanged", "Veltan"));
    EXPECT_EQ(picker->currentData().toString(), QStringLiteral("minutes"));
    shot("refused-pick");
}

}  // namespace
}  // namespace dovra::test
