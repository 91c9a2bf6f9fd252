// The info buttons and cards on a real X server: popovers opened and closed by real clicks
// (XTest), their placement near the screen's edges, the reading card's body, a long body shown
// whole, and, over AT-SPI from another process, a card that offers its texts and no object for
// its drawing.

#include <gtest/gtest.h>

#include "desktop/ReduceMotion.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Localization.hpp"
#include "help/InfoButton.hpp"
#include "help/InfoCard.hpp"
#include "help/InfoVisual.hpp"
#include "tests/support/ChildProcess.hpp"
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
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// X11 last: its macros clash with Qt's headers.
#include "tests/support/desktop/DesktopDriving.hpp"

namespace dovra::test {
namespace {

// Drives the info buttons with real pointer clicks on a private X display and checks the popover,
// the card inside it and the clock timer behind its demonstration. The fixture starts the display,
// Qt and the pointer user; showHost then puts up a window with two buttons, and each test clicks,
// waits for the state to change and inspects the card. Accessibility is checked across two
// processes: one test restarts this same executable as a helper that shows a card, then reads the
// helper's object tree over AT-SPI. This constant is the limit in milliseconds for the fixture's
// waits.
constexpr int kWait = 10000;

std::string localizable(const std::string& key) { return l10n::text(key, l10n::kAppDefaultTable); }

// The fixture holds one screen, one application and one host window per test. The clock is a fake
// that these tests don't advance; they read its count of pending timers to see whether a
// demonstration is running.
class InfoButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QApplication keeps referring to these after SetUp returns, so they can't be ordinary
        // locals.
        static int argc = 1;
        static char name[] = "test_app_help";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        user_ = std::make_unique<PointerUser>(desktop_.displayName());
        // Fixes the motion setting for the test, so the timer counts don't depend on the desktop's
        // own preference.
        setReduceMotionOverride(false);
    }
    void TearDown() override {
        // Widgets must be gone before the QApplication is, so the host and its buttons go first.
        host_.reset();
        // The override is process-wide state; clearing it keeps it from reaching the next test in
        // this executable.
        setReduceMotionOverride(std::nullopt);
        app_.reset();
    }

    // A window with two info buttons apart from each other, at `origin` on the screen.
    void showHost(QPoint origin = {40, 40}) {
        // Assigning a new host destroys the previous one together with its buttons, so both button
        // pointers are set again right below. The edge test relies on this when it calls showHost
        // four times.
        host_ = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(host_.get());
        dictation_ = new InfoButton(InfoTopic::dictation, clock_, host_.get());
        reading_ = new InfoButton(InfoTopic::reading, clock_, host_.get());
        layout->addWidget(dictation_);
        layout->addSpacing(200);
        layout->addWidget(reading_);
        // The stretch takes the remaining width, which leaves an empty area at the right for the
        // click beside the buttons.
        layout->addStretch();
        host_->resize(420, 120);
        host_->move(origin);
        host_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
    }

    // Runs the Qt event loop while it polls, so clicks arriving from the X server are handled
    // meanwhile. It returns false once kWait has passed.
    static bool waitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, kWait);
    }
    // Gives null both when the button has no popover and when the popover holds no card, so
    // callers assert on the result before using it.
    static InfoCard* cardOf(const InfoButton* button) {
        return button->popover() ? button->popover()->findChild<InfoCard*>() : nullptr;
    }

    // The display comes before the variables that name it, and those are set before SetUp creates
    // the QApplication, which reads them. In reverse, user_ is destroyed before the display it
    // works on.
    PrivateDesktop desktop_{{.screen = "800x600x24"}};
    ScopedEnv display_{"DISPLAY", desktop_.displayName().c_str()};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<PointerUser> user_;
    std::unique_ptr<QWidget> host_;
    // Owned by host_ as its child widgets, so both pointers are valid only while the current host
    // lives.
    InfoButton* dictation_ = nullptr;
    InfoButton* reading_ = nullptr;
};

