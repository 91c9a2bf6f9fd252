/*
 * Finds a picture for a symbol name and builds the small controls that carry one. A name goes
 * first through the table to a desktop theme icon; if the theme lacks it, SymbolDrawing draws the
 * symbol in colours taken from the widget's palette. Buttons and list rows register a function
 * that makes their icon again when the palette changes, so these functions keep their own copy of
 * the name or read it from the row. The control makers set object names and accessible names
 * through name().
 */
#include "ui/ScreenSymbol.hpp"

#include "ui/SymbolDrawing.hpp"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <array>
#include <string>

namespace dovra {

namespace {

// The theme's names of the symbols; SymbolDrawing draws every one of them.
struct Symbol {
    std::string_view name;
    const char* theme;  // the freedesktop icon name; empty: none fits
};

// Several names may share a theme icon, as "clock" and "clock.arrow.circlepath" do, so the table
// cannot be read backwards. A name that only SymbolDrawing knows, such as "globe", still works but
// is never looked up in the theme.
constexpr std::array kSymbols{
    Symbol{"house", "go-home"},
    Symbol{"waveform.badge.mic", "audio-input-microphone"},
    Symbol{"clock", "document-open-recent"},
    Symbol{"character.book.closed", "accessories-dictionary"},
    Symbol{"gearshape", "preferences-system"},
    Symbol{"exclamationmark.triangle", "dialog-warning"},
    Symbol{"square.and.arrow.up", "document-send"},
    Symbol{"arrow.clockwise.circle", "view-refresh"},
    Symbol{"play.circle", "media-playback-start"},
    Symbol{"stop.circle", "media-playback-stop"},
    Symbol{"doc.on.doc", "edit-copy"},
    Symbol{"checkmark", "object-select"},
    Symbol{"waveform.badge.arrow.down", "document-save"},
    Symbol{"trash", "edit-delete"},
    Symbol{"chevron.left", "go-previous"},
    Symbol{"chevron.right", "go-next"},
    Symbol{"chevron.backward", "go-previous"},
    Symbol{"chevron.forward", "go-next"},
    Symbol{"chart.bar", "office-chart-bar"},
    Symbol{"clock.arrow.circlepath", "document-open-recent"},
    Symbol{"magnifyingglass", "edit-find"},
    Symbol{"xmark", "window-close"},
    Symbol{"keyboard", "input-keyboard"},
    Symbol{"info.circle", "dialog-information"},
    Symbol{"waveform", "audio-x-generic"},
    Symbol{"text.cursor", "insert-text"},
    Symbol{"plus", "list-add"},
    Symbol{"square.and.arrow.down", "document-open"},
};

// What a name without a symbol draws.
constexpr std::string_view kUnknown = "circle";

// The pointer leads into the constant table and stays valid for the whole run; null means the name
// is not listed.
const Symbol* find(std::string_view name) {
    for (const Symbol& symbol : kSymbols) {
        if (symbol.name == name) return &symbol;
    }
    return nullptr;
}

}  // namespace

QString ScreenSymbol::themeName(std::string_view name) {
    const Symbol* symbol = find(name);
    return symbol ? QString::fromLatin1(symbol->theme) : QString();
}

bool ScreenSymbol::isDrawn(std::string_view name) { return SymbolDrawing::knows(name); }

QPixmap ScreenSymbol::drawn(std::string_view name, int size, const QColor& color,
                            double devicePixelRatio) {
    // The swap to the empty circle has to happen before the call, because SymbolDrawing itself
    // falls back to the info circle for a name it does not know.
    return SymbolDrawing::pixmap(SymbolDrawing::knows(name) ? name : kUnknown, size, color,
                                 devicePixelRatio);
}

QIcon ScreenSymbol::drawnIcon(std::string_view name, const QColor& color) {
    return SymbolDrawing::icon(SymbolDrawing::knows(name) ? name : kUnknown, color);
}

QIcon ScreenSymbol::icon(std::string_view name, const QWidget* colorsFrom) {
    const QString theme = themeName(name);
    // Asks before fetching, since fromTheme gives an empty icon for a name the theme lacks and the
    // button would be blank.
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    const QPalette palette = colorsFrom ? colorsFrom->palette() : QApplication::palette();
    return drawnIcon(name, palette.color(QPalette::ButtonText));
}

// The stored function owns a std::string copy of the name, because it runs again at later palette
// changes, when the text behind the caller's view may be gone.
void ScreenSymbol::setSymbol(QAbstractButton* button, std::string_view symbol) {
    // The drawing follows the button's colours; a theme's icon is the theme's to recolour.
    SymbolDrawing::setFollowingIcon(button, [name = std::string(symbol)](const QWidget& widget) {
        return icon(name, &widget);
    });
}

namespace {

// The symbol a list's row shows, kept on the row so that its icon can be drawn again.
constexpr int kRowSymbolRole = Qt::UserRole + 41;

QIcon rowIcon(std::string_view name, const QWidget& list) {
    const QString theme = ScreenSymbol::themeName(name);
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    const QPalette& palette = list.palette();
    QIcon icon = ScreenSymbol::drawnIcon(name, palette.color(QPalette::Text));
    const QColor selected = palette.color(QPalette::HighlightedText);
    // drawnIcon() fills only the normal mode. Without pixmaps for the selected mode Qt would
    // derive them from the normal ones, not from the highlighted-text colour. QIcon is implicitly
    // shared and detaches on addPixmap, so the icon that SymbolDrawing keeps for other users stays
    // unchanged.
    for (int size : {16, 20, 24, 32}) {
        for (double ratio : {1.0, 2.0}) {
            icon.addPixmap(ScreenSymbol::drawn(name, size, selected, ratio), QIcon::Selected);
        }
    }
    return icon;
}

// A row without a stored symbol is skipped and keeps the icon it has, so rows with and without
// symbols can share a list.
void drawRow(QListWidgetItem* row, const QWidget& list) {
    const QString symbol = row->data(kRowSymbolRole).toString();
    if (!symbol.isEmpty()) row->setIcon(rowIcon(symbol.toStdString(), list));
}

}  // namespace

void ScreenSymbol::setRowSymbol(QListWidgetItem* row, std::string_view symbol) {
    QListWidget* list = row->listWidget();
    if (list == nullptr) return;
    // Stored before followColours(), which draws at once and reads the name back from the row. The
    // function registered there holds no row pointer: it walks the rows present at that moment, so
    // rows may be removed or moved later. Each call replaces the list's earlier function and draws
    // all its rows again.
    row->setData(kRowSymbolRole, QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
    SymbolDrawing::followColours(list, [](QWidget& widget) {
        auto& rows = static_cast<QListWidget&>(widget);
        for (int i = 0; i < rows.count(); ++i) drawRow(rows.item(i), rows);
    });
}

void ScreenSymbol::name(QWidget* widget, std::string_view key, const QString& text) {
    widget->setObjectName(QString::fromUtf8(key.data(), static_cast<int>(key.size())));
    widget->setAccessibleName(text);
}

QToolButton* ScreenSymbol::iconButton(std::string_view key, const QString& text,
                                      std::string_view symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    name(button, key, text);
    button->setToolTip(text);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    setSymbol(button, symbol);
    button->setIconSize(QSize(16, 16));
    return button;
}

QPushButton* ScreenSymbol::button(std::string_view key, const QString& text,
                                  std::string_view symbol, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    name(button, key, text);
    // Inside a dialog a push button is an auto-default one unless told otherwise, and Return could
    // then press it.
    button->setAutoDefault(false);
    // An empty name is not passed on, since it would count as unknown and draw the empty circle.
    if (!symbol.empty()) setSymbol(button, symbol);
    return button;
}

QLabel* ScreenSymbol::plainText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // A QLabel guesses the format by default, so a text like "<b>x</b>" would lose its tags and
    // turn bold. With the format set first it shows as typed.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QWidget* ScreenSymbol::label(std::string_view key, const QString& text, std::string_view symbol,
                             QWidget* parent) {
    auto* row = new QWidget(parent);
    name(row, key, text);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The function runs when the label is made and again when its font or palette changes, so the
    // symbol stays as tall as a line of the text beside it.
    QLabel* image = SymbolDrawing::lineTallLabel(
        [name = std::string(symbol)](QLabel& label, int height) {
            return ScreenSymbol::icon(name, &label).pixmap(QSize(height, height));
        },
        row);
    QLabel* words = plainText(text, row);
    // With the key "usage.total" the row has that name and its text is found as
    // "usage.total.text".
    words->setObjectName(row->objectName() + QStringLiteral(".text"));
    layout->addWidget(image);
    layout->addWidget(words);
    // Takes up spare width, so that the symbol and the words stay together at the row's start.
    layout->addStretch();
    return row;
}

}  // namespace dovra
