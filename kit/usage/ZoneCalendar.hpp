#pragma once

// For the usage folder's own .cpp files: the ICU side of TimeZone. Keeps ICU out of the
// public headers.

#include "usage/TimeZone.hpp"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>

namespace dovra {

struct TimeZone::Rules {
    std::unique_ptr<const icu::TimeZone> zone;
    // Proleptic Gregorian (no Julian change), set to `zone`; copied for each use.
    std::unique_ptr<const icu::GregorianCalendar> calendar;
};

// A fresh proleptic Gregorian calendar in `zone`. A skipped wall time is read as the next valid
// one, a repeated wall time as the first of the two.
std::unique_ptr<icu::Calendar> gregorianCalendar(const TimeZone& zone);

}  // namespace dovra
