// The account's deletion as a user goes through it in the settings window: the button and the
// confirmation's destructive action found over the accessibility bus by the names a screen
// reader reads and clicked through the X server, until the window shows its signed-out text and
// the stand-in no longer knows the account. Screenshots go to "main-window-shots".

#include "tests/app/shell/MainWindowFixture.hpp"

#include "account/AccountDeletionButton.hpp"
#include "account/AccountDeletionModel.hpp"
#include "foundation/Localization.hpp"

#include <QMessageBox>
#include <QPushButton>

// After Qt: the X11 headers define names Qt's headers use.
#include "tests/support/desktop/DesktopDriving.hpp"

#include <unistd.h>
#include <future>

namespace dovra::test {
namespace {

std::string defaultKey(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

class AccountDeletionDesktopTest : public MainWindowFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(switchAccessibilityOn());
        MainWindowFixture::SetUp();
        if (IsSkipped()) return;
        windows_->open("settings");
        settings()->resize(520, 520);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(settings()));
        settle();
    }

    QWidget* settings() const { return windows_->window("settings"); }

    // Finds the showing control named `name` over the accessibility bus and clicks it through
    // the X server; the calls run on another thread while this one keeps answering them.
    void clickByName(const std::string& name, const std::function<bool()>& done) {
        const std::string display = desktop_.displayName();
        auto clicked = std::async(std::launch::async, [name, display] {
            Accessible control = showingControl(getpid(), name);
            if (!control) return false;
            User user(display);
            return user.click(control.get());
        });
        ASSERT_TRUE(settleUntil([&] {
            return clicked.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        })) << "no answer over the accessibility bus";
        ASSERT_TRUE(clicked.get()) << "nothing showing is named " << name;
        ASSERT_TRUE(settleUntil(done)) << "the click on " << name << " did nothing";
    }

    // Lets the X server and the window manager catch up for a moment.
    void pause() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) {
            queue->runUntilIdle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        settle();
    }

    ScopedEnv noGlib_{"QT_NO_GLIB", "1"};
    ScopedEnv accessibility_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
};

TEST_F(AccountDeletionDesktopTest, TheSettingsWindowEndsOnItsSignedOutText) {
    auto* button = settings()->findChild<AccountDeletionButton*>();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    const std::string uid = account->user().uid;
    shot("settings");

    const auto confirmation = [&] {
        auto* box = settings()->findChild<QMessageBox*>("account.delete.title");
        return box && box->isVisible();
    };
    clickByName(defaultKey("account.delete"), confirmation);
    auto* box = settings()->findChild<QMessageBox*>("account.delete.title");
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    pause();
    shot("confirmation");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    auto* confirm = box->findChild<QPushButton*>("account.delete.confirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(box->buttonRole(confirm), QMessageBox::DestructiveRole);

    const QString signedOut = QString::fromStdString(defaultKey("history.signed_out"));
    const auto windowSignedOut = [&] {
        for (QLabel* label : settings()->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == signedOut) return true;
        }
        return false;
    };
    clickByName(defaultKey("account.delete.confirm"),
                [&] { return session->account().value() == nullptr && windowSignedOut(); });
    ASSERT_TRUE(settleUntil([&] { return !button->model()->deleting(); }));
    EXPECT_FALSE(button->isVisible()) << "nothing left to delete";
    EXPECT_FALSE(button->model()->failure());
    EXPECT_FALSE(standin().stateDocument("identityAccounts").value().contains(uid));
    shot("signed-out");
}

TEST_F(AccountDeletionDesktopTest, TheServiceAsksForAFreshSignInAndTheAlertSignsOut) {
    standin().script({{"path", "/v1/account/delete"},
                      {"status", 403},
                      {"json", {{"error", "reauthentication_required"}}}});
    auto* button = settings()->findChild<AccountDeletionButton*>();
    ASSERT_NE(button, nullptr);
    const auto shown = [&](const char* name) {
        auto* box = settings()->findChild<QMessageBox*>(name);
        return box && box->isVisible();
    };
    clickByName(defaultKey("account.delete"), [&] { return shown("account.delete.title"); });
    clickByName(defaultKey("account.delete.confirm"),
                [&] { return shown("account.delete.failed"); });
    auto* alert = settings()->findChild<QMessageBox*>("account.delete.failed");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    EXPECT_EQ(alert->informativeText().toStdString(), defaultKey("account.delete.reauth"));
    pause();
    shot("reauthenticate");

    clickByName(defaultKey("menu.signout"), [&] { return session->account().value() == nullptr; });
    EXPECT_FALSE(button->model()->failure());
    EXPECT_TRUE(standin().stateDocument("identityAccounts").value().contains(account->user().uid))
        << "signed out, not deleted";
    pause();
    shot("signed-out");
}

TEST_F(AccountDeletionDesktopTest, ARecordingDisablesTheButtonUntilItEnds) {
    auto* button = settings()->findChild<AccountDeletionButton*>();
    ASSERT_NE(button, nullptr);
    auto* press = button->findChild<QPushButton*>("account.delete");
    auto* wait = button->findChild<QLabel*>("account.delete.wait");
    ASSERT_TRUE(press->isEnabled());
    EXPECT_FALSE(wait->isVisible());

    beginRecording();
    ASSERT_TRUE(settleUntil([&] { return !press->isEnabled() && wait->isVisible(); }));
    shot("recording");
    // A click on the disabled button opens nothing.
    pointer_->click(press);
    pause();
    EXPECT_FALSE(button->model()->confirming());

    model->cancelDictation();
    ASSERT_TRUE(settleUntil([&] { return press->isEnabled() && !wait->isVisible(); }));
    EXPECT_NE(session->account().value(), nullptr);
}

}  // namespace
}  // namespace dovra::test
