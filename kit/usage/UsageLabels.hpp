#pragma once

#include "usage/LocalDay.hpp"
#include "usage/TimeZone.hpp"
#include "usage/UsagePeriods.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// The texts the usage screens show for the usage data's machine values. Keys are looked up in
// the table "Veltan". Formats follow the user's locale (LC_ALL, then the category's variable,
// then LANG) and time zone as they are at the call; `locale` (an ICU or BCP 47 id) and `zone`
// stand in for them, for tests.

// "usage.day", "usage.week", "usage.month", "usage.year".
std::string usagePeriodLabel(UsageView view);
// The label of one entry's feature; empty, with no lookup, for a name that is not exactly one
// of the four features.
std::string usageFeatureLabel(std::string_view feature);
// The label of a breakdown row: as above, but "usage.f.meeting" for meetings and "usage.other"
// for anything else.
std::string usageBreakdownFeatureLabel(std::string_view feature);
// The fixed name of a platform key (exact case), else "usage.other".
std::string usagePlatformLabel(std::string_view platform);
// `fraction` as a whole percentage: 0.126 is 13 %.
std::string usagePercentLabel(double fraction,
                              const std::optional<std::string>& locale = std::nullopt);
// The wall-clock hour `hour` to the next ("13:00–14:00"), the same in every time zone.
std::string usageHourRangeLabel(int hour, const std::optional<std::string>& locale = std::nullopt);
// The first instant of `day` in the zone, formatted from the localized `skeleton` ("MMMd",
// "EEEE").
std::string usageDateLabel(std::string_view skeleton, const LocalDay& day,
                           const std::optional<std::string>& locale = std::nullopt,
                           const std::optional<TimeZone>& zone = std::nullopt);
// The title of the period of `anchor`: the day ("MMMdEEE"), the week's first and last day
// joined by " – " (the last as "d" within one month, else "MMMd"), the month ("yMMMM"), the
// year ("y").
std::string usagePeriodTitle(UsageView view, const LocalDay& anchor,
                             const std::optional<std::string>& locale = std::nullopt,
                             const std::optional<TimeZone>& zone = std::nullopt);

}  // namespace dovra
