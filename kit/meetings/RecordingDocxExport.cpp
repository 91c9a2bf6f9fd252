// The DOCX writer of RecordingDocumentExport: five fixed-template XML parts in a stored ZIP.

#include "meetings/RecordingDocumentExport.hpp"
#include "meetings/StoredZipWriter.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <variant>

namespace dovra {
namespace {

// Has to be the very first thing in a part, since XML allows nothing before its declaration; each
// builder therefore starts its string from it.
constexpr std::string_view kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";
// Ends in a slash because relationships appends the short type name directly.
constexpr std::string_view kRelationshipTypes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Tells a reader the type of each part in the package. The two defaults go by file extension; the
// overrides are needed because the document and the styles would otherwise count as plain XML.
// Part names start with a slash here, while the ZIP entries in docx do not, and a renamed part
// must change in both places.
std::string contentTypes() {
    std::string xml(kDeclaration);
    xml += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    xml +=
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
    xml += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    xml +=
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>";
    xml +=
        "<Override PartName=\"/word/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/"
        ">";
    xml += "</Types>";
    return xml;
}

// A relationships part holding the one relationship "rId1" of `type` to `target`.
std::string relationships(std::string_view type, std::string_view target) {
    // Type and target are inserted without escaping, so they must be plain text such as the
    // literals docx passes. A target is resolved from the folder of the part that owns the
    // relationships: "word/document.xml" from the package root, but just "styles.xml" from within
    // "word".
    std::string xml(kDeclaration);
    xml += "<Relationships xmlns=\"";
    xml += kRelationshipsNamespace;
    xml += "\"><Relationship Id=\"rId1\" Type=\"";
    xml += kRelationshipTypes;
    xml += type;
    xml += "\" Target=\"";
    xml += target;
    xml += "\"/></Relationships>";
    return xml;
}

// The size is in half points, so 32 means 16 pt. The outline level counts from zero, hence level 1
// writes 0. The style id must equal what headingStyleId returns for the same level.
std::string headingStyle(int level, int halfPoints) {
    const std::string n = std::to_string(level);
    return "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\"><w:name w:val=\"heading " +
           n +
           "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>"
           "<w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"80\"/>"
           "<w:outlineLvl w:val=\"" +
           std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"" +
           std::to_string(halfPoints) + "\"/></w:rPr></w:style>";
}

// The style ids defined here are the ones document refers to by name, so both must change
// together. Sizes are half points (22 is 11 pt), spacing is in twentieths of a point (80 is 4 pt),
// and an automatic line value counts 240 as one line, making 276 a spacing of 1.15.
std::string buildStyles() {
    std::string xml(kDeclaration);
    xml += "<w:styles xmlns:w=\"";
    xml += kWordNamespace;
    xml += "\">";
    xml +=
        "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
        "<w:lang w:val=\"en-US\" w:eastAsia=\"ja-JP\"/></w:rPr></w:rPrDefault><w:pPrDefault>"
        "<w:pPr><w:spacing w:after=\"80\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr>"
        "</w:pPrDefault></w:docDefaults>"
        "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
        "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
        "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr>"
        "<w:spacing w:after=\"60\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"40\"/></w:rPr>"
        "</w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Subtitle\"><w:name w:val=\"Subtitle\"/>"
        "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:rPr>"
        "<w:color w:val=\"666666\"/><w:sz w:val=\"20\"/></w:rPr></w:style>";
    xml += headingStyle(1, 32);
    xml += headingStyle(2, 28);
    xml += headingStyle(3, 24);
    // The tab stop and the hanging indent share the value 284, so the tab after the bullet mark
    // takes the first line's text to the same edge as the wrapped lines.
    xml +=
        "<w:style w:type=\"paragraph\" w:customStyle=\"1\" w:styleId=\"ListBulletPlain\">"
        "<w:name w:val=\"List Bullet Plain\"/><w:basedOn w:val=\"Normal\"/><w:pPr><w:tabs>"
        "<w:tab w:val=\"left\" w:pos=\"284\"/></w:tabs><w:spacing w:after=\"40\"/>"
        "<w:ind w:left=\"284\" w:hanging=\"284\"/></w:pPr></w:style>";
    xml += "</w:styles>";
    return xml;
}

// The same for every export; built on first use (a function-local static, so two first
// exports at once build it once).
const std::string& styles() {
    static const std::string text = buildStyles();
    return text;
}

// The style of a heading block; a level outside 1 to 3 takes the nearest style that exists.
std::string headingStyleId(int level) {
    // The clamp keeps the id within the three heading styles that exist: level 0 gives "Heading1"
    // and level 7 gives "Heading3".
    return "Heading" + std::to_string(level < 1 ? 1 : (level > 3 ? 3 : level));
}

// Builds the main part: title, then the date line and section when they are not empty, then one
// paragraph for each block in order. Text goes through docxParagraph, which does the cleaning and
// escaping, so nothing from the content is added to the XML directly.
std::string document(const RecordingExportContent& content) {
    using Block = RecordingExportBlock;
    std::string xml(kDeclaration);
    xml += "<w:document xmlns:w=\"";
    xml += kWordNamespace;
    xml += "\"><w:body>";
    xml += RecordingDocumentExport::docxParagraph(content.title, "Title");
    if (!content.dateLine.empty()) {
        xml += RecordingDocumentExport::docxParagraph(content.dateLine, "Subtitle");
    }
    if (!content.section.empty()) {
        xml += RecordingDocumentExport::docxParagraph(content.section, "Subtitle");
    }
    for (const Block& block : content.blocks) {
        // The block kind is chosen at compile time for each alternative. The last branch takes
        // whatever is not named above it, today just Blank; a new kind would silently come out as
        // an empty paragraph and lose its text.
        std::visit(
            [&](const auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, Block::Heading>) {
                    xml += RecordingDocumentExport::docxParagraph(block.text,
                                                                  headingStyleId(kind.level));
                } else if constexpr (std::is_same_v<K, Block::Paragraph>) {
                    xml += RecordingDocumentExport::docxParagraph(block.text, std::nullopt);
                } else if constexpr (std::is_same_v<K, Block::Bullet>) {
                    // The mark is ordinary text followed by a tab, not a Word list, so the package
                    // needs no numbering part. The tab becomes a "w:tab" in docxParagraph.
                    xml += RecordingDocumentExport::docxParagraph("\u2022\t" + block.text,
                                                                  "ListBulletPlain");
                } else {
                    xml += "<w:p/>";
                }
            },
            block.kind);
    }
    // The section properties must be the last element of the body. Measures are twentieths of a
    // point and mirror the shared page constants: 595.28 x 20 is about 11906, 841.89 x 20 about
    // 16838 and 56.7 x 20 is 1134. A change to those constants has to be repeated here by hand.
    xml +=
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" "
        "w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\" w:header=\"567\" "
        "w:footer=\"567\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    return xml;
}

// The span borrows the string's memory. In docx it mostly points into a temporary, which lives
// only until the end of the statement with the add call.
std::span<const std::uint8_t> bytesOfText(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::uint32_t RecordingDocumentExport::crc32(std::span<const std::uint8_t> bytes) {
    // Built once on first use, also when two threads arrive together. Each entry is the effect of
    // eight single-bit steps on one byte value: 128 is shifted down to 1 in seven steps, and the
    // eighth turns it into 0xEDB88320.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> made{};
        for (std::uint32_t index = 0; index < 256; ++index) {
            std::uint32_t value = index;
            for (int step = 0; step < 8; ++step) {
                value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            }
            made[index] = value;
        }
        return made;
    }();
    // The register starts with all bits set and is inverted at the end, as ZIP's checksum
    // requires. The text "123456789" gives 0xCBF43926, a handy check after any change.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string RecordingDocumentExport::xmlEscape(std::string_view text) {
    const std::string clean = sanitize(text);
    std::string escaped;
    escaped.reserve(clean.size());
    // One pass over the input, so the "&" of an entity just written is never escaped again: "A<B &
    // C" becomes "A&lt;B &amp; C". Bytes of multi-byte characters match no case and are copied as
    // they are.
    for (char c : clean) {
        switch (c) {
            case '"':
                escaped += "&quot;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string RecordingDocumentExport::docxParagraph(std::string_view text,
                                                   std::optional<std::string_view> styleId) {
    std::string paragraph = "<w:p>";
    // Without an id the paragraph falls back to the default style, Normal. The id is written
    // unescaped, so it must be a plain style name.
    if (styleId) {
        paragraph += "<w:pPr><w:pStyle w:val=\"";
        paragraph += *styleId;
        paragraph += "\"/></w:pPr>";
    }
    // Cleaning the whole text before the split means each kind of line break is already a line
    // feed and can be turned into a space; tabs survive to be split on.
    std::string clean = sanitize(text);
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::string run;
    std::size_t start = 0;
    // Each pass writes the piece before the next tab, then the tab. "a\t\tb" gives a piece, two
    // tabs and a piece, as the empty middle writes no "w:t". After a trailing tab start equals the
    // size, which substr accepts and answers with an empty piece.
    while (true) {
        const std::size_t tab = clean.find('\t', start);
        const std::string_view piece = std::string_view(clean).substr(
            start, tab == std::string::npos ? std::string::npos : tab - start);
        if (!piece.empty()) {
            // Without the preserve attribute a reader may drop spaces at the ends of a piece,
            // which would join words around a tab or lose an indent.
            run += "<w:t xml:space=\"preserve\">";
            run += xmlEscape(piece);
            run += "</w:t>";
        }
        if (tab == std::string::npos) break;
        run += "<w:tab/>";
        start = tab + 1;
    }
    if (!run.empty()) paragraph += "<w:r>" + run + "</w:r>";
    paragraph += "</w:p>";
    return paragraph;
}

// Puts the package together: content types, the relationships leading from the package to the
// document and from there to the styles, then those two parts. The entry names must match the
// targets and part names written inside the XML, or a reader cannot find the parts. Only the last
// entry depends on the content.
Bytes RecordingDocumentExport::docx(const RecordingExportContent& content) {
    StoredZipWriter zip;
    zip.add("[Content_Types].xml", bytesOfText(contentTypes()));
    zip.add("_rels/.rels", bytesOfText(relationships("officeDocument", "word/document.xml")));
    zip.add("word/_rels/document.xml.rels", bytesOfText(relationships("styles", "styles.xml")));
    zip.add("word/styles.xml", bytesOfText(styles()));
    zip.add("word/document.xml", bytesOfText(document(content)));
    return zip.finish();
}

}  // namespace dovra
