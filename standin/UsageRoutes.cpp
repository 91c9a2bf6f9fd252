/*
 * Keeps two kinds of record in the state and reports on them. Activity totals are overwritten per
 * device and summed per account. Usage events are appended by noteUsage() with a UTC time, and
 * only when a history is asked for are they shifted to the user's clock, turned into Use records
 * and counted by historyAnswer() against the Period from periodOf(). The two handlers check the
 * bearer first, then the input, and only then read or change the records.
 */
#include "UsageRoutes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"

namespace dovra::standin {
namespace {

using json = nlohmann::json;
namespace chrono = std::chrono;

// Names of the two state documents.
constexpr const char* kActivity = "activityTime";
constexpr const char* kEvents = "usageEvents";
// Far below 2^53, so a double holds every whole number up to here exactly and total() loses
// nothing on the way to an integer.
constexpr std::int64_t kLargestTotal = 1'000'000'000'000;
// Minutes either way: 14 hours.
constexpr long long kLargestOffset = 840;
// One limit for the whole event list, not per account: many events of one account can push out
// another's oldest, which also moves that account's "since" forward.
constexpr std::size_t kKeptEvents = 10000;

// A whole number within 0...10^12, as a JSON number.
std::int64_t total(const json& body, const char* key) {
    // The check relies on invalid() not returning, as the value is dereferenced right after it.
    // Floating numbers are let through here, so 5.0 is accepted as 5, while 5.5 fails the
    // truncation test below.
    const json* value = findMember(body, key);
    if (value == nullptr || !value->is_number()) invalid(std::string(key) + " must be a number");
    const double number = value->get<double>();
    // Put as a negated range so that NaN, which fails every comparison, is refused too. The range
    // has to be settled before the cast: converting a double that does not fit the integer is
    // undefined.
    if (!(number >= 0 && number <= static_cast<double>(kLargestTotal)) ||
        number != std::trunc(number)) {
        invalid(std::string(key) + " must be whole, within 0 and 10^12");
    }
    return static_cast<std::int64_t>(number);
}

// Pads with zeros to the same yyyy-MM-dd form that anchorDay() reads.
std::string dayText(chrono::sys_days day) {
    const chrono::year_month_day date{day};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Strict on form: ten characters, hyphens at 4 and 7, digits elsewhere. "2024-2-3" fails on its
// length; "2024-02-30" is read as 2024, 2 and 30 and fails only at the calendar check.
std::optional<chrono::sys_days> anchorDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int k = 0; k < 3; ++k) {
        for (std::size_t i = spans[k].first; i < spans[k].first + spans[k].second; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            parts[k] = parts[k] * 10 + (text[i] - '0');
        }
    }
    const chrono::year_month_day date{chrono::year{parts[0]},
                                      chrono::month{static_cast<unsigned>(parts[1])},
                                      chrono::day{static_cast<unsigned>(parts[2])}};
    // Without this check the conversion below would roll a day past the month's end over into the
    // next month: 2024-02-30 would become 2024-03-01.
    if (!date.ok()) return std::nullopt;
    return chrono::sys_days{date};
}

// Half-open ranges of local days: the period is start up to but not including end, and the one
// before it is previousStart up to start. The bucket count must match the indexes bucketOf() gives
// for days inside the period.
struct Period {
    std::string view;
    chrono::sys_days start;
    chrono::sys_days end;
    chrono::sys_days previousStart;
    int buckets = 0;
};

// The view must already be checked, since anything but day, week or month is treated as a year.
// For the anchor 2024-03-15, a Friday, the week runs from 2024-03-11 to 2024-03-18 with the
// previous one from 2024-03-04, the month from 2024-03-01 to 2024-04-01 with 31 buckets, and the
// year from 2024-01-01 to 2025-01-01.
Period periodOf(const std::string& view, chrono::sys_days anchor) {
    const chrono::year_month_day date{anchor};
    Period period{view, anchor, anchor, anchor, 0};
    if (view == "day") {
        period.end = anchor + chrono::days{1};
        period.previousStart = anchor - chrono::days{1};
        period.buckets = 24;
    } else if (view == "week") {
        const chrono::weekday weekday{anchor};
        // ISO numbers Monday 1 to Sunday 7, so a Monday steps back 0 days and a Sunday 6.
        period.start = anchor - chrono::days{weekday.iso_encoding() - 1};
        period.end = period.start + chrono::days{7};
        period.previousStart = period.start - chrono::days{7};
        period.buckets = 7;
    } else if (view == "month") {
        const chrono::year_month month = date.year() / date.month();
        period.start = chrono::sys_days{month / 1};
        // Adding to a year_month carries over the year, so December's end is 1 January of the next
        // year. Stepping whole months also avoids days such as the 31st that the next month may
        // lack.
        period.end = chrono::sys_days{(month + chrono::months{1}) / 1};
        period.previousStart = chrono::sys_days{(month - chrono::months{1}) / 1};
        // The length in days, 28 to 31, so each day of the month has its own bucket.
        period.buckets = static_cast<int>((period.end - period.start).count());
    } else {
        period.start = chrono::sys_days{date.year() / chrono::January / 1};
        period.end = chrono::sys_days{(date.year() + chrono::years{1}) / chrono::January / 1};
        period.previousStart =
            chrono::sys_days{(date.year() - chrono::years{1}) / chrono::January / 1};
        period.buckets = 12;
    }
    return period;
}

// One use as the user's clock saw it.
struct Use {
    chrono::sys_days day;
    int hour = 0;
    std::int64_t chars = 0;
    std::string feature;
    std::string platform;
};

// Uses are counted apart from characters, so a use without any characters still shows up as a use.
struct Tally {
    std::int64_t chars = 0;
    std::int64_t uses = 0;
    void add(std::int64_t c) {
        chars += c;
        ++uses;
    }
};

json tallyJson(const Tally& tally) { return {{"chars", tally.chars}, {"uses", tally.uses}}; }

// Rows come out sorted by name, as the map is ordered; `naming` is the key the name goes under.
json rowsJson(const std::map<std::string, Tally>& tallies, const char* naming) {
    json rows = json::array();
    for (const auto& [name, tally] : tallies) {
        rows.push_back({{naming, name}, {"chars", tally.chars}, {"uses", tally.uses}});
    }
    return rows;
}

// The use must lie inside the period, because the result indexes the buckets unchecked. In a month
// starting 2024-03-01, a use on 2024-03-15 gives 14; in the year view it gives 2, for March.
int bucketOf(const Period& period, const Use& use) {
    if (period.view == "day") return use.hour;
    if (period.view == "year") {
        return static_cast<int>(static_cast<unsigned>(chrono::year_month_day{use.day}.month())) - 1;
    }
    return static_cast<int>((use.day - period.start).count());
}

// The other direction of bucketOf(): index 2 is "2" in a day, "2024-03" in the year 2024 and
// "2024-03-03" in March 2024.
std::string labelOf(const Period& period, int index) {
    if (period.view == "day") return std::to_string(index);
    if (period.view == "year") {
        const chrono::year_month_day first{period.start};
        return fmt::format("{:04}-{:02}", static_cast<int>(first.year()), index + 1);
    }
    return dayText(period.start + chrono::days{index});
}

// The optional peak: the index with most characters, the lowest on a tie; null without use.
json peak(const std::vector<std::int64_t>& chars, const std::vector<std::int64_t>& uses) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // Judged by uses, not characters: an hour whose uses wrote nothing can still be the peak
        // if no used hour has more.
        if (uses[i] == 0) continue;
        if (!best || chars[i] > chars[*best]) best = i;
    }
    return best ? json(*best) : json(nullptr);
}

