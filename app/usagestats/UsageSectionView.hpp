#pragma once

#include "usagestats/UsageScreenModel.hpp"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QStaticText>
#include <QString>
#include <QWidget>

#include <deque>
#include <optional>
#include <vector>

namespace dovra {

// A section of plain text under the usage screen's chart (the totals, a breakdown, the
// insights), painted in one widget: its lines are kept laid out until their text, the font or
// the width changes, and it finds its own height for a width. Dozens of labels in nested
// layouts laid their text out again at each paint and each layout pass, which cost more than
// the whole chart. To accessibility each line (a heading, a row, a figure) is an element of
// its own, named with the text it shows. Main thread only.
class UsageSectionView final : public QWidget {
public:
    enum class Tone { primary, secondary };

    // One text: its words, size against the body text, weight and colour (`color` when valid,
    // else `tone`'s colour of the palette). A wrapping text takes as many lines as it needs.
    struct Text {
        QString text;
        double scale = 1;
        bool bold = false;
        Tone tone = Tone::primary;
        QColor color;
        bool wraps = false;
        bool operator==(const Text&) const = default;

        static Text plain(QString text, double scale = 1, bool bold = false) {
            Text made;
            made.text = std::move(text);
            made.scale = scale;
            made.bold = bold;
            return made;
        }
        static Text secondary(QString text, double scale, bool wraps) {
            Text made = plain(std::move(text), scale);
            made.tone = Tone::secondary;
            made.wraps = wraps;
            return made;
        }
    };

    // Texts one above the other, `spacing` apart.
    struct Cell {
        std::vector<Text> texts;
        int spacing = 0;
        QString name;  // its element's name, for a cell of a `columns` line
        bool operator==(const Cell&) const = default;
    };

    // One line of the section, `gap` below the one before:
    // - stack: one cell over the whole width;
    // - pair: a cell on the leading side and one on the trailing side, after a dot in `dot`'s
    //   colour when it is valid;
    // - strip: the shares of `counts` in `colors` on a `track` capsule;
    // - columns: cells side by side in equal widths, each an element of its own.
    struct Line {
        enum class Kind { stack, pair, strip, columns };
        Kind kind = Kind::stack;
        std::vector<Cell> cells;
        QColor dot;
        std::vector<UsageCount> counts;
        std::vector<QColor> colors;
        QColor track;
        int gap = 0;
        QString name;  // its element's name; none for a line only seen (the strip)
        bool heading = false;
        bool centered = false;  // a stack's texts centred in the width
        bool operator==(const Line&) const = default;

        static Line stack(Cell cell, int gap, QString name, bool heading = false);
        static Line pair(QColor dot, Cell leading, Cell trailing, int gap, QString name);
        static Line strip(std::vector<UsageCount> counts, std::vector<QColor> colors, QColor track,
                          int gap);
        static Line columns(std::vector<Cell> cells, int gap);
    };

    // One element for accessibility: its name, where it stands and whether it is a heading.
    struct Element {
        QString name;
        QRect rect;
        bool heading = false;
    };

    static constexpr int kStripHeight = 12;
    static constexpr int kDot = 10;
    static constexpr int kDotSpacing = 10;

    explicit UsageSectionView(QWidget* parent = nullptr);

    // Shows these lines: nothing is laid out again when they are the lines shown already.
    void setLines(std::vector<Line> lines);
    const std::vector<Line>& lines() const { return lines_; }
    // The elements in order, laid out at the current width, in the widget's coordinates.
    std::vector<Element> elements() const;
    // Down from the top to the lines: they are centred in a widget taller than they need, as
    // a row of controls makes it.
    int top() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A font of the texts: the widget's at a size and weight, with its line height.
    struct Font {
        double scale = 1;
        bool bold = false;
        QFont font;
        int lineHeight = 0;
    };
    // A text prepared in its font, and where it is drawn in the last arrangement.
    struct Placed {
        QStaticText text;
        QString words;               // as given, to find it again
        double textWidth = -1;       // the width it wraps at, or -1
        const Font* font = nullptr;  // in fonts_, which keeps it where it is
        QColor color;
        QPointF at;
        double natural = 0;  // its width on one line
        int lineHeight = 0;  // of one line in its font, as a label has it
    };
    // A strip or a dot, and the line it belongs to.
    struct Shape {
        QRectF rect;
        std::size_t line = 0;
        mutable QImage image;  // a strip as drawn, until the lines or the width change
    };
    // The lines placed at one width.
    struct Arrangement {
        int width = -1;
        int height = 0;
        int minimumWidth = 0;     // of the texts that do not wrap
        double naturalWidth = 0;  // with every text on one line
        std::vector<Placed> texts;
        std::vector<Shape> strips;
        std::vector<Shape> dots;
        std::vector<Element> elements;
    };

    const Arrangement& arranged(int width) const;
    const Font& fontOf(const Text& text) const;
    // A dot in `color`, drawn once: an antialiased ellipse at each paint cost more than its
    // row's texts.
    const QImage& dotImage(const QColor& color, qreal ratio) const;
    QImage stripImage(const Line& line, double width, qreal ratio) const;
    QColor colorOf(const Text& text) const;
    void forget();

    std::vector<Line> lines_;
    // Prepared texts by their words and font, reused from one arrangement to the next.
    mutable std::vector<Placed> prepared_;
    mutable std::vector<Arrangement> arranged_;  // at the last few widths asked
    mutable int reportedMinimum_ = -1;           // the least width the layout was last told
    mutable std::deque<Font> fonts_;             // a deque: a font found stays where it is
    mutable std::deque<std::pair<QColor, QImage>> dots_;
    mutable QImage capsule_;  // the strips' shape at their width
};

}  // namespace dovra
