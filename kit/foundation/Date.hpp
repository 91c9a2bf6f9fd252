#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace dovra {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, the form dates take on the wire
// and in files. The current time comes from the Clock; this type only converts.
struct Date {
    // Seconds from 1970-01-01 to 2001-01-01.
    static constexpr double kReferenceSince1970 = 978307200.0;

    double secondsSince2001 = 0;

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;

    static Date fromSystem(std::chrono::system_clock::time_point time);
    // Saturates at the time_point's range (about 1678-2262), which far dates such as the
    // platform's "distant future" exceed.
    std::chrono::system_clock::time_point toSystem() const;

    double secondsSince1970() const { return secondsSince2001 + kReferenceSince1970; }
    static Date fromSecondsSince1970(double seconds) { return Date{seconds - kReferenceSince1970}; }

    // Milliseconds since 1970, floored; saturates at the int64 range, NaN gives 0.
    std::int64_t millisecondsSince1970() const;
    static Date fromMillisecondsSince1970(std::int64_t milliseconds);
};

}  // namespace dovra
