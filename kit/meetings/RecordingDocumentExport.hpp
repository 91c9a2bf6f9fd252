#pragma once

#include "foundation/Bytes.hpp"
#include "meetings/Recording.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovra {

// One block of a document's body.
struct RecordingExportBlock {
    // A heading of level 1 to 3 (as read from minutes; a writer sets any other level like 3).
    struct Heading {
        int level = 1;
        bool operator==(const Heading&) const = default;
    };
    struct Paragraph {
        bool operator==(const Paragraph&) const = default;
    };
    struct Bullet {
        bool operator==(const Bullet&) const = default;
    };
    // An empty line between groups of blocks; its text is empty.
    struct Blank {
        bool operator==(const Blank&) const = default;
    };
    using Kind = std::variant<Heading, Paragraph, Bullet, Blank>;

    Kind kind = Paragraph{};
    std::string text;

    bool operator==(const RecordingExportBlock&) const = default;
};

// What the PDF and DOCX writers lay out: the title (never empty when made by
// RecordingDocumentExport::content), a date line and a section label (each may be empty), and
// the body's blocks.
struct RecordingExportContent {
    std::string title;
    std::string dateLine;
    std::string section;
    std::vector<RecordingExportBlock> blocks;

    bool operator==(const RecordingExportContent&) const = default;
};

enum class RecordingDocumentFormat { pdf, docx };

const char* toString(RecordingDocumentFormat format);
std::optional<RecordingDocumentFormat> recordingDocumentFormatFromString(std::string_view text);
inline constexpr std::array<RecordingDocumentFormat, 2> allRecordingDocumentFormats = {
    RecordingDocumentFormat::pdf, RecordingDocumentFormat::docx};

// The document writers' refusals: a page that takes no text (`layout`), a document beyond the
// page budget or the archive format's sizes (`tooLong`), a PDF output that cannot be made or
// fails (`pdfContext`). The partly written document is discarded.
class RecordingDocumentError : public std::runtime_error {
public:
    enum class Kind { layout, tooLong, pdfContext };

    explicit RecordingDocumentError(Kind kind);
    Kind kind;
};

const char* toString(RecordingDocumentError::Kind kind);

// A recording's transcript or minutes as a PDF or DOCX document. Everything here is a pure
// function of its inputs, builds in memory and needs no display; any thread may call it, and
// two exports may run at once.
namespace RecordingDocumentExport {

// The page every caller uses: A4 with a margin of 56.7 pt, in PDF points.
inline constexpr double pageWidth = 595.28;
inline constexpr double pageHeight = 841.89;
inline constexpr double pageMargin = 56.7;
// The most pages a PDF export makes.
inline constexpr int maximumPages = 5000;

// Line breaks unified to "\n" (CR LF, CR, U+2028, U+2029), then every scalar XML 1.0 cannot
// carry dropped: other C0 controls, U+007F-U+009F, U+FFFE and U+FFFF. Ill-formed UTF-8 reads as
// U+FFFD.
std::string sanitize(std::string_view text);

// The document of `kind` of `recording`: its sanitized title on one line, trimmed, "Recording"
// when empty; `dateLine` and `section` sanitized on one line (not trimmed); the blocks of the
// kind's raw text (RecordingExport::text).
RecordingExportContent content(const Recording& recording, RecordingExportKind kind,
                               std::string_view dateLine, std::string_view section);

// The blocks of a body, line by line. A transcript's non-empty lines are paragraphs exactly as
// they stand; minutes read as light Markdown: "# " to "### " (more "#" count as 3) make
// headings, "- ", "* " and "• " bullets, and the "**" and "`" marks go. Runs of empty lines
// become one blank between blocks, none at either end. Characters are user-perceived ones.
std::vector<RecordingExportBlock> parseBlocks(std::string_view text, bool minutes);

// The PDF of `content` on pages of `width` x `height` points with `margin` on every side.
// Throws RecordingDocumentError: `pdfContext` when the output cannot be made (a page size that
// is not a positive finite number included), `layout` when a page takes no line, `tooLong`
// when the text needs more than maximumPages pages.
Bytes pdf(const RecordingExportContent& content, double width, double height, double margin);

// The DOCX (a WordprocessingML package in a stored ZIP archive). Equal content gives equal
// bytes.
Bytes docx(const RecordingExportContent& content);

// `docx`, or `pdf` on the standard page.
Bytes render(const RecordingExportContent& content, RecordingDocumentFormat format);

// One "w:p" element: the style's "w:pPr" when `styleId` is given, then one run with the text
// (sanitized, line breaks as spaces) in "w:t" pieces split at tabs, each tab a "w:tab"; no run
// for an empty text.
std::string docxParagraph(std::string_view text, std::optional<std::string_view> styleId);
// Sanitized, with the five XML special characters as entity references.
std::string xmlEscape(std::string_view text);
// The CRC-32 of ZIP (reflected polynomial 0xEDB88320); 0 for no bytes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace RecordingDocumentExport

}  // namespace dovra
