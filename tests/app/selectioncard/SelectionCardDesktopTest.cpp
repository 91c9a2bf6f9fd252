// The selection card's window on a private 1280×800 desktop with a window manager: where the
// X server really puts it after every change of its size, and what its header holds. The cards
// are kept as screenshots (selection-card-shots/), light and dark, to be looked at.

#include "foundation/ManualMainQueue.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "selectioncard/SelectionCardModel.hpp"
#include "selectioncard/SelectionPanel.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"
#include "ui/ScreenPalette.hpp"

#include <QApplication>
#include <QCursor>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// X11 last: its macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace dovra {
namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr int kInset = 8;

std::string lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) text += '\n';
        text += "Line " + std::to_string(i) + " of the answer";
    }
    return text;
}

class SelectionCardDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_app_selectioncard";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // Its own connection: the geometry is read as another client sees it.
        display_ = XOpenDisplay(desktop_.displayName().c_str());
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        panel_.reset();
        card_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (display_ != nullptr) XCloseDisplay(display_);
        app_.reset();
    }

    // Runs Qt's loop until `condition` holds or the limit passes.
    static bool pumpUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Opens a card of `mode` with the pointer at `pointer`, working on its request.
    void open(SelectionMode mode, QPoint pointer) {
        panel_.reset();
        card_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCursor::setPos(pointer);
        ASSERT_TRUE(pumpUntil([&] { return QCursor::pos() == pointer; }))
            << "the pointer did not reach " << pointer.x() << "," << pointer.y();
        SelectionCardModel::Services services;
        services.api = [] { return nullptr; };
        services.polishOptions = [] { return VoiceOptions{}; };
        services.saveTarget = [](const std::string&) {};
        services.copy = [](const std::string&) {};
        services.close = [] {};
        card_ = SelectionCardModel::create(mode, "Good morning", "de", std::move(services), queue_,
                                           pool_, SystemClock::shared());
        panel_ = std::make_unique<SelectionPanel>(card_);
        panel_->present();
    }

    // The card's window as the X server has it, in root coordinates.
    QRect serverGeometry() const {
        const auto window = static_cast<Window>(panel_->winId());
        XSync(display_, False);
        Window root = 0;
        int x = 0;
        int y = 0;
        unsigned int width = 0;
        unsigned int height = 0;
        unsigned int border = 0;
        unsigned int depth = 0;
        if (XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth) == 0) {
            return {};
        }
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        XTranslateCoordinates(display_, window, root, 0, 0, &rootX, &rootY, &child);
        return {rootX, rootY, static_cast<int>(width), static_cast<int>(height)};
    }

    // Waits until the server shows the window as the program last asked (`wanted`, read before
    // the window manager's answers come back and rewrite the widget's geometry), and still
    // does a moment later; answers what the server shows. A window that never gets there, or
    // is moved away afterwards, fails the test.
    QRect settledGeometry(const QRect& wanted) {
        QRect seen;
        const auto reached = [&] {
            QCoreApplication::sendPostedEvents();
            seen = serverGeometry();
            return panel_->isVisible() && seen == wanted;
        };
        EXPECT_TRUE(pumpUntil(reached))
            << "the server has " << text(seen) << ", the program asked for " << text(wanted);
        pumpUntil([] { return false; }, std::chrono::milliseconds(100));
        seen = serverGeometry();
        EXPECT_EQ(seen, wanted) << "moved afterwards to " << text(seen);
        return seen;
    }

    static std::string text(const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
               std::to_string(r.width()) + "×" + std::to_string(r.height());
    }

    // The card's own pixels as the X server shows them, kept as "<stem>.png".
    void keepCardShot(const std::string& stem) {
        const QRect where = serverGeometry();
        pumpUntil([] { return false; }, std::chrono::milliseconds(200));  // painted
        const QPixmap image = QGuiApplication::primaryScreen()->grabWindow(
            0, where.x() - 12, where.y() - 12, where.width() + 24, where.height() + 24);
        ASSERT_FALSE(image.isNull());
        const std::filesystem::path folder =
            std::filesystem::current_path() / "selection-card-shots";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(image.save(QString::fromStdString((folder / (stem + ".png")).string())));
    }

    test::PrivateDesktop desktop_{
        {.screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
         .session = true}};
    std::unique_ptr<QApplication> app_;
    Display* display_ = nullptr;
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<SelectionCardModel> card_;
    std::unique_ptr<SelectionPanel> panel_;
};

