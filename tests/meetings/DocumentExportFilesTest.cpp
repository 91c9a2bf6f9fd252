// The PDF and DOCX exports written to files and read back by independent tools: poppler's
// pdfinfo, pdftotext and pdffonts; unzip, zipinfo and python3's zipfile and xml.etree.

#include "ProcessorHttpFixture.hpp"

#include "foundation/AtomicWrite.hpp"
#include "meetings/RecordingDocumentExport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dovra::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Block = RecordingExportBlock;
namespace Export = RecordingDocumentExport;

// Renders meeting content to PDF or DOCX, writes the bytes into a scratch folder and compares what
// outside programs print about the file with what was put in. Each program goes through runTool,
// and small parsers turn its output into lines, fields or word positions. For DOCX, the Python
// script reduces the file to JSON, which is held against expectedParagraphs built from the same
// content. Most tests use fixed content through one fixture, while the last takes its content from
// minutes made by the processor and so brings its own scratch folder.
struct ToolResult {
    // Real exit codes are not negative, so -1 can stand for a tool that did not exit normally.
    int status = -1;
    std::string out;
};

// Runs a tool to its end and takes what it printed.
ToolResult runTool(const std::string& program, const std::vector<std::string>& arguments) {
    // Input is closed at once, so a tool that tries to read it meets the end of the stream instead
    // of waiting.
    ChildProcess child(program, arguments);
    child.closeStdin();
    ToolResult result;
    // The output is read to its end before the wait. The other way round, a tool that fills the
    // pipe would block on writing while this side waits for it to exit. A read that yields nothing
    // counts as empty output.
    result.out = child.readToEnd(std::chrono::minutes(5)).value_or("");
    const std::optional<int> status = child.waitForExit(std::chrono::minutes(1));
    // WEXITSTATUS has a meaning only after WIFEXITED holds, so a tool ended by a signal, or one
    // with no status within the minute, reports -1 and fails every comparison with 0.
    result.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return result;
}

