/*
 * Lays out the shortcut explanation as one column: a painted row of symbols, a headline, then
 * three secondary paragraphs. The row is a private widget of fixed size that paints its pixmaps
 * itself, so the layout only has to place it at the left.
 */
#include "help/ShortcutHelp.hpp"

#include "ui/SymbolDrawing.hpp"
#include "ui/TextStyle.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include <array>

namespace dovra {

namespace {

// The row of symbols: pictures only, so it is drawn in one piece and has nothing to read out.
class SymbolRow final : public QWidget {
public:
    static constexpr int kGap = 14;
    static constexpr int kLarge = 34;  // the keyboard
    static constexpr int kTitle = 24;  // the waveform and the cursor

    explicit SymbolRow(QWidget* parent) : QWidget(parent) {
        // The width holds the large symbol and two gap-and-symbol pairs: 34 + 2 * (14 + 24) = 110.
        // The height is that of the largest symbol, 34. Changing the symbols in paintEvent means
        // changing this sum too.
        setFixedSize(kLarge + 2 * (kGap + kTitle), kLarge);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor color = palette().color(QPalette::PlaceholderText);
        const double ratio = devicePixelRatioF();
        const std::array<std::pair<const char*, int>, 3> symbols = {
            {{"keyboard", kLarge}, {"waveform", kTitle}, {"text.cursor", kTitle}}};
        // The left edges come out at 0, 48 and 86; a 24-pixel symbol gets y = (34 - 24) / 2 = 5.
        int x = 0;
        for (const auto& [name, size] : symbols) {
            // Centred vertically in the row.
            p.drawPixmap(x, (height() - size) / 2, SymbolDrawing::pixmap(name, size, color, ratio));
            x += size + kGap;
        }
    }
};

}  // namespace

ShortcutHelp::ShortcutHelp(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mac.shortcuts.helpView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    layout->addWidget(new SymbolRow(this), 0, Qt::AlignLeft);
    QLabel* title = textstyle::wrapping(veltanText("mac.shortcuts.title"),
                                        textstyle::kHeadlineScale, true, this);
    layout->addWidget(title);
    for (const char* key : {"mac.shortcuts.help", "mac.shortcuts.help2", "mac.shortcuts.help3"}) {
        QLabel* text = textstyle::secondary(veltanText(key), textstyle::kCalloutScale, this);
        text->setObjectName(QString::fromLatin1(key));
        layout->addWidget(text);
    }
}

}  // namespace dovra
