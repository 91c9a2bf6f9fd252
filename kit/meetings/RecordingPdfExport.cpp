// The PDF writer of RecordingDocumentExport: each piece of the document (title, date line,
// section, every block) is laid out by pango as plain text with an attribute list, and whole
// lines are flowed into the text rectangle page after page on a cairo PDF surface that writes
// into memory. Fonts come from fontconfig; pango's fallback finds CJK glyphs, and cairo embeds
// the subsets it uses.

#include "meetings/RecordingDocumentExport.hpp"
#include "platform/LateLibrary.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace dovra {
namespace {

// The layout and drawing libraries, opened on the first export rather than at every start.
constinit LateLibrary cairo{"libcairo.so.2"};
constinit LateLibrary pango{"libpango-1.0.so.0"};
constinit LateLibrary pangoCairo{"libpangocairo-1.0.so.0"};
// The object takes the C function's own name inside this namespace and hides the global one, so
// the calls below read like plain cairo and pango calls. decltype(::name) still names the header's
// declaration and supplies the signature.
#define DOVRA_LATE_CALL(library, name) \
    constinit LateFunction<decltype(::name)> name { library, #name }
DOVRA_LATE_CALL(cairo, cairo_create);
DOVRA_LATE_CALL(cairo, cairo_destroy);
DOVRA_LATE_CALL(cairo, cairo_move_to);
DOVRA_LATE_CALL(cairo, cairo_pdf_surface_create_for_stream);
DOVRA_LATE_CALL(cairo, cairo_pdf_surface_set_metadata);
DOVRA_LATE_CALL(cairo, cairo_show_page);
DOVRA_LATE_CALL(cairo, cairo_status);
DOVRA_LATE_CALL(cairo, cairo_surface_destroy);
DOVRA_LATE_CALL(cairo, cairo_surface_finish);
DOVRA_LATE_CALL(cairo, cairo_surface_status);
DOVRA_LATE_CALL(pango, pango_attr_font_desc_new);
DOVRA_LATE_CALL(pango, pango_attr_foreground_new);
DOVRA_LATE_CALL(pango, pango_attr_list_insert);
DOVRA_LATE_CALL(pango, pango_attr_list_new);
DOVRA_LATE_CALL(pango, pango_attr_list_unref);
DOVRA_LATE_CALL(pango, pango_context_set_round_glyph_positions);
DOVRA_LATE_CALL(pango, pango_font_description_free);
DOVRA_LATE_CALL(pango, pango_font_description_new);
DOVRA_LATE_CALL(pango, pango_font_description_set_absolute_size);
DOVRA_LATE_CALL(pango, pango_font_description_set_family);
DOVRA_LATE_CALL(pango, pango_font_description_set_weight);
DOVRA_LATE_CALL(pango, pango_layout_get_iter);
DOVRA_LATE_CALL(pango, pango_layout_iter_free);
DOVRA_LATE_CALL(pango, pango_layout_iter_get_baseline);
DOVRA_LATE_CALL(pango, pango_layout_iter_get_line_extents);
DOVRA_LATE_CALL(pango, pango_layout_iter_get_line_readonly);
DOVRA_LATE_CALL(pango, pango_layout_iter_next_line);
DOVRA_LATE_CALL(pango, pango_layout_new);
DOVRA_LATE_CALL(pango, pango_layout_set_attributes);
DOVRA_LATE_CALL(pango, pango_layout_set_font_description);
DOVRA_LATE_CALL(pango, pango_layout_set_indent);
DOVRA_LATE_CALL(pango, pango_layout_set_tabs);
DOVRA_LATE_CALL(pango, pango_layout_set_text);
DOVRA_LATE_CALL(pango, pango_layout_set_width);
DOVRA_LATE_CALL(pango, pango_layout_set_wrap);
DOVRA_LATE_CALL(pango, pango_tab_array_free);
DOVRA_LATE_CALL(pango, pango_tab_array_new_with_positions);
DOVRA_LATE_CALL(pangoCairo, pango_cairo_create_context);
DOVRA_LATE_CALL(pangoCairo, pango_cairo_show_layout_line);
#undef DOVRA_LATE_CALL

using Kind = RecordingDocumentError::Kind;

// One paragraph style of the document, in points.
struct PieceStyle {
    double size;
    bool bold;
    // 0 is black and 1 is white; colorChannel() turns it into a pango colour.
    double gray;
    // Space above the first line of the piece, dropped when that line starts a page.
    double before;
    // Space below the last line. It may carry used_ past the page's end, which just sends the next
    // line to a new page.
    double after;
    // Where wrapped lines start; the first line starts at 0, and tabs stop at multiples of it.
    double headIndent;
};

constexpr PieceStyle kTitle{20, true, 0, 0, 4, 0};
constexpr PieceStyle kDate{10, false, 0.4, 0, 6, 0};
constexpr PieceStyle kSection{10, true, 0.4, 0, 12, 0};
constexpr PieceStyle kHeading1{16, true, 0, 10, 4, 0};
constexpr PieceStyle kHeading2{14, true, 0, 10, 4, 0};
constexpr PieceStyle kHeading3{12, true, 0, 10, 4, 0};
constexpr PieceStyle kParagraph{11, false, 0, 0, 4, 0};
// The 14 serves twice: as the tab stop after the bullet sign and as the start of wrapped lines, so
// the text of a bullet forms one straight edge.
constexpr PieceStyle kBullet{11, false, 0, 0, 3, 14};
constexpr PieceStyle kBlank{11, false, 0, 0, 2, 0};

// The style is not owned: it points at one of the constants above, which outlive every piece.
struct Piece {
    std::string text;
    const PieceStyle* style;
};

// Any level other than 1 and 2 gets the smallest heading, so a level 5 heading is set at 12
// points.
const PieceStyle& headingStyle(int level) {
    if (level == 1) return kHeading1;
    if (level == 2) return kHeading2;
    return kHeading3;
}

std::vector<Piece> piecesOf(const RecordingExportContent& content) {
    using Block = RecordingExportBlock;
    // The writers take what content() makes; sanitizing again keeps hand-made content (control
    // characters, ill-formed UTF-8) from reaching pango, and changes nothing else.
    auto clean = [](std::string_view text) { return RecordingDocumentExport::sanitize(text); };
    std::vector<Piece> pieces;
    // The 3 stands for title, date line and section.
    pieces.reserve(content.blocks.size() + 3);
    // The title goes in even when empty, so there is at least one piece to place and the document
    // gets at least one page.
    pieces.push_back({clean(content.title), &kTitle});
    if (!content.dateLine.empty()) pieces.push_back({clean(content.dateLine), &kDate});
    if (!content.section.empty()) pieces.push_back({clean(content.section), &kSection});
    for (const Block& block : content.blocks) {
        std::visit(
            [&](const auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, Block::Heading>) {
                    pieces.push_back({clean(block.text), &headingStyle(kind.level)});
                } else if constexpr (std::is_same_v<K, Block::Paragraph>) {
                    pieces.push_back({clean(block.text), &kParagraph});
                } else if constexpr (std::is_same_v<K, Block::Bullet>) {
                    pieces.push_back({"\u2022\t" + clean(block.text), &kBullet});
                } else {
                    // Pango gives an empty text one line in the layout's font, so a blank block
                    // takes the height of an 11 point line plus 2 points.
                    pieces.push_back({std::string(), &kBlank});
                }
            },
            block.kind);
    }
    return pieces;
}

// The function object is a template argument, not a member, so the deleter has no state.
// unique_ptr does not call it for a null pointer.
template <class T, const auto& Free>
struct Freer {
    void operator()(T* object) const { Free(object); }
};
template <class T>
struct ObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};

