#pragma once

#include "foundation/Date.hpp"

#include <optional>
#include <string>

namespace dovra {

// Dates of the recordings screens in the user's locale (`locale` an ICU id; absent: LC_ALL,
// LC_TIME, LANG) and the system's time zone. A format ICU cannot make gives "".
namespace RecordingDates {

// The title of a microphone take: the abbreviated date and the short time ("Mar 5, 2026,
// 9:07 AM").
std::string takeTitle(Date date, const std::optional<std::string>& locale = std::nullopt);
// The date of a row of the recordings list, as a take's title has it.
std::string listDate(Date date, const std::optional<std::string>& locale = std::nullopt);
// The date line of an exported document: the long date and the short time ("March 5, 2026 at
// 9:07 AM").
std::string exportLine(Date date, const std::optional<std::string>& locale = std::nullopt);
// The date line of a recording's own screen: the full date and the short time ("Thursday,
// March 5, 2026 at 9:07 AM").
std::string headerLine(Date date, const std::optional<std::string>& locale = std::nullopt);

}  // namespace RecordingDates

}  // namespace dovra
