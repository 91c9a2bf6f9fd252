// The screens' symbols and controls: every symbol the screens name has a drawing of its own
// (the desktop's icon theme may lack any of them), and controls are named alike: the key as
// object name, the text as accessible name and an icon-only button's tooltip, user texts shown
// as they stand.

#include "tests/support/desktop/GuiTest.hpp"
#include "ui/ScreenSymbol.hpp"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace dovra::testing {
namespace {

// The share of pixels the drawing covers.
double inked(const QPixmap& pixmap) {
    // Measured in the image's own pixels: a symbol of size 32 at ratio 2.0 counts over 64 by 64,
    // or 4096.
    const QImage image = pixmap.toImage();
    int covered = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Faint edge pixels, up to about a quarter of full opacity (64 of 255), do not count
            // as covered.
            if (qAlpha(image.pixel(x, y)) > 64) ++covered;
        }
    }
    // With 1024 of 4096 pixels covered this gives 0.25. An empty pixmap gives 0.0 / 0, which is
    // not a number, so both bounds in the test below fail on it.
    return static_cast<double>(covered) / (image.width() * image.height());
}

using ScreenSymbolTest = GuiTest;

TEST_F(ScreenSymbolTest, EverySymbolOfTheScreensHasItsOwnDrawing) {
    const QPixmap unknown = ScreenSymbol::drawn("no.such.symbol", 32, Qt::black, 1.0);
    // A sheet of every drawing, kept as test output to look at.
    QImage sheet(26 * 48, 48, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the sheet is filled before anything is painted on
    // it.
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    // The sheet is 26 cells wide, one for each name in the list below. A longer list needs a wider
    // sheet, or the last drawings fall outside it.
    int column = 0;
    EXPECT_FALSE(ScreenSymbol::isDrawn("no.such.symbol"));
    EXPECT_TRUE(ScreenSymbol::themeName("no.such.symbol").isEmpty());
    for (std::string_view name : {"house",
                                  "waveform.badge.mic",
                                  "clock",
                                  "character.book.closed",
                                  "gearshape",
                                  "keyboard",
                                  "exclamationmark.triangle",
                                  "square.and.arrow.up",
                                  "arrow.clockwise.circle",
                                  "play.circle",
                                  "stop.circle",
                                  "doc.on.doc",
                                  "checkmark",
                                  "waveform.badge.arrow.down",
                                  "trash",
                                  "chevron.left",
                                  "chevron.right",
                                  "magnifyingglass",
                                  "xmark",
                                  "info.circle",
                                  "chevron.backward",
                                  "chevron.forward",
                                  "chart.bar",
                                  "clock.arrow.circlepath",
                                  "plus",
                                  "square.and.arrow.down"}) {
        // Names the symbol in every failure of this round, since all names share the same checks.
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(ScreenSymbol::isDrawn(name));
        EXPECT_FALSE(ScreenSymbol::themeName(name).isEmpty());
        const QPixmap drawn = ScreenSymbol::drawn(name, 32, Qt::black, 2.0);
        // The size is in logical pixels: 32 at a ratio of 2.0 makes a pixmap 64 pixels wide.
        EXPECT_EQ(drawn.width(), 64);
        const double share = inked(drawn);
        // Of 4096 pixels at least 82 and at most 2867 may be covered, which rules out both an
        // empty drawing and a nearly solid block.
        EXPECT_GT(share, 0.02);
        EXPECT_LT(share, 0.7);
        EXPECT_NE(drawn.toImage(), unknown.scaled(64, 64).toImage());
        EXPECT_FALSE(ScreenSymbol::icon(name).isNull());
        // Each cell is 48 pixels: the 32 of the drawing and 8 on either side. The first starts at
        // x = 8 and the 26th at 25 * 48 + 8 = 1208, ending at 1240 within the sheet's 1248. Ratio
        // 1.0 keeps the drawing at 32 pixels.
        painter.drawPixmap(column++ * 48 + 8, 8, ScreenSymbol::drawn(name, 32, Qt::black, 1.0));
    }
    // The painter must let go of the image before it is saved.
    painter.end();
    sheet.save(QStringLiteral("screen-symbols.png"));
}

TEST_F(ScreenSymbolTest, ControlsCarryTheirKeyTheirTextAndUserTextsAsTheyStand) {
    QWidget parent;
    QToolButton* copy = ScreenSymbol::iconButton("action.copy", "Copy", "doc.on.doc", &parent);
    EXPECT_EQ(copy->objectName(), "action.copy");
    EXPECT_EQ(copy->accessibleName(), "Copy");
    EXPECT_EQ(copy->toolTip(), "Copy");
    EXPECT_EQ(copy->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_FALSE(copy->icon().isNull());

    // An empty symbol name gives a button with text only, so its icon stays null.
    QPushButton* reset = ScreenSymbol::button("history.recovery.reset", "Reset", {}, &parent);
    EXPECT_EQ(reset->objectName(), "history.recovery.reset");
    EXPECT_EQ(reset->accessibleName(), "Reset");
    EXPECT_TRUE(reset->icon().isNull());
    // In a dialog, Enter presses an auto-default button, so this one must not be one.
    EXPECT_FALSE(reset->autoDefault());

    // A dictated text that looks like markup is shown as typed.
    QLabel* text = ScreenSymbol::plainText("<b>bold</b> &amp;", &parent);
    // A QLabel guesses the format by default and would take these tags for rich text; the format
    // has to be set explicitly.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), "<b>bold</b> &amp;");

    QWidget* heading = ScreenSymbol::label("history.recovery.title", "<i>Title</i>",
                                           "exclamationmark.triangle", &parent);
    EXPECT_EQ(heading->objectName(), "history.recovery.title");
    EXPECT_EQ(heading->accessibleName(), "<i>Title</i>");
    // The label is a container: it carries the key itself, its text sits in a child named with the
    // key plus ".text", and the drawing in a child named "symbol".
    auto* words = heading->findChild<QLabel*>("history.recovery.title.text");
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->textFormat(), Qt::PlainText);
    auto* symbol = heading->findChild<QLabel*>("symbol");
    ASSERT_NE(symbol, nullptr);
    // The symbol follows the label's font.
    const int before = symbol->pixmap().height();
    QFont larger = heading->font();
    // Doubling makes the growth of the symbol far larger than any rounding of its height.
    larger.setPointSizeF(larger.pointSizeF() * 2);
    heading->setFont(larger);
    EXPECT_GT(symbol->pixmap().height(), before);
}

// The colour the drawing's inked pixels have, on average.
QColor inkOf(const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
    const QImage image = icon.pixmap(QSize(32, 32), mode).toImage();
    long red = 0, green = 0, blue = 0, count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Half-transparent edge pixels are left out, so that only nearly opaque ones (alpha
            // 200 and up) decide the colour.
            if (qAlpha(pixel) < 200) continue;
            red += qRed(pixel);
            green += qGreen(pixel);
            blue += qBlue(pixel);
            ++count;
        }
    }
    // Without a single opaque pixel there is no average; an invalid colour is returned instead of
    // dividing by zero.
    if (count == 0) return {};
    return QColor(static_cast<int>(red / count), static_cast<int>(green / count),
                  static_cast<int>(blue / count));
}