// Splits tool output into lines that can be compared with the exported text. Blank lines carry no
// information here because spacing between paragraphs differs from the content's own Blank blocks.
std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Page breaks come as form feeds; pdftotext wraps right-to-left runs in embedding marks.
        for (const std::string mark : {"\f", "\u202A", "\u202B", "\u202C"}) {
            // The search starts over after each erase until the mark is gone, so repeated marks in
            // one line all go. The size is taken from the mark because a form feed is one byte and
            // each embedding mark is three in UTF-8.
            for (std::size_t at; (at = line.find(mark)) != std::string::npos;)
                line.erase(at, mark.size());
        }
        // The emptiness test follows the erasing, so a line that held only a page break is dropped
        // too. A line of spaces would stay.
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The value of "Name:" in pdfinfo's output.
std::string infoField(const std::string& info, const std::string& name) {
    std::istringstream in(info);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 is a prefix test, and the colon belongs to the prefix, so asking
        // for "Page" does not match "Pages:". With "Pages:   1" the value search starts at index
        // 6, just after the colon, and returns "1".
        if (line.rfind(name + ":", 0) == 0) {
            const std::size_t value = line.find_first_not_of(' ', name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    // A visible marker makes a failed comparison say that the field was missing, and makes
    // std::stoi in pages() throw instead of yielding a number.
    return "<none>";
}

// The words of `pdftotext -bbox-layout`: the line each lies on and its left edge.
struct PlacedWord {
    // Counted over the whole document and not restarted on a new page, so a larger number means
    // later in the output.
    int line;
    double xMin;
    std::string text;
};

// Walks the markup by looking for whichever tag comes next, a line or a word, without a real
// parser. Two words in one line followed by a word in the next get the line numbers 0, 0 and 1.
std::vector<PlacedWord> placedWords(const std::string& xhtml) {
    std::vector<PlacedWord> words;
    int line = -1;
    std::size_t at = 0;
    while (true) {
        const std::size_t nextLine = xhtml.find("<line ", at);
        const std::size_t nextWord = xhtml.find("<word ", at);
        // Words decide the end: line tags after the last word are of no interest.
        if (nextWord == std::string::npos) break;
        if (nextLine != std::string::npos && nextLine < nextWord) {
            ++line;
            // Moving one character past the tag's start keeps the next search from finding the
            // same line again and counting it twice.
            at = nextLine + 1;
            continue;
        }
        // The 6 skips the characters of xMin=" and leaves the position on the first digit.
        // std::stod then stops by itself at the closing quote.
        const std::size_t x = xhtml.find("xMin=\"", nextWord) + 6;
        const std::size_t open = xhtml.find('>', nextWord) + 1;
        const std::size_t close = xhtml.find("</word>", open);
        // The text is copied as it stands in the markup, so characters such as an ampersand would
        // still be in their escaped form.
        words.push_back({line, std::stod(xhtml.substr(x)), xhtml.substr(open, close - open)});
        at = close;
    }
    return words;
}

// What python3 reads from a DOCX: every part parsed as XML and checked (namespaces, content
// types, relationship targets, styles in use), then each body paragraph's style and text with
// "w:tab" as a tab. Prints one JSON object.
constexpr const char* kDocxCheck = R"PY(
import json, posixpath, sys, zipfile
import xml.etree.ElementTree as ET

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
CT = "{http://schemas.openxmlformats.org/package/2006/content-types}"
R = "{http://schemas.openxmlformats.org/package/2006/relationships}"
TYPES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
MAIN = "application/vnd.openxmlformats-officedocument.wordprocessingml."
problems = []

def need(ok, what):
    if not ok:
        problems.append(what)

archive = zipfile.ZipFile(sys.argv[1])
need(archive.testzip() is None, "a checksum does not match")
names = archive.namelist()
parts = {name: ET.fromstring(archive.read(name)) for name in names}

types = parts.get("[Content_Types].xml")
need(types is not None and types.tag == CT + "Types", "content types root")
defaults = {d.get("Extension"): d.get("ContentType") for d in types.findall(CT + "Default")}
overrides = {o.get("PartName"): o.get("ContentType") for o in types.findall(CT + "Override")}
need(defaults == {"rels": "application/vnd.openxmlformats-package.relationships+xml",
                  "xml": "application/xml"}, "default content types")
need(overrides == {"/word/document.xml": MAIN + "document.main+xml",
                   "/word/styles.xml": MAIN + "styles+xml"}, "override content types")
for name in overrides:
    need(name.lstrip("/") in names, "content types name a missing part " + name)
for name in names:
    need("/" + name in overrides or name.rsplit(".", 1)[-1] in defaults, "no type for " + name)

def relationships(part, base):
    root = parts[part]
    need(root.tag == R + "Relationships", part + " root")
    found = {}
    for r in root.findall(R + "Relationship"):
        target = posixpath.normpath(posixpath.join(base, r.get("Target")))
        need(target in names, part + " names a missing part " + target)
        found[r.get("Type")] = (r.get("Id"), target)
    return found

need(relationships("_rels/.rels", "") == {TYPES + "officeDocument": ("rId1", "word/document.xml")},
     "package relationships")
need(relationships("word/_rels/document.xml.rels", "word") ==
     {TYPES + "styles": ("rId1", "word/styles.xml")}, "document relationships")

styles = parts["word/styles.xml"]
need(styles.tag == W + "styles", "styles root")
ids = [s.get(W + "styleId") for s in styles.findall(W + "style")]
document = parts["word/document.xml"]
need(document.tag == W + "document", "document root")
body = document.find(W + "body")
need(len(body) > 0 and body[-1].tag == W + "sectPr", "section settings last")
paragraphs = []
for p in body.findall(W + "p"):
    style = p.find(W + "pPr/" + W + "pStyle")
    name = "" if style is None else style.get(W + "val")
    need(name == "" or name in ids, "unknown style " + name)
    text = ""
    for element in p.iter():
        if element.tag == W + "t":
            text += element.text or ""
        elif element.tag == W + "tab":
            text += "\t"
    paragraphs.append([name, text])
print(json.dumps({"problems": problems, "styles": ids, "paragraphs": paragraphs}))
)PY";

// The paragraphs a DOCX of `content` must hold, as [style, text].
nlohmann::json expectedParagraphs(const RecordingExportContent& content) {
    // Mirrors the order a document is laid out in: title, date line, section, then blocks. An
    // empty date line or section must leave no paragraph at all, whereas a Blank block must leave
    // an empty one.
    nlohmann::json paragraphs = nlohmann::json::array();
    paragraphs.push_back({"Title", content.title});
    if (!content.dateLine.empty()) paragraphs.push_back({"Subtitle", content.dateLine});
    if (!content.section.empty()) paragraphs.push_back({"Subtitle", content.section});
    for (const Block& block : content.blocks) {
        if (const auto* heading = std::get_if<Block::Heading>(&block.kind)) {
            // The level becomes part of the style id, so level 2 gives "Heading2", which the
            // script also looks up among the styles the document defines.
            paragraphs.push_back({"Heading" + std::to_string(heading->level), block.text});
        } else if (std::holds_alternative<Block::Bullet>(block.kind)) {
            // The script reads a w:tab element as a tab character, so a bullet comes back as the
            // sign, a tab and the text in one string.
            paragraphs.push_back({"ListBulletPlain", "\u2022\t" + block.text});
        } else {
            // Paragraph and Blank both end here. The empty style name is what the script reports
            // for a paragraph that names no style.
            paragraphs.push_back({"", block.text});
        }
    }
    return paragraphs;
}

const std::string kJapanese = "会議の議事録：予算は承認されました。";
const std::string kChinese = "会议纪要：预算已批准，下周发布。";
// Given as escapes in stored order, so the order of the letters does not depend on how an editor
// displays right-to-left text.
const std::string kHebrew = "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD";

// Every kind of block, marks that mean something to markup, CJK, right-to-left text and an
// emoji.
RecordingExportContent sample() {
    // The title holds both a tag and an already escaped ampersand. An exporter that forgets to
    // escape breaks the XML, and one that escapes or unescapes once too often changes the text
    // read back. Heading levels 1 to 3 are all present, so each heading style is put to use.
    return {"Weekly sync <b>&amp;",
            "2026-03-05T09:07:30Z",
            "Minutes",
            {{Block::Heading{1}, "Decisions"},
             {Block::Paragraph{}, "<b>&amp; **not bold** 'q' \"qq\""},
             {Block::Blank{}, ""},
             {Block::Bullet{}, "Owner: Ana"},
             {Block::Heading{2}, "Japanese"},
             {Block::Paragraph{}, kJapanese},
             {Block::Heading{3}, "Chinese"},
             {Block::Paragraph{}, kChinese},
             {Block::Paragraph{}, kHebrew},
             {Block::Paragraph{}, "smile \U0001F600 done"}}};
}

// googletest builds a new fixture object for each test, so each has its own scratch folder and
// file names need to be distinct only within one test.
class DocumentExportFilesTest : public ::testing::Test {
protected:
    // Returns the path as a string because that is the form the tools' argument lists take.
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::filesystem::path path = scratch_ / name;
        writeAtomically(path, bytes);
        return path.string();
    }

    std::string pdfInfo(const std::string& path) {
        const ToolResult info = runTool("pdfinfo", {path});
        // The ASSERT macros work only in functions returning void, so the helpers that return a
        // value record a failure with EXPECT and carry on.
        EXPECT_EQ(info.status, 0) << info.out;
        return info.out;
    }
    // Counts pages by asking pdfinfo about a real file. The same file name serves each call, so a
    // test that calls this repeatedly keeps only its latest rendering under that name.
    int pages(const Bytes& pdf) {
        return std::stoi(infoField(pdfInfo(write("pages.pdf", pdf)), "Pages"));
    }

    // Options have to come before the file, and the final "-" sends the text to standard output,
    // where runTool can collect it. Passing -f 3 -l 3, for example, limits the reading to the
    // third page.
    std::vector<std::string> textLines(const std::string& path,
                                       std::vector<std::string> options = {}) {
        options.push_back(path);
        options.push_back("-");
        const ToolResult text = runTool("pdftotext", options);
        EXPECT_EQ(text.status, 0);
        return nonEmptyLines(text.out);
    }

    nlohmann::json docxReading(const std::string& path) {
        // With -c the script itself is an argument, and the path after it becomes sys.argv[1]
        // inside the script.
        const ToolResult check = runTool("python3", {"-c", kDocxCheck, path});
        EXPECT_EQ(check.status, 0) << check.out;
        // The false turns off exceptions, so malformed output becomes a discarded value and the
        // next check can print what the script really wrote.
        const nlohmann::json reading = nlohmann::json::parse(check.out, nullptr, false);
        EXPECT_TRUE(reading.is_object()) << check.out;
        // Comparing the whole list with an empty one, instead of its size, puts the text of each
        // problem into the failure message.
        EXPECT_EQ(reading.value("problems", nlohmann::json::array()), nlohmann::json::array());
        return reading;
    }

    ScratchFolder scratch_;
};

