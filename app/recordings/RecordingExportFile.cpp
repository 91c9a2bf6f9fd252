/*
 * Maps each export format to its file extension and MIME type, and reads or writes the finished
 * bytes as one whole file. Reading turns failure into empty data, while writing lets its exception
 * reach the caller.
 */
#include "RecordingExportFile.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/ReadWholeFile.hpp"

#include <system_error>

namespace dovra {

std::string_view extension(RecordingExportFormat format) {
    switch (format) {
        case RecordingExportFormat::txt:
            return "txt";
        case RecordingExportFormat::md:
            return "md";
        case RecordingExportFormat::pdf:
            return "pdf";
        case RecordingExportFormat::docx:
            return "docx";
    }
    // Reached only by a value outside the four enumerators, which is then treated as plain text.
    return "txt";
}

std::string_view RecordingExportFile::contentType(RecordingExportFormat format) {
    switch (format) {
        case RecordingExportFormat::txt:
            return "text/plain";
        case RecordingExportFormat::md:
            return "text/markdown";
        case RecordingExportFormat::pdf:
            return "application/pdf";
        case RecordingExportFormat::docx:
            return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    }
    return "text/plain";
}

RecordingExportFile RecordingExportFile::read(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload makes a missing path or a failed status query answer false instead
    // of throwing.
    if (!std::filesystem::is_regular_file(file, error)) return {};
    try {
        return RecordingExportFile{readWholeFile(file)};
    } catch (const std::exception&) {
        return {};
    }
}

void RecordingExportFile::write(const std::filesystem::path& file) const {
    // A document of the user's, readable as their other documents are.
    writeAtomically(file, data, 0644);
}

}  // namespace dovra
