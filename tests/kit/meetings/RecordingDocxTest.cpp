// The DOCX writer read back by the test's own ZIP reader, with zlib's crc32 as the independent
// checksum; its paragraphs, escaping and stored-ZIP limits.

#include "ZipRecords.hpp"
#include "meetings/RecordingDocumentExport.hpp"
#include "meetings/StoredZipWriter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Block = RecordingExportBlock;
namespace Export = RecordingDocumentExport;

// The inner call with Z_NULL returns zlib's starting value. The result type of zlib can be wider
// than 32 bits, hence the cast before it is compared with ZIP fields.
std::uint32_t zlibCrc(const Bytes& bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// Whether only white space lies between some ">" and the next "<".
bool whiteSpaceBetweenElements(const std::string& xml) {
    // Looks from each ">" to the next character that is not white space. "<a> <b/>" is reported,
    // "<t> x</t>" is not, since text follows the space. A text element holding only spaces would
    // be reported too, so sample() must not contain one.
    for (std::size_t close = xml.find('>'); close != std::string::npos;
         close = xml.find('>', close + 1)) {
        const std::size_t next = xml.find_first_not_of(" \t\r\n", close + 1);
        // `close + 1` means that nothing lies between, and npos means that only white space is
        // left up to the end of the text.
        if (next != close + 1 && next != std::string::npos && xml[next] == '<') return true;
    }
    return false;
}

// Has a block of each kind, characters that need escaping and text beyond ASCII.
// BodyParagraphsFollowTheContent spells out the XML of this content, so a change here needs one
// there.
RecordingExportContent sample() {
    return {"Weekly sync",
            "2026-03-05T09:07:30Z",
            "Minutes",
            {{Block::Heading{1}, "Decisions"},
             {Block::Paragraph{}, "Budget <approved> & \"signed\""},
             {Block::Blank{}, ""},
             {Block::Bullet{}, "Owner: Ana"},
             {Block::Heading{3}, "会議"}}};
}

// The XML text of the entry `name` of a DOCX.
std::string part(const Bytes& docx, const std::string& name) {
    for (const test::ZipEntry& entry : test::ZipReader(docx).read().entries) {
        if (entry.localName == name) return stringOf(entry.data);
    }
    // ADD_FAILURE marks the test as failed and goes on. The fatal macros return without a value
    // and would not compile in a function that returns a string.
    ADD_FAILURE() << "no entry " << name;
    return {};
}

// What lies between <w:body> and <w:sectPr>.
std::string bodyParagraphs(const RecordingExportContent& content) {
    const std::string document = part(Export::docx(content), "word/document.xml");
    const std::size_t begin = document.find("<w:body>");
    const std::size_t end = document.find("<w:sectPr>");
    // The returned words match no expected XML, so the caller's comparison fails with a readable
    // reason.
    if (begin == std::string::npos || end == std::string::npos) return "missing body";
    // 8 is the length of "<w:body>".
    return document.substr(begin + 8, end - begin - 8);
}

// Checks the archive as a chain: the local entries fill the file from offset 0, the central
// directory begins where they end, and the end record closes the file.
TEST(RecordingDocxTest, ArchiveRecordsFieldByField) {
    const Bytes docx = Export::docx(sample());
    const test::ZipArchive archive = test::ZipReader(docx).read();

    const test::ZipEndRecord& end = archive.end;
    EXPECT_EQ(end.signature, 0x06054B50u);
    EXPECT_EQ(end.disk, 0);
    EXPECT_EQ(end.centralDisk, 0);
    EXPECT_EQ(end.entriesOnDisk, 5);
    EXPECT_EQ(end.entries, 5);
    EXPECT_EQ(end.commentLength, 0);
    // The end record takes 22 bytes when it has no comment, so this sum leaves no room for a gap
    // or for trailing bytes.
    EXPECT_EQ(std::size_t{end.centralOffset} + end.centralSize + 22, docx.size());

    std::vector<std::string> names;
    std::size_t expectedOffset = 0;
    for (const test::ZipEntry& entry : archive.entries) {
        names.push_back(entry.localName);
        SCOPED_TRACE(entry.localName);
        // The local entries lie one after the other from the start.
        EXPECT_EQ(entry.localOffset, expectedOffset);
        // A local header has 30 fixed bytes, then the name and the data. The first name,
        // "[Content_Types].xml", has 19 characters, so the second entry must start at 49 plus the
        // size of the first part.
        expectedOffset += 30 + entry.localName.size() + entry.data.size();

        const test::ZipLocalHeader& l = entry.local;
        EXPECT_EQ(l.signature, 0x04034B50u);
        EXPECT_EQ(l.versionNeeded, 20);
        EXPECT_EQ(l.flags, 0x0800);
        // Method 0 stores the data as it is, which is why both sizes below must be equal. The flag
        // 0x0800 declares the names to be UTF-8.
        EXPECT_EQ(l.method, 0);
        EXPECT_EQ(l.time, 0);
        // A constant, the first of January 1980 in DOS form. With a real time stamp, equal content
        // would not give equal bytes.
        EXPECT_EQ(l.date, 0x0021);
        EXPECT_EQ(l.crc, zlibCrc(entry.data));
        EXPECT_EQ(l.size, entry.data.size());
        EXPECT_EQ(l.compressedSize, l.size);
        EXPECT_EQ(l.nameLength, entry.localName.size());
        EXPECT_EQ(l.extraLength, 0);

        // The central header repeats the local one. Its checksum and sizes are compared with `l`,
        // whose values were checked against the data above.
        const test::ZipCentralHeader& c = entry.central;
        EXPECT_EQ(c.signature, 0x02014B50u);
        EXPECT_EQ(c.versionMadeBy, 20);
        EXPECT_EQ(c.versionNeeded, 20);
        EXPECT_EQ(c.flags, 0x0800);
        EXPECT_EQ(c.method, 0);
        EXPECT_EQ(c.time, 0);
        EXPECT_EQ(c.date, 0x0021);
        EXPECT_EQ(c.crc, l.crc);
        EXPECT_EQ(c.compressedSize, l.size);
        EXPECT_EQ(c.size, l.size);
        EXPECT_EQ(c.nameLength, l.nameLength);
        EXPECT_EQ(c.extraLength, 0);
        EXPECT_EQ(c.commentLength, 0);
        EXPECT_EQ(c.diskStart, 0);
        EXPECT_EQ(c.internalAttributes, 0);
        EXPECT_EQ(c.externalAttributes, 0u);
        EXPECT_EQ(entry.centralName, entry.localName);

        // Each part: the declaration, one line feed, then one line with no white space between
        // elements.
        const std::string xml = stringOf(entry.data);
        const std::string declaration =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
        EXPECT_EQ(xml.substr(0, declaration.size()), declaration);
        // The declaration is cut off first, because its own line feed lies between a ">" and a "<"
        // and would be reported.
        const std::string rest = xml.substr(declaration.size());
        EXPECT_FALSE(whiteSpaceBetweenElements(rest)) << rest;
        EXPECT_EQ(rest.find('\n'), std::string::npos);
    }
    // After the loop the running offset is the end of the last entry.
    EXPECT_EQ(end.centralOffset, expectedOffset);
    // ElementsAre checks the order as well as the names.
    EXPECT_THAT(names,
                ElementsAre("[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                            "word/styles.xml", "word/document.xml"));
}

TEST(RecordingDocxTest, Crc32AgreesWithZlib) {
    Bytes everyByte(256);
    for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<std::uint8_t>(i);
    Bytes large(100'000);
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Spreads the index over the bits before taking a byte, so the buffer does not repeat
        // within its length and is the same on each run.
        large[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    EXPECT_EQ(Export::crc32({}), 0u);
    EXPECT_EQ(Export::crc32(bytesOf("123456789")), 0xCBF43926u);  // the standard check value
    for (const Bytes& bytes : {bytesOf("a"), bytesOf("会議 \U0001F44D"), everyByte, large}) {
        EXPECT_EQ(Export::crc32(bytes), zlibCrc(bytes));
    }
}

// Escaping also sanitizes: form feed and DEL go, CR LF becomes a line feed, and a tab stays. It
// does not recognize text that is already escaped, as "&amp;" becomes "&amp;amp;", so it must be
// applied once only.
TEST(RecordingDocxTest, EscapingTable) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
        {"a\fb\x7F"
         "c",
         "abc"},
        {"&amp;", "&amp;amp;"},
        {"**x** `y`", "**x** `y`"},
        {"会議 \U0001F44D \u05E9\u05DC\u05D5\u05DD", "会議 \U0001F44D \u05E9\u05DC\u05D5\u05DD"},
        {"a\r\nb\tc", "a\nb\tc"},
    };
    for (const Case& c : cases) EXPECT_EQ(Export::xmlEscape(c.text), c.expected) << c.text;
}

// Tabs cut the text into pieces within a single run. A piece that is not empty becomes a text
// element and each tab a tab element, so "\t\tz" gives two tabs and one text with no empty
// elements between. Whether there is a run at all is decided after sanitizing: a lone form feed
// leaves none.
TEST(RecordingDocxTest, ParagraphRunsAndTabs) {
    const std::string t = "<w:t xml:space=\"preserve\">";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string_view> style;
        std::string expected;
    };
    const Case cases[] = {
        {"empty: no run", "", std::nullopt, "<w:p></w:p>"},
        {"empty with a style", "", "Title",
         "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr></w:p>"},
        {"text", " two  spaces ", std::nullopt,
         "<w:p><w:r>" + t + " two  spaces </w:t></w:r></w:p>"},
        {"a tab between", "a\tb", std::nullopt,
         "<w:p><w:r>" + t + "a</w:t><w:tab/>" + t + "b</w:t></w:r></w:p>"},
        {"only a tab", "\t", std::nullopt, "<w:p><w:r><w:tab/></w:r></w:p>"},
        {"two tabs and a trailing piece", "\t\tz", std::nullopt,
         "<w:p><w:r><w:tab/><w:tab/>" + t + "z</w:t></w:r></w:p>"},
        {"line breaks become spaces", "a\r\nb\u2028c", std::nullopt,
         "<w:p><w:r>" + t + "a b c</w:t></w:r></w:p>"},
        {"escaped, form feed gone", "<&>\f", "Heading2",
         "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r>" + t +
             "&lt;&amp;&gt;</w:t></w:r></w:p>"},
        {"only a form feed: no run", "\f", std::nullopt, "<w:p></w:p>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Export::docxParagraph(c.text, c.style), c.expected) << c.name;
    }
}

TEST(RecordingDocxTest, BodyParagraphsFollowTheContent) {
    const std::string t = "<w:t xml:space=\"preserve\">";
    // `text` is the finished content of the run, not plain text, so callers wrap their words in
    // `t` and the closing tag.
    auto styled = [&](const std::string& style, const std::string& text) {
        return "<w:p><w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr><w:r>" + text +
               "</w:r></w:p>";
    };
    const std::string title = styled("Title", t + "Weekly sync</w:t>");

    // No date line and no section: no Subtitle; no blocks: the title alone.
    EXPECT_EQ(bodyParagraphs({"Weekly sync", "", "", {}}), title);
    EXPECT_EQ(bodyParagraphs({"Weekly sync", "", "Minutes", {}}),
              title + styled("Subtitle", t + "Minutes</w:t>"));

    // The order is title, date line, section, blocks. A blank block is written as "<w:p/>", unlike
    // the "<w:p></w:p>" that docxParagraph gives for empty text. The bullet is an ordinary
    // character with a tab after it, and the archive has no numbering part.
    EXPECT_EQ(bodyParagraphs(sample()),
              title + styled("Subtitle", t + "2026-03-05T09:07:30Z</w:t>") +
                  styled("Subtitle", t + "Minutes</w:t>") +
                  styled("Heading1", t + "Decisions</w:t>") + "<w:p><w:r>" + t +
                  "Budget &lt;approved&gt; &amp; &quot;signed&quot;</w:t></w:r></w:p>" + "<w:p/>" +
                  styled("ListBulletPlain", t + "\u2022</w:t><w:tab/>" + t + "Owner: Ana</w:t>") +
                  styled("Heading3", t + "会議</w:t>"));

    // A hand-made level outside 1 to 3 takes a style that exists.
    EXPECT_EQ(bodyParagraphs({"T", "", "", {{Block::Heading{7}, "x"}, {Block::Heading{0}, "y"}}}),
              styled("Title", t + "T</w:t>") + styled("Heading3", t + "x</w:t>") +
                  styled("Heading1", t + "y</w:t>"));
}

// Nothing from the clock or from chance may enter the file. render() with the docx format has to
// give the same bytes as docx() itself.
TEST(RecordingDocxTest, EqualContentGivesEqualBytes) {
    const Bytes first = Export::docx(sample());
    EXPECT_EQ(Export::docx(sample()), first);
    EXPECT_EQ(Export::render(sample(), RecordingDocumentFormat::docx), first);
    RecordingExportContent other = sample();
    other.blocks.back().text = "会議!";
    EXPECT_NE(Export::docx(other), first);
    // Only the document part depends on the content.
    EXPECT_EQ(part(Export::docx(other), "word/styles.xml"), part(first, "word/styles.xml"));
    EXPECT_THAT(part(first, "word/document.xml"), Not(HasSubstr("\f")));
}

TEST(RecordingDocxTest, StoredZipRefusesWhatItsFieldsCannotHold) {
    const Bytes none;
    // Gives "ok" or the kind of the refusal as text. An exception of another type is not caught
    // here and fails the test.
    auto refusal = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "ok";
        } catch (const RecordingDocumentError& error) {
            return toString(error.kind);
        }
    };
    StoredZipWriter names;
    EXPECT_EQ(refusal([&] { names.add(std::string(65'535, 'n'), none); }), "ok");
    EXPECT_EQ(refusal([&] { names.add(std::string(65'536, 'n'), none); }), "tooLong");
    // The refused name was not counted: the writer still holds the one entry added before.
    EXPECT_EQ(names.entryCount, 1);

    // 0xFFFF entries would read as a ZIP64 marker.
    StoredZipWriter many;
    // 65,534 entries are the most that fit, so the next one is refused, and finish() must still
    // give an archive that can be read.
    for (int i = 0; i < 65'534; ++i) many.add("e", none);
    EXPECT_EQ(refusal([&] { many.add("e", none); }), "tooLong");
    const test::ZipArchive archive = test::ZipReader(many.finish()).read();
    EXPECT_EQ(archive.end.entries, 65'534);
    // ASSERT, since back() on an empty vector would be undefined.
    ASSERT_EQ(archive.entries.size(), 65'534u);
    // An entry named "e" without data takes 30 + 1 = 31 bytes, and 65,533 of them stand before the
    // last.
    EXPECT_EQ(archive.entries.back().localOffset, 65'533u * 31);
}

}  // namespace
}  // namespace dovra