TEST_F(DocumentExportFilesTest, PdfInformationTextAndFonts) {
    const std::string path =
        write("sample.pdf", Export::render(sample(), RecordingDocumentFormat::pdf));
    const std::string info = pdfInfo(path);
    EXPECT_EQ(infoField(info, "Title"), "Weekly sync <b>&amp;");
    EXPECT_EQ(infoField(info, "Creator"), "Dovra Voice");
    EXPECT_EQ(infoField(info, "Pages"), "1");
    // Only a part of the field is compared, since pdfinfo may add the name of the paper after the
    // measurements.
    EXPECT_THAT(infoField(info, "Page size"), HasSubstr("595.28 x 841.89 pts"));

    // Everything in order, printed as it stands: no markup, no escaping.
    EXPECT_THAT(textLines(path),
                ElementsAre("Weekly sync <b>&amp;", "2026-03-05T09:07:30Z", "Minutes", "Decisions",
                            "<b>&amp; **not bold** 'q' \"qq\"", "\u2022 Owner: Ana", "Japanese",
                            kJapanese, "Chinese", kChinese, kHebrew, "smile \U0001F600 done"));

    // Every font is embedded, the CJK one among them.
    const ToolResult fonts = runTool("pdffonts", {path});
    ASSERT_EQ(fonts.status, 0);
    std::vector<std::string> rows;
    std::istringstream in(fonts.out);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    // pdffonts prints a heading and a row of dashes first, so more than two rows means at least
    // one font was listed. Without this check the loop below could pass by never running.
    ASSERT_GT(rows.size(), 2u) << fonts.out;
    bool cjk = false;
    for (std::size_t i = 2; i < rows.size(); ++i) {
        std::istringstream columns(rows[i]);
        std::vector<std::string> cells;
        for (std::string cell; columns >> cell;) cells.push_back(cell);
        ASSERT_GE(cells.size(), 6u) << rows[i];
        // Counted from the end because the type column can itself contain a space. The last five
        // cells are emb, sub, uni and the two numbers of the object id, so a nine-cell row with
        // the type "CID TrueType" has emb at index 4.
        EXPECT_EQ(cells[cells.size() - 5], "yes") << rows[i];  // emb
        // Searched for within the name, since the name of an embedded subset carries a prefix
        // before the font's own.
        cjk = cjk || cells[0].find("NotoSansCJK") != std::string::npos;
    }
    EXPECT_TRUE(cjk) << fonts.out;
}