// Every change of the card's size (opening, the answer, the original shown under it, an error)
// leaves the whole window 8 px inside the screen, wherever the pointer opened it; a long answer
// scrolls inside the card's bounded height.
TEST_F(SelectionCardDesktopTest, TheCardStaysInsideTheScreenAfterEveryChangeOfSize) {
    const QRect screen(0, 0, kScreenWidth, kScreenHeight);
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), screen)
        << "the desktop reserves part of its screen";
    const QRect allowed = screen.adjusted(kInset, kInset, -kInset, -kInset);
    struct Pointer {
        const char* name;
        QPoint at;
    };
    const std::vector<Pointer> pointers = {
        {"top left", {3, 3}},
        {"top right", {kScreenWidth - 3, 3}},
        {"bottom left", {3, kScreenHeight - 3}},
        {"bottom right", {kScreenWidth - 3, kScreenHeight - 3}},
        {"centre", {kScreenWidth / 2, kScreenHeight / 2}},
    };
    const std::vector<int> answers = {1, 10, 60};
    for (const Pointer& pointer : pointers) {
        for (const int count : answers) {
            SCOPED_TRACE(std::string(pointer.name) + ", " + std::to_string(count) + " lines");
            open(SelectionMode::translate, pointer.at);
            const std::vector<std::pair<const char*, std::function<void()>>> changes = {
                {"opened", [] {}},
                {"answered",
                 [&] {
                     card_->setPhase(SelectionCardModel::Translated{{lines(count), "en", "de"}});
                 }},
                {"original shown", [&] { card_->originalOpen().set(true); }},
                {"failed",
                 [&] {
                     card_->setPhase(
                         SelectionCardModel::Failed{"The service did not answer.", true});
                 }},
            };
            QRect previous;
            for (const auto& [change, apply] : changes) {
                SCOPED_TRACE(change);
                apply();
                const QRect seen = settledGeometry(panel_->geometry());
                EXPECT_TRUE(allowed.contains(seen))
                    << text(seen) << " is not inside " << text(allowed);
                // Moved only as far as it must: its top stays where the new height still fits.
                if (!previous.isNull() && previous.top() + seen.height() - 1 <= allowed.bottom()) {
                    EXPECT_EQ(seen.top(), previous.top()) << text(previous) << " to " << text(seen);
                }
                previous = seen;
            }
            // The long answer scrolls inside the card rather than stretching it.
            card_->setPhase(SelectionCardModel::Translated{{lines(count), "en", "de"}});
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last rows
            auto* answer = panel_->findChild<QScrollArea*>(QStringLiteral("selection-result"));
            ASSERT_NE(answer, nullptr);
            ASSERT_TRUE(answer->isVisible());
            EXPECT_EQ(answer->verticalScrollBar()->maximum() > 0, count == 60);
        }
    }
}

// A card's header holds only what it shows: the polish card, with nothing but its close
// button there, starts its close button at the card's top margin, as the translation card
// starts its chip. Kept as screenshots in the light and the dark palette.
TEST_F(SelectionCardDesktopTest, TheHeaderHoldsOnlyWhatItShows) {
    struct Scheme {
        const char* name;
        QPalette palette;
    };
    const std::vector<Scheme> schemes = {{"light", screenpalette::light()},
                                         {"dark", screenpalette::dark()}};
    // Two lines at the card's width.
    const std::string kAnswer =
        "Thanks for the notes from this morning. I have gone through them and will send the "
        "revised plan by Friday.";
    struct Card {
        const char* name;
        SelectionMode mode;
        SelectionCardModel::Phase answer;
        const char* first;  // the header's first control
    };
    const std::vector<Card> cards = {
        {"polish", SelectionMode::polish, SelectionCardModel::Polished{kAnswer},
         "selection-close-circle"},
        {"translate", SelectionMode::translate,
         SelectionCardModel::Translated{{kAnswer, "en", "de"}}, "selection-target-chip"},
    };
    for (const Scheme& scheme : schemes) {
        QApplication::setPalette(scheme.palette);
        for (const Card& card : cards) {
            SCOPED_TRACE(std::string(card.name) + ", " + scheme.name);
            open(card.mode, {300, 200});
            card_->setPhase(card.answer);
            settledGeometry(panel_->geometry());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last rows
            auto* first = panel_->findChild<QWidget*>(QString::fromLatin1(card.first));
            ASSERT_NE(first, nullptr);
            ASSERT_TRUE(first->isVisible());
            auto* result = panel_->findChild<QWidget*>(QStringLiteral("selection-result"));
            ASSERT_NE(result, nullptr);
            const int top = first->mapTo(panel_.get(), QPoint(0, 0)).y();
            const int resultTop = result->mapTo(panel_.get(), QPoint(0, 0)).y();
            // The card's top margin (12) and a header 32 high around a control at most that high,
            // then the rows' spacing (10).
            EXPECT_LE(top, 12 + 32 - first->height()) << "an empty band above the header";
            EXPECT_LE(resultTop, 12 + 32 + 10) << "an empty band above the answer";
            // Nothing grows into the card below its buttons either.
            auto* close = panel_->findChild<QWidget*>(QStringLiteral("selection-close"));
            ASSERT_NE(close, nullptr);
            EXPECT_LE(panel_->height() - close->mapTo(panel_.get(), QPoint(0, close->height())).y(),
                      14 + 4);
            keepCardShot(std::string(card.name) + "-" + scheme.name);
        }
    }
}

}  // namespace
}  // namespace dovra
