#pragma once

#include "foundation/Date.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovra {

// A time zone named by its IANA id ("America/New_York"), with the rules of the system's zone
// data. Cheap to copy; safe to share between threads.
class TimeZone {
public:
    // An id the zone data does not know.
    class UnknownError : public std::invalid_argument {
    public:
        explicit UnknownError(std::string_view id);
    };

    // Throws UnknownError for an id that names no zone (also for ids the data only knows as
    // custom offsets, such as "GMT+5").
    static TimeZone named(std::string_view id);
    static TimeZone utc();
    // The user's zone, read afresh at each call: TZ when it names a zone (with or without a
    // leading ":", or as a path into a zoneinfo folder), else the zone /etc/localtime links
    // to, else UTC.
    static TimeZone current();
    // current() with its two sources given; `tz` null when TZ is not set.
    static TimeZone current(const char* tz, const std::filesystem::path& localtime);

    const std::string& id() const { return id_; }
    // Seconds east of UTC in force at `date`, daylight saving included.
    std::int32_t secondsFromGMT(Date date) const;

    bool operator==(const TimeZone& other) const { return id_ == other.id_; }

    struct Rules;
    const Rules& rules() const { return *rules_; }

private:
    TimeZone(std::string id, std::shared_ptr<const Rules> rules);

    std::string id_;
    std::shared_ptr<const Rules> rules_;
};

}  // namespace dovra
