// The info buttons' popups on a real X server, opened and closed by real clicks, and the how-to
// section's topics with their texts.

#include <gtest/gtest.h>

#include "foundation/Localization.hpp"
#include "help/HowToSectionView.hpp"
#include "help/VeltanInfoButton.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PointerUser.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

// Clicks the info buttons as a user would and follows each popup from opening to closing, then
// reads the how-to section's labels against the localization table. `showHost` builds the window
// with the two buttons, `user_` sends the clicks to the private display, and `waitFor` runs Qt's
// events until the button reports the expected state, because a click arrives through the X server
// some time after it was sent. The buttons belong to `host_`, so their pointers hold only while
// that window does. The limit here is in milliseconds and is reached only when a condition stays
// false.
constexpr int kWait = 10000;

class VeltanInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static because QApplication keeps a reference to argc and uses argv throughout its life,
        // which extends beyond SetUp.
        static int argc = 1;
        static char name[] = "test_app_help";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        user_ = std::make_unique<PointerUser>(desktop_.displayName());
    }
    void TearDown() override {
        // The window and its buttons go before the application, which has to outlive its widgets.
        host_.reset();
        app_.reset();
    }

    // A window with two info buttons apart from each other, at `origin` on the screen.
    void showHost(QPoint origin = {40, 40}) {
        host_ = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(host_.get());
        history_ = new VeltanInfoButton("history", host_.get());
        recovery_ = new VeltanInfoButton("recovery", host_.get());
        layout->addWidget(history_);
        // The gap keeps the buttons well apart, so a click on one cannot land on the other, and
        // the stretch after them leaves bare window for the click outside.
        layout->addSpacing(200);
        layout->addWidget(recovery_);
        layout->addStretch();
        host_->resize(420, 120);
        host_->move(origin);
        host_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
    }

    static bool waitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, kWait);
    }

    // Declared first and so destroyed last, after the application and the pointer that use this
    // display.
    PrivateDesktop desktop_{{.screen = "800x600x24"}};
    ScopedEnv display_{"DISPLAY", desktop_.displayName().c_str()};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<PointerUser> user_;
    std::unique_ptr<QWidget> host_;
    VeltanInfoButton* history_ = nullptr;
    VeltanInfoButton* recovery_ = nullptr;
};

TEST_F(VeltanInfoTest, EachButtonOpensItsOwnPopupAndAClickOutsideClosesIt) {
    showHost();
    EXPECT_FALSE(history_->shown());
    EXPECT_FALSE(recovery_->shown());
    EXPECT_EQ(history_->accessibleName().toStdString(),
              l10n::text("info2.history.title", l10n::kAppTable));

    user_->click(history_);
    // Waits for visibility as well as for the pointer, so that the size and the labels are read
    // from a popup already on the screen.
    ASSERT_TRUE(waitFor([&] { return history_->popover() && history_->popover()->isVisible(); }));
    EXPECT_TRUE(history_->shown());
    EXPECT_FALSE(recovery_->shown()) << "the other button keeps its own state";
    QFrame* popover = history_->popover();
    EXPECT_EQ(popover->width(), VeltanInfoButton::kPopoverWidth);
    EXPECT_EQ(popover->findChild<QLabel*>("info.title")->text().toStdString(),
              l10n::text("info2.history.title", l10n::kAppTable));
    EXPECT_EQ(popover->findChild<QLabel*>("info.body")->text().toStdString(),
              l10n::text("info2.history.body", l10n::kAppTable));
    ASSERT_NE(popover->findChild<QScrollArea*>(), nullptr);

    // A click on the window beside the buttons.
    user_->click(host_->mapToGlobal(QPoint(host_->width() - 10, host_->height() - 10)));
    ASSERT_TRUE(waitFor([&] { return !history_->shown(); }));
    // A closed popup is no longer handed out, so `popover` must not be used again after the button
    // has closed.
    EXPECT_EQ(history_->popover(), nullptr);

    // Opened from a closed state, to see that the first button's popup does not come back along
    // with the second's.
    user_->click(recovery_);
    ASSERT_TRUE(waitFor([&] { return recovery_->shown(); }));
    EXPECT_FALSE(history_->shown());
    EXPECT_EQ(recovery_->popover()->findChild<QLabel*>("info.title")->text().toStdString(),
              l10n::text("info2.recovery.title", l10n::kAppTable));

    // A click on the desktop outside every window of the program closes it too.
    user_->click(QPoint(790, 590));
    // The window covers 40 to 460 across and 40 to 160 down, so the point (790, 590) is outside it
    // but still on the 800x600 screen.
    ASSERT_TRUE(waitFor([&] { return !recovery_->shown(); }));
}