// Goes through all the account's uses once and sorts out for itself which belong to the period.
// The period before gets only a total; every other figure but `since` comes from the current one.
json historyAnswer(const Period& period, const std::vector<Use>& uses, std::int64_t since) {
    std::vector<Tally> buckets(static_cast<std::size_t>(period.buckets));
    Tally current;
    Tally previous;
    std::map<std::string, Tally> byFeature;
    std::map<std::string, Tally> byPlatform;
    std::vector<std::int64_t> hourChars(24);
    std::vector<std::int64_t> hourUses(24);
    std::vector<std::int64_t> weekdayChars(7);
    std::vector<std::int64_t> weekdayUses(7);
    std::set<chrono::sys_days> activeDays;
    for (const Use& use : uses) {
        if (use.day >= period.previousStart && use.day < period.start) previous.add(use.chars);
        // Must come before the counting below, as it is what keeps bucketOf() within the buckets.
        if (use.day < period.start || use.day >= period.end) continue;
        current.add(use.chars);
        buckets[static_cast<std::size_t>(bucketOf(period, use))].add(use.chars);
        byFeature[use.feature].add(use.chars);
        byPlatform[use.platform].add(use.chars);
        // Hour of the day summed over all days of the period, whatever the view; likewise the
        // weekday below, with Monday as 0.
        hourChars[static_cast<std::size_t>(use.hour)] += use.chars;
        ++hourUses[static_cast<std::size_t>(use.hour)];
        const unsigned weekday = chrono::weekday{use.day}.iso_encoding() - 1;
        weekdayChars[weekday] += use.chars;
        ++weekdayUses[weekday];
        // The set drops repeated days and keeps them in order, and the streak loop needs both.
        activeDays.insert(use.day);
    }
    std::int64_t streak = 0;
    std::int64_t run = 0;
    std::optional<chrono::sys_days> last;
    for (chrono::sys_days day : activeDays) {
        // A run grows only when the day directly follows the last one. Active days 1, 2 and 4 give
        // runs of 1, 2 and 1, so the streak is 2.
        run = last && day - *last == chrono::days{1} ? run + 1 : 1;
        streak = std::max(streak, run);
        last = day;
    }
    json bucketRows = json::array();
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        bucketRows.push_back({{"label", labelOf(period, static_cast<int>(i))},
                              {"chars", buckets[i].chars},
                              {"uses", buckets[i].uses}});
    }
    // Also the divisor of the average, which drops the remainder: 100 characters over 3 active
    // days give 33, and without an active day the average is 0.
    const auto active = static_cast<std::int64_t>(activeDays.size());
    return {{"view", period.view},
            {"start", dayText(period.start)},
            {"end", dayText(period.end)},
            {"buckets", bucketRows},
            {"total", tallyJson(current)},
            {"previous", tallyJson(previous)},
            {"byFeature", rowsJson(byFeature, "feature")},
            {"byPlatform", rowsJson(byPlatform, "platform")},
            {"insights",
             {{"peakHour", peak(hourChars, hourUses)},
              {"peakWeekday", peak(weekdayChars, weekdayUses)},
              {"activeDays", active},
              {"streakDays", streak},
              {"averagePerActiveDay", active > 0 ? current.chars / active : 0}}},
            {"since", since}};
}