using SurfacePtr = std::unique_ptr<cairo_surface_t, Freer<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Freer<cairo_t, cairo_destroy>>;
using ContextPtr = std::unique_ptr<PangoContext, ObjectUnref<PangoContext>>;
using LayoutPtr = std::unique_ptr<PangoLayout, ObjectUnref<PangoLayout>>;
using FontPtr =
    std::unique_ptr<PangoFontDescription, Freer<PangoFontDescription, pango_font_description_free>>;
using AttributesPtr = std::unique_ptr<PangoAttrList, Freer<PangoAttrList, pango_attr_list_unref>>;
using TabsPtr = std::unique_ptr<PangoTabArray, Freer<PangoTabArray, pango_tab_array_free>>;
using IterPtr = std::unique_ptr<PangoLayoutIter, Freer<PangoLayoutIter, pango_layout_iter_free>>;

// Cairo calls this from C code, which an exception must not cross. A failed allocation therefore
// becomes a write error, which pdf() finds in the surface's status.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<Bytes*>(closure)->insert(static_cast<Bytes*>(closure)->end(), data,
                                             data + length);
        return CAIRO_STATUS_SUCCESS;
    } catch (...) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

// Pango counts in 1/1024 of a point, so 14 points give 14336. The limit is tested while the value
// is still a double, because a huge page width would not fit an int.
int pangoUnits(double points) {
    const double units = points * PANGO_SCALE;
    return units >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(std::lround(units));
}

