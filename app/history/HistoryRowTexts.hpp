#pragma once

#include "foundation/Date.hpp"
#include "stores/HistoryEntry.hpp"

#include <optional>
#include <string>

namespace dovra {

// The texts of a history row that need no widget.

// The heard text when the user picked the original and it differs from the text; else the
// text. What the row shows, copies and shares.
std::string shownText(const HistoryEntry& entry, bool showOriginal);

// A playback speed as the speed menu writes it: "1×", "1.25×" (whole rates without decimals).
std::string rateLabel(float rate);

// The date and time of an entry or a pending request: abbreviated month, day, hour and minute
// in the order of the user's time locale (LC_TIME); `locale` (an ICU id) and `zone` stand in
// for the user's, for tests.
std::string historyEntryDateStyle(Date date,
                                  const std::optional<std::string>& locale = std::nullopt,
                                  const std::optional<std::string>& zone = std::nullopt);

// The name an exported dictation's audio is proposed under: "Dovra-" and its creation time in
// UTC without separators in the time ("Dovra-2025-03-14T093005.m4a").
std::string dictationAudioExportName(Date createdAt);

}  // namespace dovra