// Holds only a reference to the state, which must therefore outlive the desk and the routes that
// share it.
class UsageDesk {
public:
    explicit UsageDesk(StandinState& state) : state_(state) {}

    void activity(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> token = acceptBearer(state_, request, response);
        if (!token) return;
        // A body that does not parse becomes JSON null and is refused by the object check just
        // like a list or a number.
        const json body = tryParseJson(request.body).value_or(nullptr);
        if (!body.is_object()) invalid("the body must be a JSON object");
        const json* device = findMember(body, "deviceId");
        if (device == nullptr || !device->is_string() || device->get<std::string>().empty()) {
            invalid("deviceId must be a text");
        }
        const std::int64_t active = total(body, "activeMs");
        const std::int64_t manual = total(body, "manualMs");
        const std::string account = accountOfBearer(state_, *token);
        json answer;
        // Token, device and both totals are checked by now, so a refused request leaves the
        // document as it was. The sums are taken inside the same update, after the write, so they
        // include what this request stored.
        state_.update(kActivity, [&](json& accounts) {
            if (!accounts.is_object()) accounts = json::object();
            json& devices = accounts[account];
            if (!devices.is_object()) devices = json::object();
            // Replaces the device's earlier totals instead of adding to them. If one device sends
            // 100 and later 150, and another sends 50, the account has 200.
            devices[device->get<std::string>()] = {{"activeMs", active}, {"manualMs", manual}};
            std::int64_t sumActive = 0;
            std::int64_t sumManual = 0;
            for (const auto& [id, totals] : devices.items()) {
                sumActive += totals.value("activeMs", std::int64_t{0});
                sumManual += totals.value("manualMs", std::int64_t{0});
            }
            answer = {{"account", {{"activeMs", sumActive}, {"manualMs", sumManual}}},
                      {"device", {{"activeMs", active}, {"manualMs", manual}}}};
        });
        response.setJson(200, answer);
    }

