/*
 * Turns an entry's values into the strings for its text, speed, date and export name, keeping no
 * state.
 */
#include "history/HistoryRowTexts.hpp"

#include "foundation/FormatLocale.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace dovra {

std::string shownText(const HistoryEntry& entry, bool showOriginal) {
    // heardText is tested before the dereference, so an entry without one falls back to its text.
    if (showOriginal && entry.heardTextDiffers() && entry.heardText) return *entry.heardText;
    return entry.text;
}

// 2.0 equals its rounding and gives "2×"; 1.5 rounds to 2, differs, and gives "1.5×".
std::string rateLabel(float rate) {
    const double value = rate;
    // std::round takes halves away from zero.
    const std::string number =
        value == std::round(value) ? fmt::format("{:.0f}", value) : fmt::format("{:g}", value);
    return number + "\u00D7";
}

std::string historyEntryDateStyle(Date date, const std::optional<std::string>& locale,
                                  const std::optional<std::string>& zone) {
    return formattedSkeleton(date, "MMMdjmm", formatLocale(locale, "LC_TIME"), zone)
        .value_or(std::string());
}

std::string dictationAudioExportName(Date createdAt) {
    // floor keeps times before 1970 in their own second: -0.5 becomes -1, not 0.
    const auto seconds = static_cast<std::time_t>(std::floor(createdAt.secondsSince1970()));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("Dovra-{:04}-{:02}-{:02}T{:02}{:02}{:02}.m4a", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace dovra
