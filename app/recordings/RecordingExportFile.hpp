#pragma once

#include "foundation/Bytes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace dovra {

// The format of an exported transcript or minutes, in the export menu's order.
enum class RecordingExportFormat : std::uint8_t { txt = 0, md = 1, pdf = 2, docx = 3 };

inline constexpr std::array<RecordingExportFormat, 4> allRecordingExportFormats = {
    RecordingExportFormat::txt, RecordingExportFormat::md, RecordingExportFormat::pdf,
    RecordingExportFormat::docx};

// "txt", "md", "pdf", "docx".
std::string_view extension(RecordingExportFormat format);

// One finished export: the complete bytes of the file the user saves.
struct RecordingExportFile {
    Bytes data;

    // The MIME type of a format: "text/plain", "text/markdown", "application/pdf", and the
    // WordprocessingML document type for DOCX.
    static std::string_view contentType(RecordingExportFormat format);
    // The regular file's contents; nothing (a missing or unreadable file) gives empty data.
    static RecordingExportFile read(const std::filesystem::path& file);
    // Replaces `file` atomically: a reader sees the old file or the whole export, never a part.
    // Throws std::system_error.
    void write(const std::filesystem::path& file) const;

    bool operator==(const RecordingExportFile&) const = default;
};

}  // namespace dovra
