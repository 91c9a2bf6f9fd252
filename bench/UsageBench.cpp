// Time saved and usage periods against bare loops that do the same work without the service's
// file handling or our period types.

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Json.hpp"
#include "storage/SecureBox.hpp"
#include "usage/LocalDay.hpp"
#include "usage/TimeSavedMath.hpp"
#include "usage/TimeSavedService.hpp"
#include "usage/TimeSavedState.hpp"
#include "usage/TimeZone.hpp"
#include "usage/UsagePeriods.hpp"

#include <benchmark/benchmark.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using dovra::LocalDay;
using dovra::TimeSavedMath;
using dovra::TimeSavedState;
using dovra::UsagePeriods;
using dovra::UsageView;
using dovra::bench::BenchFolder;

const std::string kText =
    "Please send the quarterly numbers to Grete before Friday. \u4f1a\u8b70\u306f10\u6642\u3067"
    "\u3059\u3002";
const std::vector<std::string> kLanguages = {"en-US", "ja-JP"};

// Ids never repeat across iterations, so every call counts.
std::string nextID() {
    // Both sides of the benchmark draw from this one counter, so the bare state and the service
    // never see the same id either.
    static long counter = 0;
    return "v1.1700000000000." + std::to_string(++counter);
}

// What record does to the state, kept in memory: the same estimate, clamps and id list, then
// the same encoding, seal and atomic write of the state's bytes.
void bareRecord(TimeSavedState& state, const dovra::SecureBox& box,
                const std::filesystem::path& target, const std::string& id, std::int64_t ms) {
    const std::int64_t manual =
        std::min(TimeSavedMath::manualMs(kText, kLanguages), TimeSavedMath::manualCapMs);
    // Two limits: one call adds at most dictationCapMs, and the running total then stays within 0
    // and localCapMs, so a negative ms cannot take it below zero.
    state.localActive =
        std::clamp<std::int64_t>(state.localActive + std::min(ms, TimeSavedMath::dictationCapMs), 0,
                                 TimeSavedMath::localCapMs);
    state.localManual =
        std::clamp<std::int64_t>(state.localManual + manual, 0, TimeSavedMath::localCapMs);
    state.ids.push_back(id);
    // One id is added per call, so removing the one at the front is enough to hold the list at
    // keptIDs.
    if (state.ids.size() > TimeSavedMath::keptIDs) state.ids.erase(state.ids.begin());
    // The whole state is encoded and sealed each time, so a call costs more as the id list fills
    // up to keptIDs.
    const dovra::Bytes sealed = box.seal(dovra::bytesOf(dovra::dumpSorted(state.toJson())));
    dovra::writeAtomically(target, sealed);
}

// One call of each per iteration, so drift in the disk's flush times falls on both alike.
void BM_RecordOverBaseline(benchmark::State& state) {
    BenchFolder folder;
    auto box = std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    auto service = dovra::TimeSavedService::shared(folder.path() / "account", box, nullptr,
                                                   [] { return true; });
    TimeSavedState bare;
    bare.device = "6f1c8e0a-4d1e-4f43-9a33-1f0d2c1b7e11";
    // In the same folder as the service's account, so both sides write to the same disk.
    const std::filesystem::path bareTarget = folder.path() / "bare.sealed";
    const auto [baseline, records] = dovra::bench::alternatingMicros(
        state, [&] { bareRecord(bare, *box, bareTarget, nextID(), 4000); },
        [&] {
            benchmark::DoNotOptimize(
                service->record(nextID(), 4000, kText, kLanguages, "dictation"));
        });
    state.counters["baseline_us"] = baseline;
    state.counters["record_us"] = records;
    state.counters["ratio"] = records / baseline;
}

// The same period work on plain day numbers, and the same ICU calls on one calendar kept for
// the whole year.
struct BareYear {
    std::unique_ptr<icu::GregorianCalendar> calendar;

    BareYear() {
        UErrorCode status = U_ZERO_ERROR;
        // The calendar takes ownership of the zone from createTimeZone.
        calendar = std::make_unique<icu::GregorianCalendar>(
            icu::TimeZone::createTimeZone("America/New_York"), status);
        // A change date millions of years back keeps the calendar Gregorian for the dates used
        // here, in step with dayNumber.
        calendar->setGregorianChange(-184303902528000000.0, status);
        // Where clocks change at midnight, a skipped 00:00 becomes the next valid time and a
        // repeated 00:00 its first occurrence.
        calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
        calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        dovra::bench::check(U_SUCCESS(status));
    }