    void history(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> token = acceptBearer(state_, request, response);
        if (!token) return;
        const std::string view = request.param("view").value_or("");
        if (view != "day" && view != "week" && view != "month" && view != "year") {
            invalid("view must be day, week, month or year");
        }
        // A missing anchor becomes an empty text, which anchorDay() refuses by its length.
        const std::optional<chrono::sys_days> anchor =
            anchorDay(request.param("anchor").value_or(""));
        if (!anchor) invalid("anchor must be a day as yyyy-MM-dd");
        const long long offset =
            wholeNumber(request.param("offset").value_or(""), "offset", "invalid_request");
        if (offset < -kLargestOffset || offset > kLargestOffset) {
            invalid("offset must be within -840 and 840");
        }

        const std::string account = accountOfBearer(state_, *token);
        std::vector<Use> uses;
        std::optional<std::int64_t> since;
        json events = state_.document(kEvents).value_or(json::array());
        if (!events.is_array()) events = json::array();
        for (const json& event : events) {
            if (!event.is_object() || event.value("account", std::string()) != account) continue;
            const json* at = findMember(event, "timeMs");
            if (at == nullptr || !at->is_number_integer()) continue;
            const std::int64_t ms = at->get<std::int64_t>();
            // Taken over all the account's kept events, not just those of the period asked for.
            since = since ? std::min(*since, ms) : ms;
            // Minutes west of UTC: the user's clock is that much behind.
            const auto local = chrono::sys_time<chrono::milliseconds>{chrono::milliseconds{ms}} -
                               chrono::minutes{offset};
            // Rounds down rather than towards zero, so times before 1970 get the right day too.
            // With offset -540, an event at 20:00 UTC falls at 05:00 on the next local day.
            const chrono::sys_days day = chrono::floor<chrono::days>(local);
            // The rest after the rounded-down day is under 24 hours and not negative, so the hour
            // is 0 to 23, as the hour tables require.
            const auto hour = chrono::floor<chrono::hours>(local - day).count();
            uses.push_back({day, static_cast<int>(hour), event.value("chars", std::int64_t{0}),
                            event.value("feature", std::string()),
                            event.value("platform", std::string())});
        }
        // Counts may not exceed 10^12, so the first use goes out in seconds.
        const std::int64_t sinceSeconds =
            since ? chrono::floor<chrono::seconds>(chrono::milliseconds{*since}).count() : 0;
        response.setJson(200, historyAnswer(periodOf(view, *anchor), uses, sinceSeconds));
    }

private:
    StandinState& state_;
};

}  // namespace

void addUsageRoutes(StandinServer& server) {
    auto desk = std::make_shared<UsageDesk>(server.state());
    server.addRoute("POST", "/v1/activity/time", deskRoute<&UsageDesk::activity>(desk));
    server.addRoute("GET", "/v1/usage/history", deskRoute<&UsageDesk::history>(desk));
}

std::int64_t answerChars(const json& answer) {
    const json* text = findMember(answer, "text");
    if (text == nullptr || !text->is_string()) return 0;
    // Scalars, not bytes: "é" as one scalar counts 1 although UTF-8 takes two bytes for it.
    return static_cast<std::int64_t>(scalarCount(text->get<std::string>()));
}

void noteUsage(StandinState& state, const std::string& token, const std::string& requestID,
               const std::string& feature, std::int64_t chars) {
    const std::string account = accountOfBearer(state, token);
    // Stored as UTC without any offset, since the user's offset comes only with a history request.
    const auto now =
        chrono::duration_cast<chrono::milliseconds>(chrono::system_clock::now().time_since_epoch())
            .count();
    state.update(kEvents, [&](json& events) {
        if (!events.is_array()) events = json::array();
        for (const json& event : events) {
            // Ids are compared across all accounts, and only with events still kept: once an event
            // has been dropped, its id would count again.
            if (event.is_object() && event.value("id", std::string()) == requestID) return;
        }
        events.push_back({{"account", account},
                          {"id", requestID},
                          {"timeMs", now},
                          {"feature", feature},
                          {"platform", "mac"},
                          {"chars", chars}});
        // New events go to the end, so the surplus is cut from the front, those added first: with
        // 10001 events, one goes.
        if (events.size() > kKeptEvents) {
            events.erase(events.begin(),
                         events.begin() + static_cast<std::ptrdiff_t>(events.size() - kKeptEvents));
        }
    });
}

}  // namespace dovra::standin