// Pango's channels run from 0 to 65535: a gray of 0.4 becomes 26214.
guint16 colorChannel(double gray) { return static_cast<guint16>(std::lround(gray * 65535.0)); }

// Lays out pieces one at a time and places their lines: a page takes whole lines while they
// fit, from where the last page ended.
class PageFlow {
public:
    // The cairo context is borrowed and must outlive the flow. No page is open yet; the first line
    // placed opens one.
    PageFlow(cairo_t* cairo, double margin, double textWidth, double textHeight)
        : cairo_(cairo),
          context_(pango_cairo_create_context(cairo)),
          margin_(margin),
          textWidth_(textWidth),
          textHeight_(textHeight) {
        // PDF is drawn at any scale: keep pango's exact positions rather than device pixels.
        pango_context_set_round_glyph_positions(context_.get(), FALSE);
    }

    // Pango breaks the piece into lines once, then each line is positioned by itself, so a
    // paragraph can continue on the next page. Pieces must come in reading order, since a page
    // that has ended cannot be drawn on again.
    void place(const Piece& piece) {
        const LayoutPtr layout = layoutOf(piece);
        const IterPtr iter(pango_layout_get_iter(layout.get()));
        bool firstLine = true;
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iter.get(), nullptr, &logical);
            const double height = logical.height / double(PANGO_SCALE);
            // The iterator measures from the top of the whole layout. Taking off the line's own y
            // leaves the distance inside the line: a baseline at 31 in a line starting at 20 gives
            // 11, wherever the line lands on the page.
            const double baseline =
                (pango_layout_iter_get_baseline(iter.get()) - logical.y) / double(PANGO_SCALE);
            // With 100 points used, a heading with 10 before it starts at 110, while its wrapped
            // second line follows the first directly.
            double top = linesOnPage_ == 0 ? 0 : used_ + (firstLine ? piece.style->before : 0);
            // The test is strict, so a line that ends exactly at the bottom of the text rectangle
            // still belongs to this page.
            if (pages_ == 0 || top + height > textHeight_) {
                nextPage();
                top = 0;
                // Not even this line fits into an empty page: the page would take nothing.
                if (height > textHeight_ || textWidth_ <= 0) {
                    throw RecordingDocumentError(Kind::layout);
                }
            }
            // logical.x carries the indent of a wrapped bullet line. Without it such lines would
            // start at the margin, under the bullet sign.
            cairo_move_to(cairo_, margin_ + logical.x / double(PANGO_SCALE),
                          margin_ + top + baseline);
            pango_cairo_show_layout_line(cairo_, pango_layout_iter_get_line_readonly(iter.get()));
            used_ = top + height;
            ++linesOnPage_;
            firstLine = false;
        } while (pango_layout_iter_next_line(iter.get()));
        used_ += piece.style->after;
    }

    // Emits the last page, which nextPage() has not ended because no further line asked for one.
    // Call it once, after the last place().
    void finish() { endPage(); }

