/*
 * Wraps texts of several lengths at one measured width and checks that the lines, ellipsis, height
 * and accessible name of a label limited to two lines agree.
 */
#include "tests/support/desktop/GuiTest.hpp"

#include "ui/ClampedText.hpp"

#include <QFontMetrics>

#include <gtest/gtest.h>

namespace dovra {
namespace {

using testing::GuiTest;

class ClampedTextTest : public GuiTest {};

TEST_F(ClampedTextTest, ALongTextShowsTwoLinesEndingInAnEllipsis) {
    const QString word = QStringLiteral("dictation ");
    struct Case {
        const char* name;
        QString text;
        int lines;
        bool ellipsis;
    };
    // Four words wrap as three and one, filling two lines with nothing cut, while eighty need far
    // more and are cut. With a break after each word no line reaches the width, so there the line
    // limit alone brings the ellipsis.
    const std::vector<Case> cases = {
        {"short", QStringLiteral("Hello there"), 1, false},
        {"two lines", word.repeated(4), 2, false},
        {"long", word.repeated(80), 2, true},
        {"long, with line breaks", QString(word + "\n").repeated(30), 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClampedText text(c.text, 2);
        const QFontMetrics metrics(text.font());
        // Three words fit a line, four do not.
        const int width = metrics.horizontalAdvance(word.repeated(3));
        const QStringList lines = text.shownLines(width);
        // An assertion, because back() below must not run on an empty list.
        ASSERT_EQ(lines.size(), c.lines) << lines.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(lines.back().endsWith(QChar(0x2026)), c.ellipsis) << lines.back().toStdString();
        for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), width);
        EXPECT_EQ(text.heightForWidth(width), c.lines * metrics.lineSpacing());
        EXPECT_EQ(text.accessibleName(), c.text) << "the whole text for a screen reader";
    }
}

}  // namespace
}  // namespace dovra