TEST_F(VeltanInfoTest, AClickOnTheOpenButtonClosesItsPopupWithoutOpeningItAgain) {
    showHost();
    user_->click(history_);
    ASSERT_TRUE(waitFor([&] { return history_->shown(); }));
    user_->click(history_);
    ASSERT_TRUE(waitFor([&] { return !history_->shown(); }));
    // The press was not handed on to the button as well.
    QTest::qWait(300);
    // The wait above gives a wrong reopening time to show itself. Closing and opening again would
    // pass through a moment with `shown()` false, which is enough to satisfy the earlier wait.
    EXPECT_FALSE(history_->shown());

    // Escape closes it as well, and it opens again afterwards.
    user_->click(history_);
    ASSERT_TRUE(waitFor([&] { return history_->shown(); }));
    // Sent straight to the popup through Qt, so it does not depend on which window holds the X
    // keyboard focus.
    QTest::keyClick(history_->popover(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !history_->shown(); }));
    user_->click(history_);
    EXPECT_TRUE(waitFor([&] { return history_->shown(); }));
}

TEST_F(VeltanInfoTest, APopupNearTheScreensEdgeStaysOnTheScreen) {
    // The second button sits near the right and bottom edges of the 800x600 screen.
    showHost({380, 440});
    // At (380, 440) with a size of 420x120 the window reaches x = 800 and y = 560. That leaves 40
    // pixels of screen below it, so the popup has to find its place with little room underneath.
    user_->click(recovery_);
    ASSERT_TRUE(waitFor([&] { return recovery_->shown(); }));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect popup = recovery_->popover()->frameGeometry();
    EXPECT_TRUE(screen.contains(popup)) << "popup at " << popup.x() << "," << popup.y() << " "
                                        << popup.width() << "x" << popup.height();
    // `popup` is in screen coordinates, so the button's rectangle is mapped to the screen before
    // the two are compared.
    EXPECT_FALSE(popup.intersects(QRect(recovery_->mapToGlobal(QPoint(0, 0)), recovery_->size())))
        << "the popup leaves its button visible";
}

TEST_F(VeltanInfoTest, TheHowToSectionListsEveryTopicInOrderWithItsTexts) {
    HowToSectionView section;
    EXPECT_EQ(section.findChild<QLabel*>("howto.more")->text().toStdString(),
              l10n::text("howto.more", l10n::kAppTable));
    // Collects the topics in the order of the section's children, which is the order they were
    // added in.
    std::vector<std::string> shown;
    for (QObject* child : section.children()) {
        const std::string name = child->objectName().toStdString();
        // Layouts and other non-widgets are passed over, and so is the "howto.more" label, which
        // shares the prefix without being a topic.
        if (!child->isWidgetType() || name.rfind("howto.", 0) != 0 || name == "howto.more") {
            continue;
        }
        // Drops the six characters of "howto.", so "howto.entry" gives "entry", the middle part of
        // its text keys.
        const std::string topic = name.substr(6);
        shown.push_back(topic);
        SCOPED_TRACE(topic);
        for (const char* part : {"title", "body"}) {
            const std::string key = "info2." + topic + "." + part;
            const std::string text = l10n::text(key, l10n::kAppTable);
            // Without this check a missing text could go unseen, since a label showing the bare
            // key would match a lookup that returned the same key.
            EXPECT_NE(text, key) << "the table has a text for " << key;
            EXPECT_EQ(child->findChild<QLabel*>(QString("howto.") + part)->text().toStdString(),
                      text);
        }
    }
    // Asserted before `front` and `back`, which need a vector that is not empty. The fixed number
    // also catches a topic dropped from the view's list, which the comparison with that list would
    // miss.
    ASSERT_EQ(shown.size(), 21u);
    EXPECT_EQ(shown.front(), "entry");
    EXPECT_EQ(shown.back(), "stats");
    EXPECT_EQ(shown, std::vector<std::string>(HowToSectionView::topics.begin(),
                                              HowToSectionView::topics.end()));
}

}  // namespace
}  // namespace dovra::test
