// Exporting the transcript of a long meeting as the recordings screens do it, each file written
// with writeAtomically: as DOCX and as PDF, against its plain text written the same way. The PDF
// is also set beside a second baseline: the same text laid out by bare pango as unstyled
// paragraphs, flowed line by line over pages of a cairo PDF surface in memory, written the same
// way.
// The steps alternate within each iteration, so load on the machine falls on all alike.
// "docx_ratio" and "pdf_ratio" are over plain text, "pdf_over_bare_pango" over the bare layout.
// The size is the number of paragraphs: 150 of about 120 words is a two-hour meeting
// (some 18,000 words), every tenth paragraph Japanese.

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "foundation/AtomicWrite.hpp"
#include "meetings/RecordingDocumentExport.hpp"
#include "meetings/RecordingExport.hpp"

#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>

namespace {

using dovra::bench::check;

std::string transcript(long paragraphs) {
    const char* english[] = {"we",      "agreed",  "on",     "the",    "budget",  "for",
                             "next",    "quarter", "and",    "Ana",    "will",    "send",
                             "numbers", "before",  "Friday", "review", "release", "plan"};
    const char* japanese[] = {"予算",     "は", "来期",   "の",     "計画", "について", "合意",
                              "しました", "。", "金曜日", "までに", "数字", "を",       "送ります"};
    std::string text;
    for (long p = 0; p < paragraphs; ++p) {
        if (p > 0) text += '\n';
        const bool inJapanese = p % 10 == 9;
        for (int w = 0; w < 120; ++w) {
            if (inJapanese) {
                text += japanese[(p + w) % 14];
            } else {
                if (w > 0) text += ' ';
                text += english[(p * 7 + w) % 18];
            }
        }
    }
    return text;
}

// Bare pango: each paragraph one unstyled 11 pt layout of the shared font, its lines flowed
// over A4 pages with no spacing, indents or colours.
dovra::Bytes barePangoPdf(const std::string& text) {
    dovra::Bytes out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* bytes = static_cast<dovra::Bytes*>(closure);
            bytes->insert(bytes->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out, 595.28, 841.89);
    cairo_t* cr = cairo_create(surface);
    PangoContext* context = pango_cairo_create_context(cr);
    PangoFontDescription* font = pango_font_description_from_string("sans-serif");
    pango_font_description_set_absolute_size(font, 11 * PANGO_SCALE);
    const double height = 841.89 - 2 * 56.7;
    double used = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        PangoLayout* layout = pango_layout_new(context);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_width(layout, static_cast<int>((595.28 - 2 * 56.7) * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_text(layout, text.data() + start, static_cast<int>(end - start));
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iter, nullptr, &logical);
            const double lineHeight = logical.height / double(PANGO_SCALE);
            if (used + lineHeight > height) {
                cairo_show_page(cr);
                used = 0;
            }
            cairo_move_to(
                cr, 56.7 + logical.x / double(PANGO_SCALE),
                56.7 + used +
                    (pango_layout_iter_get_baseline(iter) - logical.y) / double(PANGO_SCALE));
            pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(iter));
            used += lineHeight;
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
        g_object_unref(layout);
        start = end + 1;
    }
    cairo_show_page(cr);
    pango_font_description_free(font);
    g_object_unref(context);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    check(cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    return out;
}

void BM_DocumentExportOverPlainTextAndBarePango(benchmark::State& state) {
    dovra::bench::BenchFolder folder;
    dovra::Recording recording("bench", "Quarterly planning", dovra::Date{794'394'450},
                               dovra::RecordingSource::recording, dovra::RecordingState::ready);
    recording.transcript = transcript(state.range(0));
    const auto kind = dovra::RecordingExportKind::transcript;
    namespace Export = dovra::RecordingDocumentExport;
    auto content = [&] { return Export::content(recording, kind, "5 March 2026", "Transcript"); };

    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            dovra::writeAtomically(folder.path() / "plain.txt",
                                   dovra::RecordingExport::plainText(recording, kind));
        },
        [&] {
            dovra::writeAtomically(folder.path() / "export.docx",
                                   Export::render(content(), dovra::RecordingDocumentFormat::docx));
        },
        [&] {
            dovra::writeAtomically(folder.path() / "export.pdf",
                                   Export::render(content(), dovra::RecordingDocumentFormat::pdf));
        },
        [&] {
            dovra::writeAtomically(folder.path() / "bare.pdf",
                                   barePangoPdf(dovra::RecordingExport::text(recording, kind)));
        });
    state.counters["plain_ms"] = micros[0] / 1000;
    state.counters["docx_ms"] = micros[1] / 1000;
    state.counters["pdf_ms"] = micros[2] / 1000;
    state.counters["bare_pango_ms"] = micros[3] / 1000;
    state.counters["docx_ratio"] = micros[1] / micros[0];
    state.counters["pdf_ratio"] = micros[2] / micros[0];
    state.counters["pdf_over_bare_pango"] = micros[2] / micros[3];
}

BENCHMARK(BM_DocumentExportOverPlainTextAndBarePango)->Apply([](benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {15, 150});
    b->Unit(benchmark::kMillisecond);
});

}  // namespace
