/*
 * Produces the text forms of a recording, plain text and Markdown, and the name for an exported
 * file. The function text picks the raw body, which the two forms wrap with the title and a UTC
 * date line; the plain form also strips Markdown from minutes. The document export starts from the
 * same raw body and shares the inline mark removal, so changes to either show up there too.
 */
#include "meetings/RecordingExport.hpp"

#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace dovra {
namespace {

bool removedFromFileName(UChar32 c) {
    switch (c) {
        case U'/':
        case U'\\':
        case U':':
        case U'*':
        case U'?':
        case U'"':
        case U'<':
        case U'>':
        case U'|':
            return true;
        default: {
            // Format characters include the zero-width joiner, so an emoji built from several
            // joined ones falls apart into its members here.
            const auto category = u_charType(c);
            return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
        }
    }
}

std::string safeForFileName(std::string_view input) {
    std::string storage;
    const std::string_view text = validUtf8View(input, storage);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string safe;
    safe.reserve(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT_UNSAFE(bytes, i, c);
        // Characters are dropped, not replaced: "A/B: plan" becomes "AB plan".
        if (!removedFromFileName(c)) {
            safe.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return safe;
}

std::string dateLine(const Recording& recording) {
    using namespace std::chrono;
    // Whole seconds, rounded down as a clock shows them; calendar arithmetic, not the local
    // zone's tables. RFC 3339 writes years 0000 to 9999, so a date outside shows as the nearest
    // end.
    constexpr std::int64_t earliest = -62'167'219'200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t latest = 253'402'300'799;    // 9999-12-31T23:59:59Z
    const std::int64_t ms = recording.createdAt.millisecondsSince1970();
    // Division truncates toward zero, so times before 1970 with a fraction need one second less:
    // -1500 ms gives -1 with remainder -500, hence -2. An exact -2000 has no remainder and stays
    // at -2.
    const std::int64_t seconds =
        std::clamp<std::int64_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0), earliest, latest);
    const sys_seconds time{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Strips any number of "#" at the very start of a line, plus one space after them, so "## Plan"
// becomes "Plan". Unlike parseBlocks it needs no space, so "#tag" loses its mark, and it leaves
// indented headings and bullet marks alone.
std::string plainFromMarkdown(std::string_view markdown) {
    std::string plain;
    plain.reserve(markdown.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = markdown.find('\n', start);
        std::string_view line = markdown.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t hashes = line.find_first_not_of('#');
        const std::size_t removed = hashes == std::string_view::npos ? line.size() : hashes;
        line.remove_prefix(removed);
        if (removed > 0 && !line.empty() && line.front() == ' ') line.remove_prefix(1);
        plain += RecordingExport::withoutInlineMarks(line);
        // The check sits before the break is written, so the result has exactly as many line
        // breaks as the input.
        if (end == std::string_view::npos) break;
        plain += '\n';
        start = end + 1;
    }
    return plain;
}

}  // namespace

// Minutes that do not exist give an empty string. A transcript takes precedence over the part
// texts, even if it holds nothing but white space.
std::string RecordingExport::text(const Recording& recording, RecordingExportKind kind) {
    if (kind == RecordingExportKind::minutes) {
        return recording.minutes ? recording.minutes->text : std::string();
    }
    return recording.transcript.empty() ? recording.partText() : recording.transcript;
}

std::string RecordingExport::withoutInlineMarks(std::string_view line) {
    std::string kept;
    kept.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '`') continue;
        // Pairs are removed from left to right without looking for a partner: "***a***" becomes
        // "*a*", and "2 ** 3" loses its asterisks as well. The bounds check lets a single asterisk
        // at the end stay.
        if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '*') {
            ++i;
            continue;
        }
        kept += line[i];
    }
    return kept;
}

std::string RecordingExport::plainText(const Recording& recording, RecordingExportKind kind) {
    const std::string raw = text(recording, kind);
    const std::string body = kind == RecordingExportKind::minutes ? plainFromMarkdown(raw) : raw;
    return recording.title + "\n" + dateLine(recording) + "\n\n" + body + "\n";
}

std::string RecordingExport::markdown(const Recording& recording, RecordingExportKind kind) {
    // The body is added unchanged, so the Markdown in minutes survives here.
    return "# " + recording.title + "\n\n" + dateLine(recording) + "\n\n" + text(recording, kind) +
           "\n";
}

std::string RecordingExport::fileName(const Recording& recording, std::string_view extension) {
    // Removal comes before trimming, since dropping a character can expose a space at an end, and
    // before cutting, so that removed characters do not use up the limit. The limit counts
    // user-perceived characters, not bytes, and excludes the extension.
    std::string name = prefixGraphemes(trimWhitespaces(safeForFileName(recording.title)),
                                       RecordingLimits::fileNameLength);
    if (name.empty()) name = "recording";
    name += '.';
    name += extension;
    return name;
}

}  // namespace dovra
