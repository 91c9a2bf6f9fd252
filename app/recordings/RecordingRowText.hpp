#pragma once

#include "meetings/RecordingSummary.hpp"

#include <optional>
#include <string>

namespace dovra {

// The texts of the recordings list: a row's status mark, its detail line and what a screen
// reader reads for it, and the capture row's elapsed time. Keys from the table "Veltan".
namespace RecordingRowText {

// What a row shows beside its title. An interrupted job wins over processing; ready, failed
// and recording rows show nothing of their own.
enum class Mark { none, interrupted, processing, minutes, noAudio };
Mark markOf(const RecordingSummary& row);
// The mark's words ("rec.state.interrupted", "rec.has_minutes", "rec.no_audio"); "" for none
// and for processing, which shows only a spinner.
std::string markLabel(Mark mark);

// "Mar 5, 2026, 9:07 AM · 00:42:10", then "  ·  Meeting" for a recorded or imported one; a
// cloud recording ends after the duration. `locale` an ICU id; absent: the user's.
std::string detailLine(const RecordingSummary& row,
                       const std::optional<std::string>& locale = std::nullopt);
// The row as one element: the title (with its mark's words), the detail line and the snippet,
// one to a line.
std::string accessibleText(const RecordingSummary& row, const std::string& detail);

// Whole seconds of `seconds` as "%d:%02d:%02d": 247.6 is "0:04:07", 3600 is "1:00:00".
std::string elapsed(double seconds);

}  // namespace RecordingRowText

}  // namespace dovra
