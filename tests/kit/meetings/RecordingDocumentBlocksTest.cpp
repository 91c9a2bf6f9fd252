// The content both document writers lay out: sanitized text, the head lines and the blocks.

#include "meetings/RecordingDocumentExport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace dovra {

// Blocks print as "heading2:text", "paragraph:text", "bullet:text", "blank:".
void PrintTo(const RecordingExportBlock& block, std::ostream* out) {
    // The alternatives are told apart by type, and `if constexpr` keeps `kind.level` from being
    // compiled for those that are not headings. The last branch takes whatever is left, so a new
    // kind of block would print as "blank" until it gets a branch of its own.
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, RecordingExportBlock::Heading>) {
                *out << "heading" << kind.level;
            } else if constexpr (std::is_same_v<K, RecordingExportBlock::Paragraph>) {
                *out << "paragraph";
            } else if constexpr (std::is_same_v<K, RecordingExportBlock::Bullet>) {
                *out << "bullet";
            } else {
                *out << "blank";
            }
        },
        block.kind);
    *out << ":" << block.text;
}

namespace {

using Block = RecordingExportBlock;
using Blocks = std::vector<Block>;
namespace Export = RecordingDocumentExport;

// These four build the expected blocks, so a comparison covers the kind, the heading level and the
// text together.
Block heading(int level, std::string text) { return {Block::Heading{level}, std::move(text)}; }
Block paragraph(std::string text) { return {Block::Paragraph{}, std::move(text)}; }
Block bullet(std::string text) { return {Block::Bullet{}, std::move(text)}; }
Block blank() { return {Block::Blank{}, ""}; }

TEST(RecordingDocumentBlocksTest, SanitizeUnifiesBreaksAndDropsWhatXmlCannotCarry) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // In "CR CR LF" the first CR is a break of its own and the pair is the second, hence two line
    // feeds. The explicit length 7 keeps the inner NUL and also takes in the literal's closing
    // NUL; both are dropped. Literals such as "a\x7F" "b" are split because a hex escape would
    // otherwise swallow the "b" as another digit.
    const Case cases[] = {
        {"CR LF", "a\r\nb", "a\nb"},
        {"CR alone", "a\rb\r", "a\nb\n"},
        {"CR CR LF", "a\r\r\nb", "a\n\nb"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\nb\nc"},
        {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
        {"form feed, NUL, ESC", std::string("a\fb\0c\x1B", 7), "abc"},
        {"DEL",
         "a\x7F"
         "b",
         "ab"},
        {"C1 controls", "a\u0080b\u0085c\u009F", "abc"},
        {"U+FFFE and U+FFFF", "a\uFFFEb\uFFFF", "ab"},
        {"U+FFFD and private use stay", "\uFFFD\uE000", "\uFFFD\uE000"},
        {"emoji above U+FFFF", "ok \U0001F44D\U0001F3FD", "ok \U0001F44D\U0001F3FD"},
        {"CJK and right-to-left", "会議 שלום مرحبا", "会議 שלום مرحبا"},
        {"no-break space stays", "a\u00A0b", "a\u00A0b"},
        {"ill-formed UTF-8 reads as U+FFFD",
         "a\xFF"
         "b",
         "a\uFFFD"
         "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(Export::sanitize(c.input), c.expected) << c.name;
}

// The title and the other two head lines follow different rules. All three become a single line,
// but only the title is trimmed, has its tabs turned into spaces and gets a fallback when nothing
// remains.
TEST(RecordingDocumentBlocksTest, ContentTitleAndHeadLines) {
    struct Case {
        const char* name;
        std::string title;
        std::string dateLine;
        std::string section;
        std::string expectedTitle;
        std::string expectedDate;
        std::string expectedSection;
    };
    // Traced for "  a\\tb\\r\\nc\\f  ": the form feed is dropped, the tab and the CR LF give one
    // space each, and trimming leaves "a b c". The section "\\tMinutes" keeps its tab, and its
    // line separator becomes a trailing space.
    const Case cases[] = {
        {"plain", "Weekly sync", "5 March 2026", "Minutes", "Weekly sync", "5 March 2026",
         "Minutes"},
        {"empty title", "", "", "", "Recording", "", ""},
        {"white space only", " \n\t\r\n\u3000 ", "", "", "Recording", "", ""},
        {"two lines", "Weekly\nsync", "", "", "Weekly sync", "", ""},
        {"tab and CR LF inside, spaces around", "  a\tb\r\nc\u000C  ", "", "", "a b c", "", ""},
        {"date line with CR LF: one line, not trimmed", "t", " 5 March\r\n2026 ", "\tMinutes\u2028",
         "t", " 5 March 2026 ", "\tMinutes "},
    };
    for (const Case& c : cases) {
        Recording recording("1", c.title, Date{0}, RecordingSource::recording,
                            RecordingState::ready);
        const RecordingExportContent made =
            Export::content(recording, RecordingExportKind::transcript, c.dateLine, c.section);
        EXPECT_EQ(made.title, c.expectedTitle) << c.name;
        EXPECT_EQ(made.dateLine, c.expectedDate) << c.name;
        EXPECT_EQ(made.section, c.expectedSection) << c.name;
    }
}

TEST(RecordingDocumentBlocksTest, ContentBodyOfEachKind) {
    Recording recording("1", "t", Date{0}, RecordingSource::recording, RecordingState::ready);
    // With no transcript set, the transcript export takes the text of the parts, and "##" stays in
    // it because transcripts are not read as Markdown. Minutes have no such fallback: without a
    // minutes document there are no blocks.
    RecordingPart part;
    part.text = "## from a part";
    recording.parts = {part};
    EXPECT_EQ(Export::content(recording, RecordingExportKind::transcript, "", "").blocks,
              (Blocks{paragraph("## from a part")}));
    EXPECT_EQ(Export::content(recording, RecordingExportKind::minutes, "", "").blocks, Blocks{});

    // Once a transcript is set, it replaces the text of the parts. Similar marks then show the
    // difference between the kinds: literal paragraphs in the transcript, a heading and a bullet
    // in the minutes.
    recording.transcript = "# kept\n\n- as is";
    recording.minutes = MinutesDocument{"# Minutes\n- **a**", "concise", Date{0}};
    EXPECT_EQ(Export::content(recording, RecordingExportKind::transcript, "", "").blocks,
              (Blocks{paragraph("# kept"), blank(), paragraph("- as is")}));
    EXPECT_EQ(Export::content(recording, RecordingExportKind::minutes, "", "").blocks,
              (Blocks{heading(1, "Minutes"), bullet("a")}));
}

// A marker counts only when a real space follows it; a tab, a letter or the end of the line leaves
// a paragraph. Spaces before a marker are ignored, but a line that turns out to be a paragraph
// keeps its outer spaces.
TEST(RecordingDocumentBlocksTest, MinutesLinesBecomeBlocks) {
    struct Case {
        std::string line;
        Block expected;
    };
    // One space goes with the marker, so "##  two spaces" keeps the second one in its text. Four
    // hashes are capped at level 3. Bold marks are removed as pairs of asterisks, so "***word***"
    // leaves "*word*", and "## **" is still a heading, with empty text. A single asterisk before a
    // space makes a bullet.
    const Case cases[] = {
        {"# One", heading(1, "One")},
        {"## Two", heading(2, "Two")},
        {"### Three", heading(3, "Three")},
        {"#### Four", heading(3, "Four")},
        {"##  two spaces", heading(2, " two spaces")},
        {"## **Bold** `code`", heading(2, "Bold code")},
        {"## **", heading(2, "")},
        {"   ## indented", heading(2, "indented")},
        {"##word", paragraph("##word")},
        {"#", paragraph("#")},
        {"#\t tab", paragraph("#\t tab")},
        {"#\u0301 combined", paragraph("#\u0301 combined")},  // "#" and the mark: one character
        {"- **Owner**: Ana", bullet("Owner: Ana")},
        {"* star", bullet("star")},
        {"\u2022 dot", bullet("dot")},
        {"\u2022  two spaces ", bullet(" two spaces")},
        {"    * indented", bullet("indented")},
        {"-word", paragraph("-word")},
        {"-", paragraph("-")},
        {"-\u0301 x", paragraph("-\u0301 x")},
        {"**Bold** lead", paragraph("Bold lead")},
        {"**", paragraph("")},
        {"1. first", paragraph("1. first")},
        {"  spaced paragraph  ", paragraph("  spaced paragraph  ")},
        {"***word***", paragraph("*word*")},
        {"\u05E9\u05DC\u05D5\u05DD **\u05E2\u05D5\u05DC\u05DD**",
         paragraph("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD")},
    };
    for (const Case& c : cases) {
        // The second argument turns on the reading of minutes; each line must give exactly one
        // block.
        EXPECT_EQ(Export::parseBlocks(c.line, true), Blocks{c.expected}) << c.line;
    }
}

// With the flag off, the same kinds of line come back unchanged, indentation and trailing spaces
// included.
TEST(RecordingDocumentBlocksTest, TranscriptLinesStayParagraphsWithTheirMarks) {
    for (const std::string line : {"## Two", "#### Four", "- **Owner**: Ana", "    * indented",
                                   "**", "1. first", "  spaced  ", "\u2022 dot"}) {
        EXPECT_EQ(Export::parseBlocks(line, false), Blocks{paragraph(line)}) << line;
    }
}

// A run of empty lines gives one blank block, and only when a block stands on both sides. Text
// that is all white space therefore gives no blocks, not a lone blank.
TEST(RecordingDocumentBlocksTest, BlankLinesCollapseBetweenBlocksOnly) {
    struct Case {
        const char* name;
        std::string text;
        bool minutes;
        Blocks expected;
    };
    // Sanitizing takes effect before the lines are judged: a line with only a form feed is empty
    // by then and counts as blank, and U+0085 disappears without splitting its line. In "\n\n#
    // H\n- x\n\n" the outer empty lines are lost, leaving the heading and the bullet.
    const Case cases[] = {
        {"empty body", "", true, {}},
        {"white space only", " \n\t\n\u3000\r\n", false, {}},
        {"three empty lines give one blank",
         "a\n\n\n\nb",
         false,
         {paragraph("a"), blank(), paragraph("b")}},
        {"spaces count as empty", "a\n  \n\t\nb", true, {paragraph("a"), blank(), paragraph("b")}},
        {"none before or after", "\n\n# H\n- x\n\n", true, {heading(1, "H"), bullet("x")}},
        {"CR LF and separators break lines",
         "a\r\nb\rc\u2028d",
         false,
         {paragraph("a"), paragraph("b"), paragraph("c"), paragraph("d")}},
        {"controls dropped, emoji kept",
         "a\fb\x7F\u0085 \U0001F600",
         false,
         {paragraph("ab \U0001F600")}},
        {"a form feed alone is an empty line",
         "a\n\f\nb",
         false,
         {paragraph("a"), blank(), paragraph("b")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Export::parseBlocks(c.text, c.minutes), c.expected) << c.name;
    }
}

// The names are matched with their exact case, and unknown ones give nullopt. The loop also takes
// in a format added later, provided it is in the list.
TEST(RecordingDocumentBlocksTest, DocumentFormatRawValues) {
    EXPECT_EQ(recordingDocumentFormatFromString("pdf"), RecordingDocumentFormat::pdf);
    EXPECT_EQ(recordingDocumentFormatFromString("docx"), RecordingDocumentFormat::docx);
    EXPECT_EQ(recordingDocumentFormatFromString("PDF"), std::nullopt);
    EXPECT_EQ(recordingDocumentFormatFromString(""), std::nullopt);
    for (RecordingDocumentFormat format : allRecordingDocumentFormats) {
        EXPECT_EQ(recordingDocumentFormatFromString(toString(format)), format);
    }
}

}  // namespace
}  // namespace dovra
