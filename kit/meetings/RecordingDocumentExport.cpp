/*
 * Turns a recording's transcript or minutes into the blocks that the PDF and DOCX writers lay out.
 * Raw text comes from RecordingExport::text, passes through sanitize and is then read line by line
 * in parseBlocks, while content adds the head fields and render hands the result to one of the two
 * writers. Cleaning has to come before line splitting, because it is what reduces the different
 * line breaks to the single one that the splitter looks for. Nothing is kept between calls.
 */
#include "meetings/RecordingDocumentExport.hpp"

#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"
#include "meetings/RecordingExport.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace dovra {
namespace {

// The gap between U+D7FF and U+E000 leaves out the surrogates. A carriage return is not listed
// because sanitize turns it into a line feed before asking here.
bool keptInDocument(UChar32 c) {
    return c == 0x09 || c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Works byte by byte, which cannot damage UTF-8 as long as both characters are ASCII: bytes of
// longer sequences are 0x80 or above.
std::string replacing(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// One line of a document's head (date line, section): sanitized, breaks as spaces.
std::string headLine(std::string_view text) {
    // Sanitizing first means that "a\r\nb" holds one break by the time it is replaced, so it
    // becomes "a b" with a single space.
    return replacing(RecordingDocumentExport::sanitize(text), '\n', ' ');
}

// The whole cluster is compared, so a hyphen or asterisk carrying a combining mark does not count
// as a bullet.
bool isBulletMark(std::string_view cluster) {
    return cluster == "-" || cluster == "*" || cluster == "\u2022";
}

// The leading "#" characters of a trimmed minutes line, and whether a space character follows
// them; `rest` is what comes after that space.
struct HeadingMarks {
    std::size_t count = 0;
    bool spaceFollows = false;
    std::size_t restStart = 0;
};

HeadingMarks headingMarks(std::string_view line) {
    HeadingMarks marks;
    std::size_t offset = 0;
    // The callback returns true to go on and false to stop at the first cluster that is not "#".
    // For "## Plan" it stops at the space with count 2 and restStart 3, leaving "Plan". A line of
    // "#" alone never reaches the lower half, so spaceFollows stays false and the line is no
    // heading.
    forEachGrapheme(line, [&](std::string_view cluster) {
        offset += cluster.size();
        if (cluster == "#") {
            ++marks.count;
            return true;
        }
        marks.spaceFollows = cluster == " ";
        marks.restStart = offset;
        return false;
    });
    return marks;
}

// The text of a bullet line ("-", "*" or "•", then a space), or nothing.
std::optional<std::string_view> bulletText(std::string_view line) {
    int seen = 0;
    bool bullet = false;
    std::size_t offset = 0;
    forEachGrapheme(line, [&](std::string_view cluster) {
        offset += cluster.size();
        ++seen;
        if (seen == 1) {
            bullet = isBulletMark(cluster);
            return bullet;
        }
        bullet = cluster == " ";
        return false;
    });
    // A lone "-" leaves bullet true after one cluster, so the count is needed to reject it. For "-
    // item" offset is 2; for "• item" it is 4, as that mark takes three bytes. The result is a
    // view into the caller's line.
    if (!bullet || seen < 2) return std::nullopt;
    return line.substr(offset);
}

}  // namespace

const char* toString(RecordingDocumentFormat format) {
    return format == RecordingDocumentFormat::pdf ? "pdf" : "docx";
}

std::optional<RecordingDocumentFormat> recordingDocumentFormatFromString(std::string_view text) {
    // Matching against toString keeps both directions in step. The comparison is exact, so "PDF"
    // is not recognized.
    for (RecordingDocumentFormat format : allRecordingDocumentFormats) {
        if (text == toString(format)) return format;
    }
    return std::nullopt;
}

const char* toString(RecordingDocumentError::Kind kind) {
    switch (kind) {
        case RecordingDocumentError::Kind::layout:
            return "layout";
        case RecordingDocumentError::Kind::tooLong:
            return "tooLong";
        case RecordingDocumentError::Kind::pdfContext:
            return "pdfContext";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "layout";
}

// Inside the initializers toString reads the parameter, not the member of the same name, which is
// not yet set while the base class is being built.
RecordingDocumentError::RecordingDocumentError(Kind kind)
    : std::runtime_error(std::string("document export: ") + toString(kind)), kind(kind) {}

std::string RecordingDocumentExport::sanitize(std::string_view input) {
    std::string storage;
    const std::string_view text = validUtf8View(input, storage);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::string clean;
    clean.reserve(text.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c;
        // This macro checks neither bounds nor form, so it depends on the well-formed text from
        // validUtf8View. It moves i past the character, which makes start to i its original bytes.
        U8_NEXT_UNSAFE(bytes, i, c);
        if (c == '\r') {
            if (i < length && bytes[i] == '\n') ++i;
            clean += '\n';
        } else if (c == 0x2028 || c == 0x2029) {
            clean += '\n';
        } else if (keptInDocument(c)) {
            clean.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return clean;
}

RecordingExportContent RecordingDocumentExport::content(const Recording& recording,
                                                        RecordingExportKind kind,
                                                        std::string_view dateLine,
                                                        std::string_view section) {
    RecordingExportContent made;
    // Trimming comes last so that breaks and tabs at the ends, by then spaces, go too:
    // "\tWeekly\nsync " becomes "Weekly sync".
    made.title =
        trimWhitespaces(replacing(replacing(sanitize(recording.title), '\n', ' '), '\t', ' '));
    if (made.title.empty()) made.title = "Recording";
    made.dateLine = headLine(dateLine);
    made.section = headLine(section);
    made.blocks =
        parseBlocks(RecordingExport::text(recording, kind), kind == RecordingExportKind::minutes);
    return made;
}

std::vector<RecordingExportBlock> RecordingDocumentExport::parseBlocks(std::string_view text,
                                                                       bool minutes) {
    using Block = RecordingExportBlock;
    // The line views below point into this string, so it must live as long as the loop; the blocks
    // take copies.
    const std::string clean = sanitize(text);
    std::vector<Block> blocks;
    std::size_t start = 0;
    // The comparison includes the size so that the part after a final break is read as an empty
    // line. The last line sets start to size + 1, which ends the loop.
    while (start <= clean.size()) {
        std::size_t end = clean.find('\n', start);
        if (end == std::string::npos) end = clean.size();
        const std::string_view line = std::string_view(clean).substr(start, end - start);
        start = end + 1;

        const std::string trimmed = trimWhitespaces(line);
        if (trimmed.empty()) {
            if (!blocks.empty() && !std::holds_alternative<Block::Blank>(blocks.back().kind)) {
                blocks.push_back({Block::Blank{}, {}});
            }
            continue;
        }
        if (!minutes) {
            blocks.push_back({Block::Paragraph{}, std::string(line)});
            continue;
        }
        // Marks are looked for in the trimmed line, so indented headings and bullets count as
        // well.
        const HeadingMarks marks = headingMarks(trimmed);
        if (marks.count > 0 && marks.spaceFollows) {
            // "#### Notes" has four marks and becomes a level 3 heading.
            const int level = static_cast<int>(std::min<std::size_t>(marks.count, 3));
            blocks.push_back(
                {Block::Heading{level}, RecordingExport::withoutInlineMarks(
                                            std::string_view(trimmed).substr(marks.restStart))});
            continue;
        }
        if (const auto bullet = bulletText(trimmed)) {
            blocks.push_back({Block::Bullet{}, RecordingExport::withoutInlineMarks(*bullet)});
            continue;
        }
        // Uses the untrimmed line, so a paragraph keeps its indentation.
        blocks.push_back({Block::Paragraph{}, RecordingExport::withoutInlineMarks(line)});
    }
    // Leading blanks were never added, so only the end needs clearing.
    while (!blocks.empty() && std::holds_alternative<Block::Blank>(blocks.back().kind)) {
        blocks.pop_back();
    }
    return blocks;
}

Bytes RecordingDocumentExport::render(const RecordingExportContent& content,
                                      RecordingDocumentFormat format) {
    // The DOCX writer takes no page size; it carries the same A4 page and margin in its own units.
    if (format == RecordingDocumentFormat::docx) return docx(content);
    return pdf(content, pageWidth, pageHeight, pageMargin);
}

}  // namespace dovra