    // Counts days from 1970-01-01 as day 0, with years that start in March so that a leap day
    // comes last: 2024-03-01 gives era 5, yoe 24 and doy 0, so 730485 + 8760 + 6 - 0 + 0 - 719468
    // = 19783.
    static std::int64_t dayNumber(std::int64_t y, std::int64_t m, std::int64_t d) {
        // January and February count as months 10 and 11 of the year before, with March as month
        // 0.
        y -= m <= 2;
        // Division truncates towards zero, so a negative year is shifted first to round down: -1
        // becomes -400 / 400 = -1, not 0.
        const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
        const std::int64_t yoe = y - era * 400;
        const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    }

    double startOfDay(std::int64_t y, std::int64_t m, std::int64_t d) {
        // Clears the milliseconds too, which the set below leaves alone; otherwise those of the
        // moment the calendar was made would stay in the result.
        calendar->clear();
        // ICU counts months from 0.
        calendar->set(static_cast<std::int32_t>(y), static_cast<std::int32_t>(m - 1),
                      static_cast<std::int32_t>(d), 0, 0, 0);
        UErrorCode status = U_ZERO_ERROR;
        const double millis = calendar->getTime(status);
        dovra::bench::check(U_SUCCESS(status));
        return millis;
    }

    // One day of the year: its start and end, the bucket of its noon, the next day within
    // the window, and its first hour's range.
    double day(std::int64_t number, std::int64_t today) {
        const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{number}}};
        const std::int64_t y = static_cast<int>(date.year());
        const std::int64_t m = static_cast<unsigned>(date.month());
        const std::int64_t d = static_cast<unsigned>(date.day());
        const std::int64_t start = dayNumber(y, m, d);
        const std::int64_t end = start + 1;
        // dayNumber undoes the split above, so start equals number and the bucket is 12.
        const std::int64_t bucket = start <= number && number < end ? 12 : -1;
        const std::int64_t next = start + 1 > today ? start : start + 1;
        const double slotStart = startOfDay(y, m, d);
        // The sum means nothing by itself: it makes the result depend on each step, so that none
        // can be optimised away.
        return static_cast<double>(end + bucket + next) + slotStart + 3'600'000.0;
    }
};

// Takes the same steps as BareYear::day through the period types. This sum mixes in seconds since
// 2001, the bare one milliseconds, so only the times of the two can be compared, not their values.
double periodDay(const LocalDay& day, const LocalDay& today, const dovra::TimeZone& zone) {
    const LocalDay start = UsagePeriods::start(UsageView::day, day);
    const LocalDay end = UsagePeriods::end(UsageView::day, day);
    const auto bucket = UsagePeriods::bucketIndex(UsageView::day, day, day, 12);
    const LocalDay next = UsagePeriods::step(UsageView::day, day, 1, today);
    const dovra::SlotRange slot = UsagePeriods::slotRange(UsageView::day, start, 0, zone);
    return static_cast<double>(end.dayNumber() + bucket.value_or(-1) + next.dayNumber()) +
           slot.end.secondsSince2001;
}

void BM_YearOfDaysOverBaseline(benchmark::State& state) {
    const dovra::TimeZone zone = dovra::TimeZone::named("America/New_York");
    BareYear bare;
    const LocalDay first(2024, 1, 1);
    const LocalDay today(2024, 12, 31);
    // 2024 is a leap year, so 365 days run from 1 January to 30 December and the step to the next
    // day never passes today.
    const long days = state.range(0);
    const auto [baseline, periods] = dovra::bench::alternatingMicros(
        state,
        [&] {
            for (long i = 0; i < days; ++i) {
                benchmark::DoNotOptimize(bare.day(first.dayNumber() + i, today.dayNumber()));
            }
        },
        [&] {
            for (long i = 0; i < days; ++i) {
                benchmark::DoNotOptimize(periodDay(first.addingDays(i), today, zone));
            }
        });
    state.counters["baseline_us"] = baseline;
    state.counters["periods_us"] = periods;
    state.counters["ratio"] = periods / baseline;
}

// 10,000 calls of each; a smoke run makes 20.
BENCHMARK(BM_RecordOverBaseline)
    ->Iterations([] {
        // Evaluated once, when the benchmark is registered before main, so the variable must be
        // set before the program starts.
        const char* smoke = std::getenv("DOVRA_BENCH_SMOKE");
        return smoke != nullptr && smoke[0] == '1' ? 20 : 10'000;
    }())
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YearOfDaysOverBaseline)
    ->Apply([](benchmark::internal::Benchmark* b) {
        dovra::bench::applySizes(b, {7, 365});
    })
    ->Unit(benchmark::kMicrosecond);

}  // namespace