TEST_F(ScreenSymbolTest, DrawnSymbolsTakeTheNewColoursWhenADarkThemeTurnsOn) {
    // An icon from the desktop's theme is used in place of the own drawing, and its colours need
    // not follow the palette, so the checks below would say nothing.
    if (QIcon::hasThemeIcon(ScreenSymbol::themeName("chevron.left")) ||
        QIcon::hasThemeIcon(ScreenSymbol::themeName("play.circle"))) {
        GTEST_SKIP() << "the desktop's icon theme draws these";
    }
    QWidget parent;
    QPalette light = parent.palette();
    light.setColor(QPalette::ButtonText, Qt::black);
    // Only the parent's palette is set, here and for the dark look; the buttons inherit it and
    // have to react to the change by themselves.
    parent.setPalette(light);
    QToolButton* back = ScreenSymbol::iconButton("action.back", "Back", "chevron.left", &parent);
    QToolButton* play = ScreenSymbol::iconButton("play", "Play", "play.circle", &parent);
    // A button whose symbol changed keeps the new one through the colour change.
    ScreenSymbol::setSymbol(play, "stop.circle");
    // Taken under the light palette, after the symbol was changed, as the shape to compare with
    // later.
    const QImage stopShape = play->icon().pixmap(QSize(32, 32)).toImage();
    EXPECT_LT(inkOf(back->icon()).lightness(), 60);

    QPalette dark = light;
    // This grey has a lightness of 238, well above the bound of 200, while the black before it has
    // 0, well below 60.
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    parent.setPalette(dark);
    EXPECT_GT(inkOf(back->icon()).lightness(), 200) << "drawn again in the dark theme's colour";
    EXPECT_GT(inkOf(play->icon()).lightness(), 200);
    QImage stopNow = play->icon().pixmap(QSize(32, 32)).toImage();
    // Same shape (alpha), new colour: still the stop symbol.
    int sameAlpha = 0, total = 0;
    for (int y = 0; y < stopNow.height(); ++y) {
        for (int x = 0; x < stopNow.width(); ++x) {
            ++total;
            if (qAlpha(stopNow.pixel(x, y)) == qAlpha(stopShape.pixel(x, y))) ++sameAlpha;
        }
    }
    // Every pixel must match in alpha. Had the colour change brought back the play symbol, its
    // different outline would show up here.
    EXPECT_EQ(sameAlpha, total);
}