TEST_F(InfoButtonTest, AClickOpensTheCardInAPopoverAndAClickOutsideOrOnTheButtonClosesIt) {
    showHost();
    EXPECT_EQ(dictation_->accessibleName().toStdString(), localizable("info.dictation.title"));
    EXPECT_EQ(reading_->accessibleName().toStdString(), localizable("info.reading.title"));
    EXPECT_FALSE(dictation_->shown());

    // The click goes through the X server and comes back as an event, so the result has to be
    // waited for.
    user_->click(dictation_);
    ASSERT_TRUE(
        waitFor([&] { return dictation_->popover() && dictation_->popover()->isVisible(); }));
    EXPECT_TRUE(dictation_->shown());
    EXPECT_FALSE(reading_->shown()) << "the other button keeps its own state";
    QFrame* popover = dictation_->popover();
    EXPECT_EQ(popover->width(), InfoButton::kPopoverWidth);
    ASSERT_NE(popover->findChild<QScrollArea*>(), nullptr);
    InfoCard* card = cardOf(dictation_);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->topic(), InfoTopic::dictation);
    EXPECT_EQ(card->title()->text().toStdString(), localizable("info.dictation.title"));
    EXPECT_EQ(card->body()->text().toStdString(), localizable("info.dictation.body"));
    EXPECT_EQ(card->visual()->height(), 120);
    EXPECT_EQ(card->visual()->width(), card->width());
    // Inset 16 on both sides within the 300 (less the popover's own frame).
    EXPECT_LE(card->width(), InfoButton::kPopoverWidth - 2 * InfoButton::kInset);
    // With a width of 300 and an inset of 16 the card can be at most 268 wide; up to 4 less, down
    // to 264, is accepted for the frame.
    EXPECT_GE(card->width(), InfoButton::kPopoverWidth - 2 * InfoButton::kInset - 4);
    EXPECT_EQ(clock_->pendingTimers(), 1u) << "the card's demonstration runs on the given clock";
    const std::filesystem::path folder = std::filesystem::current_path() / "info-shots";
    std::filesystem::create_directories(folder);
    QTest::qWait(100);  // drawn at the server, for the picture
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString((folder / "popover-dictation.png").string()));

    // A click on the window beside the buttons closes it, and the card's timer goes with it.
    user_->click(host_->mapToGlobal(QPoint(host_->width() - 10, host_->height() - 10)));
    ASSERT_TRUE(waitFor([&] { return !dictation_->shown(); }));
    // The timer count is waited for separately, since the popover may report itself hidden before
    // the card is destroyed.
    EXPECT_TRUE(waitFor([&] { return clock_->pendingTimers() == 0; }));

    // A click on the open button closes it and does not open it again.
    user_->click(reading_);
    ASSERT_TRUE(waitFor([&] { return reading_->shown(); }));
    EXPECT_FALSE(dictation_->shown());
    user_->click(reading_);
    ASSERT_TRUE(waitFor([&] { return !reading_->shown(); }));
    // Something that must not happen can't be polled for, so events run for 300 ms. If the click
    // closed the popover and then also counted as a fresh click on the button, the popover would
    // be open again by the check below.
    QTest::qWait(300);
    EXPECT_FALSE(reading_->shown());

    // Escape closes it as well, and it opens again afterwards.
    user_->click(dictation_);
    ASSERT_TRUE(waitFor([&] { return dictation_->shown(); }));
    // The key is delivered straight to the popover by Qt, unlike the clicks, so keyboard focus at
    // the X server plays no part.
    QTest::keyClick(dictation_->popover(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !dictation_->shown(); }));
    user_->click(dictation_);
    EXPECT_TRUE(waitFor([&] { return dictation_->shown(); }));
}

TEST_F(InfoButtonTest, TheReadingCardShowsTheDesktopsReadingBody) {
    showHost();
    user_->click(reading_);
    ASSERT_TRUE(waitFor([&] { return reading_->shown(); }));
    InfoCard* card = cardOf(reading_);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->body()->text().toStdString(), localizable("info.reading_mac.body"));
    // A lookup without a text gives back the key itself, and then the comparison above would hold
    // with the key on both sides. This line rules that out.
    EXPECT_NE(card->body()->text().toStdString(), "info.reading_mac.body");
}

TEST_F(InfoButtonTest, NearTheScreensEdgesThePopoverStaysOnTheScreenAndOffItsButton) {
    // The host is 420 by 120 on an 800 by 600 screen, so x = 380 brings it exactly to the right
    // edge (380 + 420 = 800) and y = 470 leaves 10 pixels below it (470 + 120 = 590). The four
    // origins cover the corners.
    for (const QPoint origin : {QPoint(380, 470), QPoint(0, 0), QPoint(380, 0), QPoint(0, 470)}) {
        SCOPED_TRACE(std::to_string(origin.x()) + "," + std::to_string(origin.y()));
        showHost(origin);
        for (InfoButton* button : {dictation_, reading_}) {
            user_->click(button);
            ASSERT_TRUE(waitFor([&] { return button->shown(); }));
            const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
            const QRect popup = button->popover()->frameGeometry();
            EXPECT_TRUE(screen.contains(popup)) << "popup at " << popup.x() << "," << popup.y()
                                                << " " << popup.width() << "x" << popup.height();
            // Both rectangles are in global coordinates. Touching edges don't count as an
            // intersection, so a popover directly against its button passes.
            EXPECT_FALSE(popup.intersects(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())))
                << "the popup leaves its button visible";
            // Closed before the next round, so that the next button is clicked with no popover
            // open.
            QTest::keyClick(button->popover(), Qt::Key_Escape);
            ASSERT_TRUE(waitFor([&] { return !button->shown(); }));
        }
    }
}

