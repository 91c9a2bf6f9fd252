#pragma once

#include "meetings/Recording.hpp"

#include <string>
#include <string_view>

namespace dovra {

// A recording's transcript or minutes as export text, and the file name offered for any
// export. Pure functions of the recording: they may run on any thread. The texts are UTF-8
// (the screens write them without a byte-order mark).
namespace RecordingExport {

// The raw text of `kind`: the minutes' text (empty without minutes), or the transcript, or the
// text of the parts with speech while the transcript is empty.
std::string text(const Recording& recording, RecordingExportKind kind);
// The title, the date line, an empty line, the body and a final line feed. The date line is the
// creation time in UTC as an RFC 3339 date-time without fractions ("2026-03-05T09:07:30Z"),
// whatever the local time zone. Minutes lose their Markdown line by line: leading "#" go (and
// one space after them), and the inline marks (withoutInlineMarks); nothing else changes.
std::string plainText(const Recording& recording, RecordingExportKind kind);
// "# " and the title, an empty line, the date line, an empty line, the raw text unchanged and a
// final line feed.
std::string markdown(const Recording& recording, RecordingExportKind kind);
// The title made safe for a file name (the characters file systems and shells trip on, and
// controls, become "_"), trimmed, cut to RecordingLimits::fileNameLength user-perceived
// characters, "recording" when nothing is left; then "." and `extension`.
std::string fileName(const Recording& recording, std::string_view extension);

// `line` without its "**" (left to right, without overlap) and "`" marks; the document export
// strips minutes the same way.
std::string withoutInlineMarks(std::string_view line);

}  // namespace RecordingExport

}  // namespace dovra