TEST_F(DocumentExportFilesTest, WrappedBulletLinesStart14PointsRightOfTheBullet) {
    std::string words;
    // With "first" this makes 61 words, enough to run over one line, so there is a wrapped line to
    // measure.
    for (int i = 0; i < 60; ++i) words += " word" + std::to_string(i);
    const RecordingExportContent content{"T", "", "", {{Block::Bullet{}, "first" + words}}};
    const std::string path =
        write("bullet.pdf", Export::render(content, RecordingDocumentFormat::pdf));
    const ToolResult boxes = runTool("pdftotext", {"-bbox-layout", path, "-"});
    ASSERT_EQ(boxes.status, 0);
    const std::vector<PlacedWord> placed = placedWords(boxes.out);

    std::optional<PlacedWord> bullet, first, wrapped;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        // The bullet sign is a word of its own in the tool's output, and the word right after it
        // is the start of the text. The at() throws if nothing follows the sign.
        if (placed[i].text == "\u2022") {
            bullet = placed[i];
            first = placed.at(i + 1);
        } else if (bullet && placed[i].line > bullet->line && !wrapped) {
            // Takes the first word of the first line below the bullet. The check that wrapped is
            // still unset keeps later lines from replacing it.
            wrapped = placed[i];
        }
    }
    // All three are dereferenced below, so the test has to stop here if one was not found.
    ASSERT_TRUE(bullet && first && wrapped) << boxes.out;
    EXPECT_NEAR(bullet->xMin, Export::pageMargin, 0.1);
    EXPECT_EQ(first->text, "first");
    EXPECT_NEAR(first->xMin - bullet->xMin, 14, 0.5);  // the tab stops at the indent
    EXPECT_NEAR(wrapped->xMin - bullet->xMin, 14, 0.1);
}

