#include "foundation/Date.hpp"

#include <cmath>
#include <limits>

namespace dovra {
namespace {

// 2^63 is exactly representable; every double below it converts to int64 without overflow.
constexpr double kTwo63 = 9223372036854775808.0;

std::int64_t saturatingFloor(double value) {
    if (std::isnan(value)) return 0;
    double floored = std::floor(value);
    if (floored >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (floored < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(floored);
}

}  // namespace

Date Date::fromSystem(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Whole seconds and the fraction apart, so the fraction keeps its precision.
    auto since1970 = time.time_since_epoch();
    auto whole = floor<seconds>(since1970);
    auto fraction = duration_cast<nanoseconds>(since1970 - whole);
    double seconds =
        static_cast<double>(whole.count() - static_cast<std::int64_t>(kReferenceSince1970));
    return Date{seconds + static_cast<double>(fraction.count()) / 1e9};
}

std::chrono::system_clock::time_point Date::toSystem() const {
    using namespace std::chrono;
    using Tick = system_clock::duration;
    if (std::isnan(secondsSince2001)) return system_clock::time_point{};
    // Whole seconds and the fraction apart: scaling seconds since 1970 to ticks as one double
    // would lose the sub-microsecond part.
    const double whole = std::floor(secondsSince2001);
    const auto reference = static_cast<std::int64_t>(kReferenceSince1970);
    const auto limit =
        static_cast<double>(duration_cast<seconds>(Tick::max()).count() - reference - 1);
    if (whole >= limit) return system_clock::time_point::max();
    if (whole <= -limit) return system_clock::time_point::min();
    auto since1970 = seconds(static_cast<std::int64_t>(whole) + reference) +
                     round<Tick>(duration<double>(secondsSince2001 - whole));
    return system_clock::time_point{duration_cast<Tick>(since1970)};
}

std::int64_t Date::millisecondsSince1970() const {
    return saturatingFloor(secondsSince1970() * 1000.0);
}

Date Date::fromMillisecondsSince1970(std::int64_t milliseconds) {
    return fromSecondsSince1970(static_cast<double>(milliseconds) / 1000.0);
}

}  // namespace dovra
