#include "usage/TimeZone.hpp"

#include "usage/ZoneCalendar.hpp"

#include <unicode/unistr.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dovra {
namespace {

constexpr const char* kUtc = "UTC";

// The zone id inside a path that ends in a zoneinfo folder's entry, or the text itself.
std::string zoneIDInPath(std::string_view text) {
    static constexpr std::string_view marker = "zoneinfo/";
    const std::size_t at = text.rfind(marker);
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(at + marker.size()));
}

std::unique_ptr<const icu::GregorianCalendar> calendarIn(const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("time zone: no calendar: ") + u_errorName(status));
    }
    // ICU's earliest date: Gregorian rules for every year.
    constexpr UDate earliest = -184303902528000000.0;
    calendar->setGregorianChange(earliest, status);
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("time zone: no calendar: ") + u_errorName(status));
    }
    return calendar;
}

std::optional<TimeZone> knownZone(std::string_view id) {
    try {
        return TimeZone::named(id);
    } catch (const TimeZone::UnknownError&) {
        return std::nullopt;
    }
}

}  // namespace

TimeZone::UnknownError::UnknownError(std::string_view id)
    : std::invalid_argument("unknown time zone \"" + std::string(id) + "\"") {}

TimeZone::TimeZone(std::string id, std::shared_ptr<const Rules> rules)
    : id_(std::move(id)), rules_(std::move(rules)) {}

TimeZone TimeZone::named(std::string_view id) {
    // The rules never change while the program runs and are only read: one set per id is
    // shared, as copies of one zone share theirs, so a zone asked for at each use costs a
    // lookup, not ICU's zone data.
    static std::mutex made;
    static auto* known = new std::map<std::string, std::shared_ptr<const Rules>, std::less<>>();
    std::lock_guard lock(made);
    if (const auto found = known->find(id); found != known->end()) {
        return TimeZone(std::string(id), found->second);
    }
    const icu::UnicodeString name =
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
    // ICU answers an unknown id with its "Etc/Unknown" zone at UTC; only ids of the zone data
    // count here.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool systemID = false;
    icu::TimeZone::getCanonicalID(name, canonical, systemID, status);
    if (id.empty() || U_FAILURE(status) || !systemID ||
        canonical == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) {
        throw UnknownError(id);
    }
    auto rules = std::make_shared<Rules>();
    rules->zone.reset(icu::TimeZone::createTimeZone(name));
    rules->calendar = calendarIn(*rules->zone);
    known->emplace(std::string(id), rules);
    return TimeZone(std::string(id), std::move(rules));
}

TimeZone TimeZone::utc() {
    static const TimeZone zone = named(kUtc);
    return zone;
}

TimeZone TimeZone::current() { return current(std::getenv("TZ"), "/etc/localtime"); }

TimeZone TimeZone::current(const char* tz, const std::filesystem::path& localtime) {
    if (tz != nullptr) {
        std::string_view value(tz);
        if (value.starts_with(':')) value.remove_prefix(1);
        if (!value.empty()) {
            if (std::optional<TimeZone> zone = knownZone(zoneIDInPath(value))) return *zone;
        }
    }
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(localtime, error);
    if (!error) {
        if (std::optional<TimeZone> zone = knownZone(zoneIDInPath(target.string()))) return *zone;
    }
    return utc();
}

std::int32_t TimeZone::secondsFromGMT(Date date) const {
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    rules_->zone->getOffset(date.secondsSince1970() * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (raw + dst) / 1000;
}

std::unique_ptr<icu::Calendar> gregorianCalendar(const TimeZone& zone) {
    return std::unique_ptr<icu::Calendar>(zone.rules().calendar->clone());
}

}  // namespace dovra