TEST_F(DocumentExportFilesTest, PagesTakeWholeLinesAndNoEmptyPageFollows) {
    const RecordingExportContent titleOnly{"Only the title", "", "", {}};
    // The smallest document: with no blocks after the title there must still be one page, and no
    // empty second one.
    EXPECT_EQ(pages(Export::render(titleOnly, RecordingDocumentFormat::pdf)), 1);

    // Where the second page of numbered one-line paragraphs ends...
    auto numbered = [](int count) {
        RecordingExportContent content{"Numbered", "", "", {}};
        for (int i = 1; i <= count; ++i) {
            content.blocks.push_back({Block::Paragraph{}, "Line " + std::to_string(i)});
        }
        return content;
    };
    // 200 lines are taken to be more than two pages hold. The checks on the third page's text stop
    // the test if that ceases to be true.
    const std::string many =
        write("many.pdf", Export::render(numbered(200), RecordingDocumentFormat::pdf));
    const std::vector<std::string> third = textLines(many, {"-f", "3", "-l", "3"});
    ASSERT_FALSE(third.empty());
    ASSERT_EQ(third.front().rfind("Line ", 0), 0u) << third.front();
    const int lastOnSecond = std::stoi(third.front().substr(5)) - 1;
    // ...so that many fill exactly two pages, and one more starts a third.
    EXPECT_EQ(pages(Export::render(numbered(lastOnSecond), RecordingDocumentFormat::pdf)), 2);
    EXPECT_EQ(pages(Export::render(numbered(lastOnSecond + 1), RecordingDocumentFormat::pdf)), 3);
}

TEST_F(DocumentExportFilesTest, TheFiveThousandthPageIsTheLast) {
    // A text rectangle 28.5 pt high holds the 20 pt title line or one 11 pt line, not two.
    constexpr double margin = 10;
    // The margin is taken off at top and bottom, so the page is 48.5 pt high for 28.5 pt of text.
    // With one line to a page, the page count is the number of paragraphs plus one for the title.
    constexpr double height = 28.5 + 2 * margin;
    auto paragraphs = [](int count) {
        RecordingExportContent content{"T", "", "", {}};
        content.blocks.assign(static_cast<std::size_t>(count), {Block::Paragraph{}, "p"});
        return content;
    };
    // Confirms the one-line-per-page arithmetic on a small document (the title and two paragraphs
    // on three pages) before the large counts below rely on it.
    ASSERT_EQ(pages(Export::pdf(paragraphs(2), 300, height, margin)), 3);

    // 4,999 paragraphs and the title come to exactly 5,000 pages, the largest count that must
    // still succeed.
    EXPECT_EQ(pages(Export::pdf(paragraphs(4999), 300, height, margin)), 5000);
    try {
        Export::pdf(paragraphs(5000), 300, height, margin);
        // Reached only if no exception was thrown. An exception of another type would not be
        // caught here and would fail the test as well.
        ADD_FAILURE() << "5,001 pages were made";
    } catch (const RecordingDocumentError& error) {
        EXPECT_EQ(error.kind, RecordingDocumentError::Kind::tooLong);
    }
}

