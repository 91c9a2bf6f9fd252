#pragma once

#include "RecordingExportFile.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Published.hpp"
#include "foundation/Task.hpp"
#include "foundation/Uuid.hpp"
#include "meetings/Recording.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dovra {

class AccountLifetime;
class MainQueue;
class ThreadPool;

// The export of one recording's transcript or minutes, as the detail screen hosts it: the
// rendering off the main thread, the finished file waiting for the save dialog, and whether
// the last export failed. At most one export renders or waits at a time.
//
// Main thread only; own it by shared_ptr. The rendering works on copies of the recording and
// the texts; its result is dropped when the export was cancelled, the account closed meanwhile,
// or the screen shows another recording by then.
class RecordingExporter : public std::enable_shared_from_this<RecordingExporter> {
public:
    // One finished export waiting for the save dialog.
    struct ExportRequest {
        Uuid id;           // new for every request
        std::string name;  // the default file name, without extension
        RecordingExportFile file;
        std::string type;  // the format's content type
        RecordingExportFormat format = RecordingExportFormat::txt;
        bool operator==(const ExportRequest&) const = default;
    };

    // `shownID` answers the id of the recording the screen shows now; `locale` (an ICU id)
    // formats the date line, the user's when absent.
    static std::shared_ptr<RecordingExporter> create(
        std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
        std::shared_ptr<const AccountLifetime> lifetime, std::function<std::string()> shownID,
        std::optional<std::string> locale = {});
    // Cancels a rendering in progress.
    ~RecordingExporter();
    RecordingExporter(const RecordingExporter&) = delete;
    RecordingExporter& operator=(const RecordingExporter&) = delete;

    const Published<std::optional<ExportRequest>>& exportRequest() const { return export_; }
    const Published<bool>& exportFailed() const { return exportFailed_; }
    // A rendering runs (the menu is disabled and a progress indicator shows).
    const Published<bool>& isRendering() const { return rendering_; }
    // Neither rendering nor waiting for the save dialog: the menu may offer exports.
    bool isIdle() const { return !rendering_.value() && !export_.value(); }

    // Renders `kind` of `recording` as `format`; ignored while another export renders or waits.
    void startExport(const Recording& recording, RecordingExportKind kind,
                     RecordingExportFormat format);
    // The save dialog's end: `error` null for a saved file; `userCancelled` when the user
    // dismissed the dialog. Any other error marks the export failed.
    void exporterFinished(std::exception_ptr error, bool userCancelled = false);
    // Writes the waiting export to `destination` (atomically) and finishes with the outcome.
    // False when nothing waits or the write failed.
    bool saveTo(const std::filesystem::path& destination);
    // The screen goes: the rendering is cancelled and its result dropped.
    void cancel();

    // The file name offered: RecordingExport::fileName without its extension.
    static std::string defaultName(const Recording& recording, RecordingExportFormat format);
    // The bytes of the export, or nothing when the document cannot be made.
    static std::optional<Bytes> render(RecordingExportFormat format, const Recording& recording,
                                       RecordingExportKind kind, const std::string& dateLine,
                                       const std::string& section);
    // The section label of a kind: "rec.tab.transcript" or "rec.tab.minutes", localized.
    static std::string sectionLabel(RecordingExportKind kind);

private:
    RecordingExporter(std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
                      std::shared_ptr<const AccountLifetime> lifetime,
                      std::function<std::string()> shownID, std::optional<std::string> locale);

    static Task<void> exportFlow(std::weak_ptr<RecordingExporter> weak,
                                 std::shared_ptr<ThreadPool> pool,
                                 std::shared_ptr<const AccountLifetime> lifetime,
                                 RecordingExportFormat format, Recording recording,
                                 RecordingExportKind kind, std::string dateLine,
                                 std::string section, std::string name);

    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<const AccountLifetime> lifetime_;
    const std::function<std::string()> shownID_;
    const std::optional<std::string> locale_;

    Published<std::optional<ExportRequest>> export_;
    Published<bool> exportFailed_{false};
    Published<bool> rendering_{false};
    MainTaskHandle exportTask_;
};

}  // namespace dovra
