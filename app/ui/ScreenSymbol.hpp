#pragma once

#include <QString>

#include <string_view>

class QAbstractButton;
class QColor;
class QIcon;
class QLabel;
class QListWidgetItem;
class QPixmap;
class QPushButton;
class QToolButton;
class QWidget;

namespace dovra {

// The screens' symbols by their names ("house", "clock", "doc.on.doc", "trash", …): the
// desktop icon theme's icon where it has one, else a line drawing of our own, so no button is
// ever blank. With it come the few ways a screen makes its controls, so that every screen
// names them alike: the object name is the text's key (what tests and styles find), the
// accessible name is the text the user reads, an icon-only button carries that text as its
// tooltip, and a text that came from the user is shown as plain text, never rich text.
class ScreenSymbol {
public:
    // The theme's icon for the symbol, else the drawing in the widget's button-text colour
    // (the application palette's without a widget).
    static QIcon icon(std::string_view name, const QWidget* colorsFrom = nullptr);
    // The drawing alone, whatever the theme has; unknown names draw an empty circle.
    static QIcon drawnIcon(std::string_view name, const QColor& color);
    static QPixmap drawn(std::string_view name, int size, const QColor& color,
                         double devicePixelRatio);
    // Whether the symbol has a drawing of its own (not the empty circle).
    static bool isDrawn(std::string_view name);
    // The desktop icon theme's name for the symbol; empty when there is none.
    static QString themeName(std::string_view name);

    // Shows the symbol on the button, drawn again in the button's colours whenever they change.
    // A button whose symbol changes calls this again, never setIcon.
    static void setSymbol(QAbstractButton* button, std::string_view symbol);

    // Shows the symbol on a list's row in the list's text colour, and in its highlighted-text
    // colour while the row is selected; drawn again whenever the list's colours change (a dark
    // look chosen while the window is open). The row must be in its list already.
    static void setRowSymbol(QListWidgetItem* row, std::string_view symbol);

    // Sets the object name to the key and the accessible name to the text.
    static void name(QWidget* widget, std::string_view key, const QString& text);
    // A borderless button that shows only the symbol; the text is its accessible name and its
    // tooltip.
    static QToolButton* iconButton(std::string_view key, const QString& text,
                                   std::string_view symbol, QWidget* parent);
    // A push button with the text and, unless `symbol` is empty, the symbol before it.
    static QPushButton* button(std::string_view key, const QString& text, std::string_view symbol,
                               QWidget* parent);
    // A label showing a text as it stands: for texts that came from the user or a store.
    static QLabel* plainText(const QString& text, QWidget* parent);
    // The symbol followed by a text, as one labelled widget.
    static QWidget* label(std::string_view key, const QString& text, std::string_view symbol,
                          QWidget* parent);
};

}  // namespace dovra