TEST_F(DocumentExportFilesTest, PdfRefusals) {
    using Kind = RecordingDocumentError::Kind;
    struct Case {
        const char* name;
        double width, height, margin;
        Kind expected;
    };
    const double w = Export::pageWidth;
    const double h = Export::pageHeight;
    // Two kinds of refusal are told apart: a page size that is not a positive finite number is a
    // pdfContext error, and a valid page whose margins leave no room for text is a layout error.
    // The "no height" row leaves no room either yet expects pdfContext, so the page size has to be
    // judged first. In the "too low" row, 118.4 pt less two margins of 56.7 leaves 5 pt.
    const Case cases[] = {
        {"margin of half the width", w, h, w / 2, Kind::layout},
        {"margin beyond half the width", w, h, w / 2 + 1, Kind::layout},
        {"too low for the title line", w, 2 * 56.7 + 5, 56.7, Kind::layout},
        {"margin not a number", w, h, std::nan(""), Kind::layout},
        {"width not a number", std::nan(""), h, 56.7, Kind::pdfContext},
        {"no height", w, 0, 0, Kind::pdfContext},
        {"negative width", -w, h, 0, Kind::pdfContext},
        {"infinite height", w, INFINITY, 56.7, Kind::pdfContext},
    };
    for (const Case& c : cases) {
        try {
            Export::pdf(sample(), c.width, c.height, c.margin);
            ADD_FAILURE() << c.name << ": made a document";
        } catch (const RecordingDocumentError& error) {
            EXPECT_EQ(error.kind, c.expected) << c.name;
        }
    }
}