private:
    LayoutPtr layoutOf(const Piece& piece) {
        const PieceStyle& style = *piece.style;
        LayoutPtr layout(pango_layout_new(context_.get()));
        const FontPtr font(pango_font_description_new());
        pango_font_description_set_family(font.get(), "sans-serif");
        pango_font_description_set_weight(font.get(),
                                          style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        // An absolute size is in device units, which are points on a PDF surface. An ordinary size
        // would be scaled by the font map's resolution.
        pango_font_description_set_absolute_size(font.get(), style.size * PANGO_SCALE);
        // The layout's font sets the height of an empty line; the attributes style the text.
        pango_layout_set_font_description(layout.get(), font.get());
        const AttributesPtr attributes(pango_attr_list_new());
        // The attribute copies the font description and the list takes over the attribute, so only
        // the list and the description need freeing here.
        pango_attr_list_insert(attributes.get(), pango_attr_font_desc_new(font.get()));
        const guint16 channel = colorChannel(style.gray);
        pango_attr_list_insert(attributes.get(),
                               pango_attr_foreground_new(channel, channel, channel));
        pango_layout_set_attributes(layout.get(), attributes.get());
        // Pango reads a width of -1 as no wrapping at all, so a text area without width becomes 0,
        // and place() then rejects its first line.
        pango_layout_set_width(layout.get(), pangoUnits(textWidth_ > 0 ? textWidth_ : 0));
        // A word longer than the line, such as a web address, is broken between characters instead
        // of running past the margin.
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        if (style.headIndent > 0) {
            // A negative indent hangs: the first line starts at 0 and the others 14 points in.
            pango_layout_set_indent(layout.get(), -pangoUnits(style.headIndent));
            // TRUE means the position is given in whole device units, so it is rounded points here
            // and not pangoUnits().
            const TabsPtr tabs(pango_tab_array_new_with_positions(
                1, TRUE, PANGO_TAB_LEFT, static_cast<int>(std::lround(style.headIndent))));
            pango_layout_set_tabs(layout.get(), tabs.get());
        }
        pango_layout_set_text(layout.get(), piece.text.data(), static_cast<int>(piece.text.size()));
        return layout;
    }

    // The full page is emitted before the limit is tested, so exactly maximumPages pages are
    // allowed and the line that needs one more ends the export.
    void nextPage() {
        if (pages_ > 0) endPage();
        if (pages_ == RecordingDocumentExport::maximumPages) {
            throw RecordingDocumentError(Kind::tooLong);
        }
        ++pages_;
        linesOnPage_ = 0;
        used_ = 0;
    }

    // A cairo context keeps its first error and ignores later drawing, so one check for each page
    // also catches failures from the lines before it.
    void endPage() {
        cairo_show_page(cairo_);
        if (cairo_status(cairo_) != CAIRO_STATUS_SUCCESS) {
            throw RecordingDocumentError(Kind::pdfContext);
        }
    }

    cairo_t* cairo_;
    ContextPtr context_;
    double margin_;
    double textWidth_;
    double textHeight_;
    // Pages started so far, the open one included.
    int pages_ = 0;
    int linesOnPage_ = 0;
    // How far down the text rectangle the page is filled, spacing after the last piece included.
    double used_ = 0;
};

}  // namespace

// The order matters: surface, metadata, context, pages, then the finish that completes the bytes.
// Each stage throws a RecordingDocumentError on failure, so no partial PDF is returned.
Bytes RecordingDocumentExport::pdf(const RecordingExportContent& content, double width,
                                   double height, double margin) {
    // A media box must be a real rectangle.
    if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0)) {
        throw RecordingDocumentError(Kind::pdfContext);
    }
    // Declared before the surface, which writes into it until it is destroyed.
    Bytes buffer;
    // Cairo returns an error surface instead of null when it fails, which is why the status is
    // checked and not the pointer.
    const SurfacePtr surface(cairo_pdf_surface_create_for_stream(appendTo, &buffer, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw RecordingDocumentError(Kind::pdfContext);
    }
    const std::string title = sanitize(content.title);
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Dovra Voice");
    // Declared after the surface so that it is destroyed first; the flow below likewise goes
    // before both.
    const CairoPtr cairo(cairo_create(surface.get()));
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) {
        throw RecordingDocumentError(Kind::pdfContext);
    }

    // The margin counts on both sides: a width of 595 with a margin of 50 leaves 495.
    const double textWidth = width - 2 * margin;
    const double textHeight = height - 2 * margin;
    // A margin that is not a number ends up as an empty text area and so as a layout error.
    PageFlow flow(cairo.get(), margin, std::isnan(textWidth) ? 0 : textWidth,
                  std::isnan(textHeight) ? 0 : textHeight);
    for (const Piece& piece : piecesOf(content)) flow.place(piece);
    flow.finish();

    // Finishing writes the closing parts of the PDF into the buffer, so it must come before the
    // last status check and the return. Destroying the finished surface later writes nothing more.
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw RecordingDocumentError(Kind::pdfContext);
    }
    return buffer;
}

}  // namespace dovra