// A list's rows (the main window's sections) draw their symbols in the list's text colour, and
// in its highlighted-text colour on a selected row, also after a dark look is chosen while the
// list shows.
TEST_F(ScreenSymbolTest, ListRowSymbolsFollowTheListsColoursAndItsSelection) {
    if (QIcon::hasThemeIcon(ScreenSymbol::themeName("clock"))) {
        GTEST_SKIP() << "the desktop's icon theme draws it";
    }
    QListWidget list;
    auto* row = new QListWidgetItem(QStringLiteral("History"), &list);
    // Set once, before either look is applied: the loop below changes only the list's palette, so
    // the icon has to pick up the new colours without being set again.
    ScreenSymbol::setRowSymbol(row, "clock");
    struct Look {
        const char* name;
        QColor text;
        QColor selected;
    };
    const std::vector<Look> looks = {
        {"light", Qt::black, Qt::white},
        {"dark", QColor(0xee, 0xee, 0xee), Qt::black},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        // A copy of the current palette, so only the two roles under test differ from what the
        // list had.
        QPalette palette = list.palette();
        palette.setColor(QPalette::Text, look.text);
        palette.setColor(QPalette::HighlightedText, look.selected);
        list.setPalette(palette);
        const QColor normal = inkOf(row->icon());
        const QColor selected = inkOf(row->icon(), QIcon::Selected);
        // In the light look the text has lightness 0 and the selected text 255; in the dark look
        // 238 and 0. The tolerance of 40 allows for rounding and soft edges but is far too small
        // to let the two roles be mixed up.
        EXPECT_NEAR(normal.lightness(), look.text.lightness(), 40);
        EXPECT_NEAR(selected.lightness(), look.selected.lightness(), 40);
    }
}

TEST_F(ScreenSymbolTest, AChangedSymbolLeavesTheButtonsOtherChildrenAlone) {
    QWidget parent;
    QToolButton* play = ScreenSymbol::iconButton("play", "Play", "play.circle", &parent);
    // Stands for a child that does not belong to the symbol. Changing the symbol twice must remove
    // at most what an earlier change added, never the button's other children.
    auto* kept = new QObject(play);
    kept->setObjectName(QStringLiteral("kept"));
    ScreenSymbol::setSymbol(play, "stop.circle");
    ScreenSymbol::setSymbol(play, "play.circle");
    EXPECT_NE(play->findChild<QObject*>(QStringLiteral("kept")), nullptr);
}

}  // namespace
}  // namespace dovra::testing
