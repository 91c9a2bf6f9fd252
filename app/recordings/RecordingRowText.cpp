/*
 * Turns a RecordingSummary into the words of a list row. markOf picks one status by a fixed order
 * of tests, markLabel words it, and accessibleText joins the title, that label, the detail line
 * its caller passes in and the snippet. Nothing here keeps state between calls.
 */
#include "RecordingRowText.hpp"

#include "RecordingDates.hpp"
#include "foundation/Localization.hpp"
#include "usage/UsageFeature.hpp"
#include "usage/UsageLabels.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace dovra::RecordingRowText {

// The first test that holds wins, so a row with minutes but no audio gets the minutes mark, not
// noAudio.
Mark markOf(const RecordingSummary& row) {
    if (row.pending) return Mark::interrupted;
    if (row.state == RecordingState::processing) return Mark::processing;
    if (row.hasMinutes) return Mark::minutes;
    if (row.hasAudio) return Mark::none;
    return Mark::noAudio;
}

std::string markLabel(Mark mark) {
    switch (mark) {
        case Mark::interrupted:
            return l10n::text("rec.state.interrupted", l10n::kAppTable);
        case Mark::minutes:
            return l10n::text("rec.has_minutes", l10n::kAppTable);
        case Mark::noAudio:
            return l10n::text("rec.no_audio", l10n::kAppTable);
        case Mark::none:
        case Mark::processing:
            break;
    }
    return "";
}

std::string detailLine(const RecordingSummary& row, const std::optional<std::string>& locale) {
    std::string line = RecordingDates::listDate(row.createdAt, locale) + " \u00b7 " +
                       RecordingFormat::duration(row.durationMs);
    const std::string feature = usageFeatureLabel(UsageFeature::forRecordingSource(row.source));
    if (!feature.empty()) line += "  \u00b7  " + feature;
    return line;
}

std::string accessibleText(const RecordingSummary& row, const std::string& detail) {
    std::string text = row.title;
    const std::string mark = markLabel(markOf(row));
    if (!mark.empty()) text += ", " + mark;
    text += "\n" + detail;
    if (!row.snippet.empty()) text += "\n" + row.snippet;
    return text;
}

std::string elapsed(double seconds) {
    // Negative, NaN and infinite values count as 0; casting a non-finite double to an integer is
    // undefined.
    const double whole = std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0;
    const auto s = static_cast<std::int64_t>(whole);
    // 3725 gives 1 hour, 62 - 60 = 2 minutes and 3725 % 60 = 5 seconds: "1:02:05".
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 - 60 * (s / 3600), s % 60);
}

}  // namespace dovra::RecordingRowText
