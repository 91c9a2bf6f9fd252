// The how-to window opened through the program's windows over the real app model: the guide's
// order (navigation note, twelve cards, shortcut help, further topics) and its column, 560 wide
// and centred in a wide window, window-wide in a narrow one. The window is kept as a picture.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"
#include "help/HowToContent.hpp"
#include "help/HowToSectionView.hpp"
#include "help/HowToView.hpp"
#include "help/InfoCard.hpp"
#include "shell/ShellWindows.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"
#include "ui/ScreenContext.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

// Opens the how-to window over the app model on a private X display and checks its contents and
// its layout at two widths. Constructing the fixture brings up the display and the environment,
// then SetUp prepares the base fixture and starts Qt last, so Qt reads the settings already in
// place. The test opens the window by its id through ShellWindows, finds the single view inside
// it, and compares the object names in the column's layout with the expected order. It then
// resizes that same window, first wide and then narrow.
class HowToWindowTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip in the base SetUp returns from that method alone; without this line Qt would
        // still start. app_ then stays null, which TearDown's reset accepts.
        if (IsSkipped()) return;
        // QApplication refers to argc and argv for as long as it lives, so both are static.
        static int argc = 1;
        static char name[] = "test_app_help";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        // The base fixture is torn down while the application still exists.
        AppModelFixture::TearDown();
        app_.reset();
    }

    // Declared first because display_ takes its name from it; members are built in this order.
    PrivateDesktop screen_{{.screen = "1024x768x24"}};
    ScopedEnv display_{"DISPLAY", screen_.displayName().c_str()};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
    std::unique_ptr<QApplication> app_;
};

TEST_F(HowToWindowTest, TheGuideListsTwelveCardsThenTheShortcutsThenTheTopicsInAColumn) {
    SectionScreens screens;
    screens.howTo = howToScreen();
    ShellWindows windows(model, ScreenContext{queue, clock, pool, {}}, std::move(screens));
    windows.open("howto");
    QWidget* window = windows.window("howto");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->windowTitle().toStdString(),
              l10n::text("help.howto", l10n::kAppDefaultTable));
    EXPECT_EQ(window->minimumSize(), QSize(420, 480));
    auto views = window->findChildren<HowToView*>();
    ASSERT_EQ(views.size(), 1);
    HowToView* view = views.front();

    // The column's items, in order.
    std::vector<std::string> items;
    QLayout* layout = view->column()->layout();
    for (int i = 0; i < layout->count(); ++i) {
        // Spacers and nested layouts give a null widget here and are passed over.
        if (QWidget* w = layout->itemAt(i)->widget())
            items.push_back(w->objectName().toStdString());
    }
    std::vector<std::string> expected = {"guide.navigation"};
    // The card order comes from the view's own list; the count of twelve is checked separately
    // below.
    for (InfoTopic topic : HowToView::topics) {
        expected.push_back("howto.card." + std::string(rawValue(topic)));
    }
    expected.push_back("mac.shortcuts.helpView");
    expected.push_back("howto.section");
    EXPECT_EQ(items, expected);
    EXPECT_EQ(view->findChildren<InfoCard*>().size(), 12);
    EXPECT_EQ(view->column()->findChild<QLabel*>("guide.navigation")->text().toStdString(),
              l10n::text("guide.navigation", l10n::kAppTable));
    auto* section = view->findChild<QWidget*>("howto.section");
    ASSERT_NE(section, nullptr);
    int topics = 0;
    for (QObject* child : section->children()) {
        const std::string name = child->objectName().toStdString();
        // Direct child widgets whose name begins with "howto." count as topics, except
        // "howto.more"; layouts are not widgets.
        if (child->isWidgetType() && name.rfind("howto.", 0) == 0 && name != "howto.more") ++topics;
    }
    EXPECT_EQ(topics, 21);

    // Wide: the column, inset included, 560 wide and centred.
    window->resize(900, 640);
    // A resize takes effect through the X server, so the test waits for the viewport to follow.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->viewport()->width() > 800; }, 10000));
    QCoreApplication::processEvents();
    const QWidget* viewport = view->viewport();
    QRect column(view->column()->mapTo(viewport, QPoint(0, 0)), view->column()->size());
    EXPECT_EQ(column.width(), HowToView::kMaxWidth);
    // QRect::right() is left + width - 1, hence the extra 1. In a viewport 885 wide, a 560 column
    // at 162 leaves 163 on the right, and that odd pixel is allowed.
    EXPECT_LE(std::abs(column.left() - (viewport->width() - column.right() - 1)), 1)
        << "centred: " << column.left() << " of " << viewport->width();
    EXPECT_TRUE(view->verticalScrollBar()->isVisible()) << "the guide scrolls";
    QTest::qWait(100);
    const std::filesystem::path folder = std::filesystem::current_path() / "info-shots";
    std::filesystem::create_directories(folder);
    window->grab().save(QString::fromStdString((folder / "howto-900.png").string()));

    // Narrow: as wide as the window lets it be.
    window->resize(420, 640);
    // 420 is also the minimum width checked above, so this is the narrowest case.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->viewport()->width() < 440; }, 10000));
    QCoreApplication::processEvents();
    // The rectangle is a copy taken before the resize, so it has to be measured again.
    column = QRect(view->column()->mapTo(viewport, QPoint(0, 0)), view->column()->size());
    EXPECT_EQ(column.left(), 0);
    EXPECT_EQ(column.width(), viewport->width());
    window->grab().save(QString::fromStdString((folder / "howto-420.png").string()));
}

}  // namespace
}  // namespace dovra::test
