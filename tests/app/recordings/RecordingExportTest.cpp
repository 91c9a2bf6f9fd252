// The export task of the detail screen: rendering off the main thread, the finished file, its
// drops and failures. Real writers, real files; no service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "auth/AccountLifetime.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingDocumentExport.hpp"
#include "meetings/RecordingExport.hpp"
#include "recordings/RecordingDates.hpp"
#include "recordings/RecordingExporter.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes the bytes to a file, since pdftotext works on one, and collects what it prints; "-" sends
// the text to standard output. If the command cannot be started the result is empty, so a search
// for text in it fails and does not pass unnoticed.
std::string pdfText(const Bytes& pdf, const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "export.pdf";
    RecordingExportFile{pdf}.write(file);
    const std::string command = "pdftotext -q '" + file.string() + "' -";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t read = 0;
        while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            out.append(buffer.data(), read);
        pclose(pipe);
    }
    return out;
}

std::string withPlainSpaces(std::string text) {
    const std::string narrow = "\u202f";
    // Each search starts again from the front. That ends because the plain space put in never
    // contains the narrow one, so every round leaves one fewer.
    for (std::size_t at = text.find(narrow); at != std::string::npos; at = text.find(narrow)) {
        text.replace(at, narrow.size(), " ");
    }
    return text;
}

// An export is started on the main thread, rendered in the pool and handed back through the main
// queue. A result therefore appears only while a test runs that queue, which is what the two
// helpers are for.
class RecordingExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        recording.id = "1234abcd";
        recording.title = "Team: sync?";
        recording.createdAt = Date{800'000'000};
        recording.transcript = "Alice opened the meeting.\nBob closed it.";
        MinutesDocument minutes;
        // The heading, bullet and bold marks are there to be interpreted: the PDF must read "Ship
        // the release", without asterisks.
        minutes.text = "# Decisions\n- **Ship** the release";
        recording.minutes = minutes;
        // The exporter asks for the shown recording through this function, so a test can change
        // `shown` after an export has begun and the new value counts.
        exporter = RecordingExporter::create(
            queue, pool, lifetime, [this] { return shown; }, "en_US");
    }

    void TearDown() override {
        // The exporter goes first, then the queue runs for 50 ms, so anything it still had posted
        // lands while the fixture's members exist.
        exporter.reset();
        queue->runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    // Runs the main queue until the export has rendered (or `limit` passed).
    void finishRendering(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // Passing the limit is not reported here, so callers have to check the exporter's state
        // afterwards.
        queue->runUntil([&] { return !exporter->isRendering().value(); }, limit);
    }

    // Runs main for a while, so a dropped rendering has surely come back.
    void letItLand() {
        // The condition is never true, so this takes the full half second.
        queue->runUntil([] { return false; }, std::chrono::milliseconds(500));
    }

    // Members are destroyed in reverse order: the exporter goes before the lifetime, pool and
    // queue it was given, and the folder last.
    ScratchFolder scratch;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    std::shared_ptr<AccountLifetime> lifetime = std::make_shared<AccountLifetime>();
    std::string shown = "1234abcd";
    Recording recording;
    std::shared_ptr<RecordingExporter> exporter;
};

TEST_F(RecordingExportTest, EveryKindAndFormatGivesItsFileUnderTheDefaultName) {
    // Uses the exporter's own locale, as the line is later searched for in the rendered PDF.
    const std::string dateLine = RecordingDates::exportLine(recording.createdAt, "en_US");
    ASSERT_FALSE(dateLine.empty());
    for (RecordingExportKind kind :
         {RecordingExportKind::transcript, RecordingExportKind::minutes}) {
        const std::string section = RecordingExporter::sectionLabel(kind);
        const RecordingExportContent content =
            RecordingDocumentExport::content(recording, kind, dateLine, section);
        const std::string body =
            kind == RecordingExportKind::minutes ? "Ship the release" : "Bob closed it.";
        for (RecordingExportFormat format : allRecordingExportFormats) {
            SCOPED_TRACE(std::string(toString(kind)) + " " + std::string(extension(format)));
            // One exporter serves all eight combinations, so each round must leave it idle or the
            // next start would be ignored.
            exporter->startExport(recording, kind, format);
            EXPECT_TRUE(exporter->isRendering().value());
            finishRendering();
            ASSERT_TRUE(exporter->exportRequest().value());
            // A copy, since the save further down clears the pending request while its data is
            // still needed for comparison.
            const RecordingExporter::ExportRequest request = *exporter->exportRequest().value();
            EXPECT_EQ(request.name, "Team sync");
            EXPECT_EQ(request.type, RecordingExportFile::contentType(format));
            const Bytes& data = request.file.data;
            const std::string text(data.begin(), data.end());
            switch (format) {
                case RecordingExportFormat::txt:
                    EXPECT_EQ(text, RecordingExport::plainText(recording, kind));
                    break;
                case RecordingExportFormat::md:
                    EXPECT_EQ(text, RecordingExport::markdown(recording, kind));
                    break;
                case RecordingExportFormat::pdf: {
                    // The PDF is judged by its header and readable text, whereas the other formats
                    // are compared whole. For docx this relies on the same content giving the same
                    // bytes each time.
                    EXPECT_THAT(text, StartsWith("%PDF-"));
                    const std::string shownText = pdfText(data, scratch.path());
                    EXPECT_THAT(shownText, HasSubstr("Team: sync?"));
                    // pdftotext reads the narrow no-break space before "AM" as a space.
                    EXPECT_THAT(shownText, HasSubstr(withPlainSpaces(dateLine)));
                    EXPECT_THAT(shownText, HasSubstr(section));
                    EXPECT_THAT(shownText, HasSubstr(body));
                    break;
                }
                case RecordingExportFormat::docx:
                    EXPECT_EQ(data, RecordingDocumentExport::docx(content));
                    break;
            }
            // The save dialog chose a place: the file holds exactly the export.
            const std::filesystem::path saved =
                scratch / ("saved." + std::string(extension(format)));
            EXPECT_TRUE(exporter->saveTo(saved));
            EXPECT_EQ(RecordingExportFile::read(saved).data, data);
            EXPECT_FALSE(exporter->exportRequest().value());
            EXPECT_FALSE(exporter->exportFailed().value());
            EXPECT_TRUE(exporter->isIdle());
        }
    }
}

