/*
 * Turns a recording into a file in the chosen format and holds it until the save dialog ends.
 * startExport takes the texts on the main thread and spawns exportFlow, which renders in the pool
 * and then publishes the result in export_. saveTo or exporterFinished empties export_ again, and
 * only then can another export start. The flow holds the exporter weakly, so a pending rendering
 * does not keep it alive.
 */
#include "RecordingExporter.hpp"

#include "RecordingDates.hpp"
#include "auth/AccountLifetime.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingDocumentExport.hpp"
#include "meetings/RecordingExport.hpp"

#include <utility>

namespace dovra {
namespace {

// Copies the string byte for byte; no conversion takes place.
Bytes utf8Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

RecordingExporter::RecordingExporter(std::shared_ptr<MainQueue> queue,
                                     std::shared_ptr<ThreadPool> pool,
                                     std::shared_ptr<const AccountLifetime> lifetime,
                                     std::function<std::string()> shownID,
                                     std::optional<std::string> locale)
    : queue_(std::move(queue)),
      pool_(std::move(pool)),
      lifetime_(std::move(lifetime)),
      shownID_(std::move(shownID)),
      locale_(std::move(locale)) {}

std::shared_ptr<RecordingExporter> RecordingExporter::create(
    std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
    std::shared_ptr<const AccountLifetime> lifetime, std::function<std::string()> shownID,
    std::optional<std::string> locale) {
    return std::shared_ptr<RecordingExporter>(
        new RecordingExporter(std::move(queue), std::move(pool), std::move(lifetime),
                              std::move(shownID), std::move(locale)));
}

RecordingExporter::~RecordingExporter() {
    if (exportTask_) exportTask_.cancel();
}

// Any kind other than minutes gets the transcript label.
std::string RecordingExporter::sectionLabel(RecordingExportKind kind) {
    return l10n::text(
        kind == RecordingExportKind::minutes ? "rec.tab.minutes" : "rec.tab.transcript",
        l10n::kAppTable);
}

std::string RecordingExporter::defaultName(const Recording& recording,
                                           RecordingExportFormat format) {
    // The cut is the extension plus its dot: for docx it is 5, so "Talk.docx" becomes "Talk". A
    // name shorter than the cut becomes empty, because the subtraction would wrap around in
    // size_t.
    const std::string_view ext = extension(format);
    std::string name = RecordingExport::fileName(recording, ext);
    const std::size_t cut = ext.size() + 1;
    name.resize(name.size() >= cut ? name.size() - cut : 0);
    return name;
}

// Static and free of member state, so the pool can run it while the exporter is used or destroyed
// on the main thread. The date line and section go only into PDF and DOCX; the two text formats
// ignore them. An exception is logged and becomes an empty result, which exportFlow reports as a
// failure.
std::optional<Bytes> RecordingExporter::render(RecordingExportFormat format,
                                               const Recording& recording, RecordingExportKind kind,
                                               const std::string& dateLine,
                                               const std::string& section) {
    try {
        switch (format) {
            case RecordingExportFormat::txt:
                return utf8Bytes(RecordingExport::plainText(recording, kind));
            case RecordingExportFormat::md:
                return utf8Bytes(RecordingExport::markdown(recording, kind));
            case RecordingExportFormat::pdf:
                return RecordingDocumentExport::pdf(
                    RecordingDocumentExport::content(recording, kind, dateLine, section),
                    RecordingDocumentExport::pageWidth, RecordingDocumentExport::pageHeight,
                    RecordingDocumentExport::pageMargin);
            case RecordingExportFormat::docx:
                return RecordingDocumentExport::docx(
                    RecordingDocumentExport::content(recording, kind, dateLine, section));
        }
    } catch (const std::exception&) {
        log::warn("recordings: an export could not be made: {}", log::currentFailure());
    }
    return std::nullopt;
}

void RecordingExporter::startExport(const Recording& recording, RecordingExportKind kind,
                                    RecordingExportFormat format) {
    // The handle covers an export that renders, export_ one that waits for the dialog. Either
    // makes this call a no-op, so the earlier failure flag also stays as it was.
    if (exportTask_ || export_.value()) return;
    exportFailed_.set(false);
    std::string name = defaultName(recording, format);
    std::string dateLine = RecordingDates::exportLine(recording.createdAt, locale_);
    std::string section = sectionLabel(kind);
    // Set before the flow is spawned, so the flow's own reset to false comes later and is not
    // overwritten.
    rendering_.set(true);
    exportTask_ =
        spawnMain(*queue_, exportFlow(weak_from_this(), pool_, lifetime_, format, recording, kind,
                                      std::move(dateLine), std::move(section), std::move(name)));
}

Task<void> RecordingExporter::exportFlow(std::weak_ptr<RecordingExporter> weak,
                                         std::shared_ptr<ThreadPool> pool,
                                         std::shared_ptr<const AccountLifetime> lifetime,
                                         RecordingExportFormat format, Recording recording,
                                         RecordingExportKind kind, std::string dateLine,
                                         std::string section, std::string name) {
    // The work gets its own copies, and the flow keeps recording for the id comparison after the
    // rendering.
    auto rendering = [format, recording, kind, dateLine, section](std::stop_token) {
        return render(format, recording, kind, dateLine, section);
    };
    std::optional<Bytes> bytes = co_await background(*pool, std::move(rendering));
    const std::stop_token stop = co_await currentStopToken();
    // This must come before any change to the exporter. A cancelled flow may resume when a newer
    // export already owns exportTask_ and rendering_, and clearing those would let a third one
    // start beside it.
    if (stop.stop_requested()) co_return;
    std::shared_ptr<RecordingExporter> self = weak.lock();
    if (!self) co_return;
    // The handle and the flag are cleared before the checks below, so a result that is dropped
    // still leaves the exporter ready for the next export.
    self->exportTask_ = MainTaskHandle();
    self->rendering_.set(false);
    if (!lifetime->isOpen()) co_return;
    if (self->shownID_() != recording.id) co_return;
    if (!bytes) {
        self->exportFailed_.set(true);
        co_return;
    }
    // The fresh id makes two requests unequal even when their name and bytes are the same.
    ExportRequest request{Uuid::random(), std::move(name), RecordingExportFile{std::move(*bytes)},
                          std::string(RecordingExportFile::contentType(format)), format};
    self->export_.set(std::move(request));
}

// The waiting export is dropped whatever the outcome, so a failed save has to be exported again.
// An error that comes with userCancelled does not count as a failure.
void RecordingExporter::exporterFinished(std::exception_ptr error, bool userCancelled) {
    export_.set(std::nullopt);
    if (error && !userCancelled) exportFailed_.set(true);
}

bool RecordingExporter::saveTo(const std::filesystem::path& destination) {
    if (!export_.value()) return false;
    try {
        // The file is written first, because exporterFinished releases the bytes.
        export_.value()->file.write(destination);
    } catch (...) {
        log::warn("recordings: an export was not saved: {}", log::currentFailure());
        exporterFinished(std::current_exception());
        return false;
    }
    exporterFinished(nullptr);
    return true;
}

void RecordingExporter::cancel() {
    if (exportTask_) exportTask_.cancel();
    // The cancelled flow returns before it resets the handle and the flag, so both are reset here.
    // A finished export already waiting in export_ is not touched.
    exportTask_ = MainTaskHandle();
    rendering_.set(false);
}

}  // namespace dovra