TEST_F(DocumentExportFilesTest, DocxPassesZipToolsAndReadsBackAsWritten) {
    const std::string path =
        write("sample.docx", Export::render(sample(), RecordingDocumentFormat::docx));

    // The -t option unpacks each entry in memory and compares its checksum, so damage is noticed
    // without writing anything out.
    const ToolResult tested = runTool("unzip", {"-t", path});
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_THAT(tested.out, HasSubstr("No errors detected"));

    const ToolResult listed = runTool("zipinfo", {path});
    EXPECT_EQ(listed.status, 0) << listed.out;
    std::vector<std::string> entries;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
        // Only rows for entries begin with file permissions. The archive heading and the closing
        // summary are passed over.
        if (line.rfind("-rw", 0) != 0) continue;
        // "stor" marks an entry kept without compression. The start of 1980 is the earliest time a
        // ZIP entry can hold, so the entry times do not depend on when the export was made.
        EXPECT_THAT(line, AllOf(HasSubstr(" stor "), HasSubstr(" 80-Jan-01 00:00 "))) << line;
        // The name is the last column, and none of the expected names contains a space, so
        // everything after the last space is the name.
        entries.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_THAT(entries,
                ElementsAre("[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                            "word/styles.xml", "word/document.xml"));

    const nlohmann::json reading = docxReading(path);
    // The null default differs from every array, so a reading without "paragraphs" fails instead
    // of throwing.
    EXPECT_EQ(reading.value("paragraphs", nlohmann::json()), expectedParagraphs(sample()));
    // The order of the styles is compared too. "Normal" belongs to the list although no paragraph
    // names it.
    EXPECT_EQ(reading.value("styles", nlohmann::json()),
              nlohmann::json({"Normal", "Title", "Subtitle", "Heading1", "Heading2", "Heading3",
                              "ListBulletPlain"}));
}

TEST_F(DocumentExportFilesTest, ControlCharactersAloneAreDropped) {
    // The form feed inside the word must vanish without a gap, while the line break between words
    // must become a single space, giving "Title next".
    Recording recording("1", "Ti\ftle\r\nnext", Date{0}, RecordingSource::recording,
                        RecordingState::ready);
    recording.transcript = "a\u0007b\u007F\u0085c " + kHebrew + " \U0001F600\r\n" + kJapanese;
    // The length is passed because a plain conversion would stop at the zero byte. Nine bytes go
    // in and the eight of "dateline" come out.
    const RecordingExportContent content = Export::content(
        recording, RecordingExportKind::transcript, std::string("date\0line", 9), "");
    ASSERT_EQ(content.title, "Title next");
    ASSERT_EQ(content.dateLine, "dateline");

    const std::string docx = write("controls.docx", Export::docx(content));
    using Json = nlohmann::json;
    // Json::array is spelled out since nlohmann turns a braced list of pairs that each begin with
    // a string into an object.
    EXPECT_EQ(
        docxReading(docx).value("paragraphs", Json()),
        Json::array({Json::array({"Title", "Title next"}), Json::array({"Subtitle", "dateline"}),
                     Json::array({"", "abc " + kHebrew + " \U0001F600"}),
                     Json::array({"", kJapanese})}));

    const std::string pdf =
        write("controls.pdf", Export::render(content, RecordingDocumentFormat::pdf));
    const std::vector<std::string> lines = textLines(pdf);
    // The lines are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Title next");
    EXPECT_EQ(lines[1], "dateline");
    // pdftotext orders a mixed-direction line its own way: every piece is there, nothing else.
    EXPECT_THAT(lines[2], AllOf(HasSubstr("abc"), HasSubstr(kHebrew), HasSubstr("\U0001F600")));
    // Equal length closes the gap left by the substring checks: with all the pieces there, an
    // extra character would make the line longer than 26 bytes. The embedding marks are already
    // gone by this point.
    EXPECT_EQ(lines[2].size(), std::string("abc " + kHebrew + " \U0001F600").size());
    EXPECT_EQ(lines[3], kJapanese);
}

// Minutes as the service writes them, made through the processor against the stand-in.
class MinutesExportHttpTest : public ProcessorHttpTest {};

TEST_F(MinutesExportHttpTest, MinutesFromTheServiceExportWithTheirStructure) {
    // Both parts are given text and marked as no longer pending, then joined into the transcript,
    // so there is finished text to make minutes from without any transcription.
    const std::string id = recording(2, [](Recording& r) {
        r.parts[0].pending = false;
        r.parts[0].text = "go forward ten meters";
        r.parts[1].pending = false;
        r.parts[1].text = "turn left";
        r.original = r.partText();
        r.transcript = r.original;
    });
    processor_->makeMinutes(id, "concise", false, false, {});
    // Read back from the store, so the export starts from what was saved.
    const Recording made = stored(id);
    ASSERT_TRUE(made.minutes);
    // Makes sure the minutes really contain heading, bullet and bold marks. Otherwise the checks
    // below could pass without any markup having been interpreted.
    ASSERT_THAT(made.minutes->text, AllOf(HasSubstr("# "), HasSubstr("- **")));

    const RecordingExportContent content =
        Export::content(made, RecordingExportKind::minutes, "2026-03-05", "Minutes");
    // "# Minutes" must turn into a level 1 heading and "- **go** forward ten meters" into a bullet
    // whose bold marks are gone.
    EXPECT_THAT(content.blocks, ElementsAre(Block{Block::Heading{1}, "Minutes"},
                                            Block{Block::Bullet{}, "go forward ten meters"},
                                            Block{Block::Bullet{}, "turn left"}));

    ScratchFolder files;
    const std::filesystem::path pdf = files / "minutes.pdf";
    writeAtomically(pdf, Export::render(content, RecordingDocumentFormat::pdf));
    const ToolResult text = runTool("pdftotext", {pdf.string(), "-"});
    // "Minutes" comes twice: once as the section label passed to content(), once as the heading
    // inside the minutes themselves.
    EXPECT_THAT(nonEmptyLines(text.out),
                ElementsAre("Meeting", "2026-03-05", "Minutes", "Minutes",
                            "\u2022 go forward ten meters", "\u2022 turn left"));

    const std::filesystem::path docx = files / "minutes.docx";
    writeAtomically(docx, Export::render(content, RecordingDocumentFormat::docx));
    const ToolResult check = runTool("python3", {"-c", kDocxCheck, docx.string()});
    ASSERT_EQ(check.status, 0) << check.out;
    // The expectation is built from the parsed content, so this checks the DOCX writer, while the
    // block comparison above checks the parsing.
    EXPECT_EQ(nlohmann::json::parse(check.out).at("paragraphs"), expectedParagraphs(content));
}

}  // namespace
}  // namespace dovra::test