TEST_F(InfoButtonTest, ALongBodyShowsWhole) {
    showHost();
    user_->click(dictation_);
    ASSERT_TRUE(waitFor([&] { return dictation_->shown(); }));
    // The whole card fits the popover: nothing to scroll, nothing cut.
    auto* scroll = dictation_->popover()->findChild<QScrollArea*>();
    InfoCard* card = cardOf(dictation_);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
        << "popover " << dictation_->popover()->height() << ", viewport "
        << scroll->viewport()->height() << ", content " << scroll->widget()->height() << " min "
        << scroll->widget()->minimumSizeHint().height() << " hfw "
        << scroll->widget()->heightForWidth(scroll->viewport()->width());
    // The label's height is compared with the height its text needs at the label's actual width; a
    // smaller value would mean cut lines.
    EXPECT_GE(card->body()->height(), card->body()->heightForWidth(card->body()->width()));
    QTest::keyClick(dictation_->popover(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !dictation_->shown(); }));

    // A body many times as long, in a card of the popover's width, scrolled as the popover and
    // the guide scroll it.
    QScrollArea window;
    // Lets the scroll area fit the card to the viewport's width, so the text wraps there and grows
    // downwards.
    window.setWidgetResizable(true);
    auto* long_ = new InfoCard(InfoTopic::keyboard, clock_);
    QString text;
    for (int i = 0; i < 12; ++i) text += long_->body()->text() + QLatin1Char(' ');
    long_->body()->setText(text);
    // The scroll area takes ownership of the card here. As a local it is destroyed at the end of
    // the test, before TearDown ends the application.
    window.setWidget(long_);
    window.resize(300, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    const int needed = long_->body()->heightForWidth(long_->body()->width());
    // Shows that the text really wraps to a great height; with a short body the next check would
    // prove little.
    EXPECT_GT(needed, 300);
    EXPECT_GE(long_->body()->height(), needed) << "never cut";
}

// The other process of the accessibility check: a card on its own, until it is stopped.
TEST(InfoCardHelper, ShowsACardForTheAccessibilityCheck) {
    // An ordinary run of the executable skips this test. Only a process started with the variable
    // set goes on to show the window.
    if (std::getenv("DOVRA_INFO_CARD_HELPER") == nullptr)
        GTEST_SKIP() << "run by InfoCardAccessibility";
    static int argc = 1;
    static char name[] = "test_app_help";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    setReduceMotionOverride(true);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new InfoCard(InfoTopic::dictation, nullptr, &window));
    window.setFixedWidth(300);
    window.show();
    // Ends the helper by itself after two minutes if nobody stops it. That is longer than the 60
    // seconds the other test keeps looking.
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    app.exec();
}

TEST(InfoCardAccessibility, TheCardOffersItsTextsAndNoObjectForItsDrawing) {
    PrivateDesktop desktop({.screen = "800x600x24", .session = true});
    // Switched on before the helper starts, so that accessibility is already enabled when its
    // application comes up.
    ASSERT_TRUE(switchAccessibilityOn());
    // The link leads to the running executable, so the helper is this same binary with a filter
    // that selects one test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto helper =
        desktop.start(self, {"--gtest_filter=InfoCardHelper.ShowsACardForTheAccessibilityCheck"},
                      {"DOVRA_INFO_CARD_HELPER=1", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                       "QT_QPA_PLATFORM=xcb", "GSETTINGS_BACKEND=memory"});
    atspi_init();
    const std::string title = localizable("info.dictation.title");
    const std::string body = localizable("info.dictation.body");
    std::vector<std::string> children;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Empty until the helper has registered on the accessibility bus; the loop then simply
        // tries again.
        Accessible application = applicationOf(helper->pid());
        if (application) {
            // The card: the object whose children hold the title.
            walk(application.get(), [&](AtspiAccessible* node) {
                // GLib expects the error pointer to be null going into a call, so it is cleared
                // after each one. The errors themselves are dropped: a node that couldn't be read
                // is looked at again in the next poll.
                GError* error = nullptr;
                const gint count = atspi_accessible_get_child_count(node, &error);
                g_clear_error(&error);
                std::vector<std::string> names;
                for (gint i = 0; i < count; ++i) {
                    Accessible child(atspi_accessible_get_child_at_index(node, i, &error));
                    g_clear_error(&error);
                    // A child that can't be fetched still takes a place in the list, so an
                    // additional object can't slip past the final comparison.
                    names.push_back(child ? nameOf(child.get()) : std::string("?"));
                }
                // The title's label bears the same name as the card, so the name alone isn't
                // enough. A node matches only if one of its children is named after the title too.
                if (nameOf(node) == title && !names.empty() &&
                    std::find(names.begin(), names.end(), title) != names.end()) {
                    children = names;
                    g_object_unref(node);
                    return true;
                }
                return false;
            });
        }
        if (!children.empty()) break;
        // Polling the other process's tree until it is there; the limit is generous.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(children.empty()) << "no card on the accessibility bus";
    // The whole list is compared, so a third object, a missing one or a changed order fails alike.
    EXPECT_EQ(children, (std::vector<std::string>{title, body}))
        << "the drawing is not among the card's objects";
}

}  // namespace
}  // namespace dovra::test