TEST_F(RecordingExportTest, ATitleWithoutASafeNameIsOfferedAsRecording) {
    recording.title = "   ";
    // A title of blanks leaves nothing to use, so the fixed name stands in. The name carries no
    // extension, as "Weekly" for md shows.
    EXPECT_EQ(RecordingExporter::defaultName(recording, RecordingExportFormat::docx), "recording");
    recording.title = "Weekly";
    EXPECT_EQ(RecordingExporter::defaultName(recording, RecordingExportFormat::md), "Weekly");
}

TEST_F(RecordingExportTest, AnExportIsDroppedWhenCancelledClosedOrAnotherRecordingIsShown) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
    };
    // The steps reach the members through the fixture and not through copies, so they act on the
    // exporter and lifetime current in their round.
    const std::vector<Case> cases = {
        {"cancelled", [&] { exporter->cancel(); }},
        {"account closed", [&] { lifetime->close(); }},
        {"another recording shown", [&] { shown = "5678"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exporter->startExport(recording, RecordingExportKind::transcript,
                              RecordingExportFormat::pdf);
        // Runs before the main queue does, so the result cannot have been delivered already.
        c.meanwhile();
        finishRendering();
        // Rendering may read as ended as soon as the export is dropped, so the queue runs on to
        // give a late result the chance to show up wrongly.
        letItLand();
        EXPECT_FALSE(exporter->exportRequest().value());
        EXPECT_FALSE(exporter->exportFailed().value());
        EXPECT_TRUE(exporter->isIdle());
        // A closed lifetime would drop the next round's export as well. The exporter was created
        // with the old one, so it has to be made anew.
        lifetime = std::make_shared<AccountLifetime>();
        shown = recording.id;
        exporter = RecordingExporter::create(
            queue, pool, lifetime, [this] { return shown; }, "en_US");
    }
}

TEST_F(RecordingExportTest, OneExportAtATime) {
    exporter->startExport(recording, RecordingExportKind::transcript, RecordingExportFormat::txt);
    // Ignored because the first is still rendering; the txt format checked below shows which of
    // the two was kept.
    exporter->startExport(recording, RecordingExportKind::minutes, RecordingExportFormat::md);
    finishRendering();
    ASSERT_TRUE(exporter->exportRequest().value());
    const auto first = exporter->exportRequest().value()->id;
    EXPECT_EQ(exporter->exportRequest().value()->format, RecordingExportFormat::txt);
    // Waiting for the save dialog: another choice is ignored too.
    exporter->startExport(recording, RecordingExportKind::minutes, RecordingExportFormat::md);
    letItLand();
    EXPECT_EQ(exporter->exportRequest().value()->id, first);
    // The user cancels the dialog: nothing failed.
    exporter->exporterFinished(std::make_exception_ptr(std::runtime_error("dismissed")), true);
    EXPECT_FALSE(exporter->exportFailed().value());
    EXPECT_TRUE(exporter->isIdle());
}

TEST_F(RecordingExportTest, AFailedPdfOrSaveSetsExportFailedUntilTheNextExport) {
    // More than the PDF's page budget: a line per paragraph, some fifty to a page.
    std::string huge;
    // At some fifty lines to a page this comes to about 5,200 pages.
    for (int i = 0; i < 260'000; ++i) huge += "p\n";
    Recording longOne = recording;
    longOne.transcript = huge;
    exporter->startExport(longOne, RecordingExportKind::transcript, RecordingExportFormat::pdf);
    finishRendering(std::chrono::seconds(300));
    // Tells a rendering that ended in failure from one that merely ran past the 300 seconds.
    EXPECT_FALSE(exporter->isRendering().value());
    EXPECT_FALSE(exporter->exportRequest().value());
    EXPECT_TRUE(exporter->exportFailed().value());

    // The next export clears it; a save that cannot be written sets it again.
    exporter->startExport(recording, RecordingExportKind::transcript, RecordingExportFormat::txt);
    // Checked before the queue runs: starting an export clears the old failure, not finishing it.
    EXPECT_FALSE(exporter->exportFailed().value());
    finishRendering();
    std::ofstream(scratch / "a-file") << "x";
    // "a-file" is a regular file, so no path can exist beneath it and the write fails whatever the
    // permissions. A failed save also gives up the request, so nothing is left waiting for a
    // dialog.
    EXPECT_FALSE(exporter->saveTo(scratch / "a-file" / "inside.txt"));
    EXPECT_TRUE(exporter->exportFailed().value());
    EXPECT_FALSE(exporter->exportRequest().value());
}

}  // namespace
}  // namespace dovra::test
