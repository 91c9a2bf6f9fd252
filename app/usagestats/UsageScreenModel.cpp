/*
 * Holds the state of the usage screen: the period, its anchor day, the loaded history, the
 * selected bar and the local entries behind it. A user's act changes the state, starts a load if
 * the identity differs from the loaded one, and then notes the change, which raises the revision.
 * Loading and local reads run on the pool, and their results are taken over on the main queue
 * after checks that they still fit the state. Charts, labels and numbers are made on request, with
 * the locale, zone and clock read anew.
 */
#include "usagestats/UsageScreenModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/FormatLocale.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "stores/HistoryStore.hpp"
#include "usage/UsageHistoryLoader.hpp"
#include "usage/UsageHistorySource.hpp"
#include "usage/UsageLabels.hpp"

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

namespace dovra {
namespace {

constexpr const char* kSeparator = "  ·  ";
constexpr const char* kMissing = "—";

std::string text(std::string_view key) { return l10n::text(key, l10n::kAppTable); }

// At most the first two lines of the trimmed text, each trimmed at its end.
std::string firstTwoLines(std::string_view raw) {
    // Trimming first keeps leading blank lines from using up the two lines.
    const std::string trimmed = trimWhitespacesAndNewlines(raw);
    std::string out;
    std::size_t begin = 0;
    // "a\r\nb\nc" gives "a\nb": the first pass ends at the line feed and drops the carriage return
    // before it, the second takes "b", and the rest is left out.
    for (int line = 0; line < 2 && begin <= trimmed.size(); ++line) {
        std::size_t end = trimmed.find('\n', begin);
        if (end == std::string::npos) end = trimmed.size();
        if (line > 0) out += '\n';
        std::string_view part(trimmed.data() + begin, end - begin);
        if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
        out += part;
        if (end == trimmed.size()) break;
        begin = end + 1;
    }
    return out;
}

// formatLocale's answer, kept for what it reads (the given locale, else LC_ALL, the
// category's variable and LANG as they are now): ICU's canonical form of a name costs more
// than formatting the number it serves, and a redraw formats a dozen.
const icu::Locale& localeOf(const std::optional<std::string>& given, const char* category) {
    // The key spells out the inputs, so a changed variable leads to another entry. A given locale
    // yields "LC_TIME|=de_DE"; without one, LC_TIME=de_DE and LANG=en_US yield
    // "LC_TIME||de_DE|en_US", where the gap is the unset LC_ALL.
    std::string read = category;
    if (given) {
        read += "|=" + *given;
    } else {
        for (const char* variable : {"LC_ALL", category, "LANG"}) {
            const char* value = std::getenv(variable);
            read += '|';
            read += value != nullptr ? value : "";
        }
    }
    // One map per thread needs no lock. A full map is emptied as a whole, so the returned
    // reference is good only until a later call on the same thread adds a locale.
    thread_local std::map<std::string, icu::Locale, std::less<>> known;
    auto found = known.find(read);
    if (found == known.end()) {
        if (known.size() >= 16) known.clear();
        found = known.emplace(std::move(read), formatLocale(given, category)).first;
    }
    return found->second;
}

}  // namespace

std::shared_ptr<UsageScreenModel> UsageScreenModel::create(std::shared_ptr<DovraAccount> account,
                                                           ScreenContext context, Options options) {
    // The model has to be owned by a shared_ptr, because readLocal() takes a weak pointer to it.
    return std::shared_ptr<UsageScreenModel>(
        new UsageScreenModel(std::move(account), std::move(context), std::move(options)));
}

// The order of initialization matters: source_ looks at account_, since the parameter has been
// moved from, and anchor_ calls today(), which needs context_ and zone_. The default zone is a
// function, so a change of the system's zone is seen on the next question. With neither a source
// nor an account, source_ is null and a load ends as failed.
UsageScreenModel::UsageScreenModel(std::shared_ptr<DovraAccount> account, ScreenContext context,
                                   Options options)
    : account_(std::move(account)),
      context_(std::move(context)),
      openHistory_(std::move(options.openHistory)),
      zone_(options.zone ? std::move(options.zone)
                         : ZoneProvider([] { return TimeZone::current(); })),
      locale_(std::move(options.locale)),
      source_(options.source ? std::move(options.source)
              : account_     ? std::make_shared<DovraAPIUsageHistorySource>(account_->api())
                             : nullptr),
      localEntries_(std::move(options.localEntries)),
      anchor_(today()) {}

UsageScreenModel::~UsageScreenModel() { loading_.cancel(); }

Subscription UsageScreenModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

// The revision goes up before the notice, so an observer that reads the model at once already sees
// its cached chart as out of date.
void UsageScreenModel::noteChange() {
    ++revision_;
    changes_.note();
}

// --- identity and loading -----------------------------------------------------------------------

TimeZone UsageScreenModel::zone() const { return zone_(); }

LocalDay UsageScreenModel::today() const { return LocalDay::of(context_.clock->date(), zone()); }

std::string UsageScreenModel::periodKey() const { return UsagePeriods::key(period_, anchor_); }

// The counter sets a repeated load of the same period apart: key K becomes "K|0" and, after
// retry(), "K|1".
std::string UsageScreenModel::identity() const {
    return periodKey() + "|" + std::to_string(reload_);
}

// Data of another period is kept but hidden, so going back before a new answer has arrived shows
// it again at once. The pointer leads into data_ and must not be held across a load's end.
const UsageHistoryData* UsageScreenModel::currentData() const {
    return data_ && dataKey_ == periodKey() ? &*data_ : nullptr;
}

bool UsageScreenModel::canStepBack() const {
    return UsagePeriods::canStepBack(period_, anchor_, today());
}

bool UsageScreenModel::canStepForward() const {
    return UsagePeriods::canStepForward(period_, anchor_, today());
}

void UsageScreenModel::appear() {
    if (shown_) return;
    shown_ = true;
    startLoad();
}

// Clearing the identity marks nothing as loaded. Changes made while hidden start no load; appear()
// then loads whatever period and reload count hold by that time. The data stays and can be shown
// meanwhile.
void UsageScreenModel::disappear() {
    if (!shown_) return;
    shown_ = false;
    loading_.cancel();
    loadedIdentity_.clear();
}

// Called before the change is noted: a load it starts notes its own start on the queue's next
// turn, and the two notices are then one, so the screen is not redrawn twice in the loading
// state.
void UsageScreenModel::identityMayHaveChanged() {
    if (shown_ && identity() != loadedIdentity_) startLoad();
}

// The identity is recorded before the load is spawned, so a second check for the same identity
// does not start another.
void UsageScreenModel::startLoad() {
    loading_.cancel();
    loadedIdentity_ = identity();
    loading_ = spawnMain(*context_.queue, load());
}

// Runs on the main queue except for the work handed to the pool. It settles the period, announces
// the loading state, waits, and takes the answer only if it was not cancelled and the period is
// still the same.
Task<void> UsageScreenModel::load() {
    const TimeZone zone = this->zone();
    // The clock and zone are read once, so the day and the offset sent to the loader describe the
    // same moment.
    const Date now = context_.clock->date();
    const LocalDay today = LocalDay::of(now, zone);
    const LocalDay clamped = UsagePeriods::clamp(anchor_, today);
    if (clamped != anchor_) anchor_ = clamped;
    // This flow now loads the clamped period; it must not start another for it.
    loadedIdentity_ = identity();
    lastToday_ = today;
    const std::string key = periodKey();
    // A reload of the period already held keeps the selection until the answer comes; another
    // period drops it now, since its bar numbers mean something else.
    if (dataKey_ != key) {
        selected_.reset();
        local_.reset();
        localIndex_.reset();
    }
    failed_ = false;
    noteChange();

    const std::int64_t offset = UsagePeriods::offsetMinutes(zone, now);
    // The work owns copies of all it needs and does not touch the model, whose members belong to
    // the main thread.
    auto work = [account = account_, source = source_, clock = context_.clock, view = period_,
                 anchor = anchor_, today, offset](std::stop_token stop) {
        std::optional<UsageHistoryData> result;
        if (source) {
            result = UsageHistoryLoader::load(*source, view, anchor, today, offset, retryDelay,
                                              *clock, stop);
        }
        return result;
    };
    std::optional<UsageHistoryData> result;
    bool cancelled = false;
    try {
        result = co_await background(*context_.pool, std::move(work));
    } catch (const CancellationError&) {
        // A handler may not contain co_await, so it leaves a flag and the stop token is asked for
        // after it.
        cancelled = true;
    }
    const std::stop_token stop = co_await currentStopToken();
    // A cancelled load leaves the state alone, because a newer load or disappear() has already
    // settled it.
    if (cancelled || stop.stop_requested()) co_return;
    if (periodKey() != key) co_return;
    // No source and a load without a result end here alike. Earlier data is dropped too, so a
    // failed reload does not leave old numbers under the failure.
    if (!result) {
        log::info("usage: the history was not loaded");
        failed_ = true;
        data_.reset();
        dataKey_.clear();
    } else {
        data_ = std::move(result);
        dataKey_ = key;
        // New numbers drop the selection even within the same period. The cleared index also makes
        // localRead() discard a read that is still running.
        selected_.reset();
        localIndex_.reset();
        local_.reset();
    }
    noteChange();
}

// --- the user's acts ----------------------------------------------------------------------------

void UsageScreenModel::sceneBecameActive() {
    // Before the first load there is no remembered day to compare with, and appear() will load for
    // the present day anyway.
    if (!lastToday_) return;
    const LocalDay now = today();
    if (now == *lastToday_) return;
    // A screen that stood on the present day moves on with it; one the user had stepped away
    // stays. With the last day the 5th and now the 6th, an anchor on the 5th becomes the 6th, one
    // on the 2nd remains.
    if (anchor_ == *lastToday_) anchor_ = now;
    // The loader is given the present day, so the new day calls for a reload even where the anchor
    // did not move.
    ++reload_;
    identityMayHaveChanged();
    noteChange();
}

// Another period starts from the present day, not from the stretch that was being looked at.
void UsageScreenModel::setPeriod(UsageView view) {
    if (view == period_) return;
    period_ = view;
    anchor_ = today();
    identityMayHaveChanged();
    noteChange();
}

void UsageScreenModel::step(std::int64_t n) {
    const LocalDay next = UsagePeriods::step(period_, anchor_, n, today());
    // A step that leads nowhere ends here, without a reload or a notice.
    if (next == anchor_) return;
    anchor_ = next;
    identityMayHaveChanged();
    noteChange();
}

// The period key does not change, so raising the counter is what makes the identity differ and the
// load start.
void UsageScreenModel::retry() {
    ++reload_;
    identityMayHaveChanged();
    noteChange();
}

// Taps count only once data for the period is there. In day, week and month they select the bar;
// in the year they open the month it stands for.
void UsageScreenModel::tapSlot(std::int64_t i) {
    if (!currentData() || i < 0 || i >= bucketCount()) return;
    if (period_ != UsageView::year) {
        selectSlot(i);
        return;
    }
    const std::optional<LocalDay> month =
        UsagePeriods::monthForYearTap(UsagePeriods::start(period_, anchor_).year, i, today());
    if (!month) return;
    // Anchor and period both change before the identity is compared; a check in between would
    // start a load for a mix of the two.
    anchor_ = *month;
    period_ = UsageView::month;
    identityMayHaveChanged();
    noteChange();
}

// With nothing selected the first step picks the current bar, or bar 0, without moving; later
// steps move by one and stop at the ends. With 7 bars and bar 3 current, increments select 3, 4,
// 5, 6 and then 6 again. Unlike a tap it needs no data and in the year selects instead of opening
// the month.
void UsageScreenModel::adjustSelection(bool increment) {
    const std::int64_t n = bucketCount();
    const std::optional<std::int64_t> current = currentBucket();
    const std::int64_t base = selected_ ? *selected_ : current ? *current : 0;
    std::int64_t next = base;
    if (increment) {
        if (selected_) next = base + 1;
        next = std::min(next, n - 1);
    } else {
        if (selected_) next = base - 1;
        next = std::max<std::int64_t>(next, 0);
    }
    selectSlot(next);
}

void UsageScreenModel::selectSlot(std::int64_t i) {
    selected_ = i;
    noteChange();
    if (period_ == UsageView::year) return;
    const SlotRange range = slotRange(i);
    // Each selection takes a new turn, which makes every read started earlier stale. The old
    // entries go at once, so they do not stand under the new bar.
    const std::int64_t turn = ++localTurn_;
    localIndex_ = i;
    local_.reset();
    readLocal(i, turn, periodKey(), range);
}

void UsageScreenModel::readLocal(std::int64_t i, std::int64_t turn, std::string key,
                                 SlotRange range) {
    // Straight to the pool, not through a flow started on a later turn: the read runs while
    // the main queue redraws the selection, and its answer comes back in one hop. Neither kept
    // nor cancelled: the turn, the key and the index drop a stale result.
    ++localReads_;
    // The weak pointer lets the model die while a read is waiting or running. The rest is captured
    // by value, since the pool's thread must not reach into the model.
    auto work = [weak = weak_from_this(), queue = context_.queue, account = account_,
                 read = localEntries_, range, i, turn, key](std::stop_token) mutable {
        auto result = std::make_shared<std::optional<UsageLocalEntries::Result>>();
        std::string failure;
        try {
            // A reader passed in the options comes before the account's stores. With neither, an
            // empty result is made, which counts as a successful read without entries.
            if (read) {
                result->emplace(read(range.start, range.end));
            } else if (account && account->recordings()) {
                result->emplace(UsageLocalEntries::load(account->history(), *account->recordings(),
                                                        range.start, range.end));
            } else {
                result->emplace();
            }
        } catch (...) {
            // The holder stays empty after an exception, and localRead() takes an empty holder as
            // the sign of failure.
            failure = log::currentFailure();
        }
        // What the read captured dies here, off the main thread.
        read = nullptr;
        account.reset();
        // The model is touched again only here, on the main queue. If it is gone by now, the
        // result is dropped.
        queue->post([weak, result, failure = std::move(failure), i, turn, key = std::move(key)] {
            const std::shared_ptr<UsageScreenModel> screen = weak.lock();
            if (!screen) return;
            screen->localRead(i, turn, key, result, failure);
        });
    };
    try {
        context_.pool->spawn(std::move(work));
    } catch (...) {
        // The pool did not take the work, so the answer is given directly and localReads_ comes
        // down again. The work captured a copy of the key, so this one is still whole.
        localRead(i, turn, key, nullptr, log::currentFailure());
    }
}

void UsageScreenModel::localRead(
    std::int64_t i, std::int64_t turn, const std::string& key,
    const std::shared_ptr<std::optional<UsageLocalEntries::Result>>& result,
    const std::string& failure) {
    // Counted down before any return, so each read balances its count whether it failed, went
    // stale or was used.
    --localReads_;
    if (!result || !*result) {
        log::warn("usage: the local entries were not read: {}", failure);
        return;
    }
    // The turn drops answers for an earlier selection, the key those for another period, and the
    // index those overtaken by a finished load. After taps on bars 3 and 5 the answer for bar 3
    // carries the older turn and is ignored, whichever comes first.
    if (localTurn_ != turn || periodKey() != key || localIndex_ != i) return;
    local_ = std::move(**result);
    noteChange();
}

void UsageScreenModel::openEntry(const UsageLocalEntry& entry) const {
    if (openHistory_) openHistory_(HistoryJump::toEntry(entry));
}

// The jump goes to the end of the range; without a handler nothing happens.
void UsageScreenModel::openMore(const SlotRange& range) const {
    if (openHistory_) openHistory_(HistoryJump::toMoment(range.end));
}

// --- texts and numbers --------------------------------------------------------------------------

std::string UsageScreenModel::integer(std::int64_t value) const {
    // One format per locale: ICU builds it from its locale data, which costs far more than the
    // formatting, and a redraw formats dozens of numbers. The locale is still read each time.
    thread_local std::map<std::string, std::unique_ptr<icu::NumberFormat>, std::less<>> formats;
    // Numbers follow LC_NUMERIC, while dates and titles follow LC_TIME, so the two can differ in
    // language.
    const icu::Locale& where = localeOf(locale_, "LC_NUMERIC");
    auto found = formats.find(where.getName());
    if (found == formats.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberFormat> made(icu::NumberFormat::createInstance(where, status));
        // If ICU cannot make a format, the plain digits are returned. Nothing is cached then, so
        // the next call tries again.
        if (U_FAILURE(status) || !made) return std::to_string(value);
        made->setGroupingUsed(true);
        made->setMaximumFractionDigits(0);
        if (formats.size() >= 16) formats.clear();
        found = formats.emplace(where.getName(), std::move(made)).first;
    }
    const icu::NumberFormat* format = found->second.get();
    icu::UnicodeString out;
    format->format(static_cast<int64_t>(value), out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::string UsageScreenModel::periodTitle() const {
    // Asked at each redraw, the loading one and the answered one alike: made again only for
    // another period, locale or zone, both still read each time.
    const TimeZone zone = this->zone();
    const std::string where = localeOf(locale_, "LC_TIME").getName();
    // All four inputs of the title are compared; leaving one out would keep a stale title after it
    // changed.
    if (!title_ || title_->period != period_ || !(title_->anchor == anchor_) ||
        title_->locale != where || title_->zone != zone.id()) {
        title_ = Title{period_, anchor_, where, zone.id(),
                       usagePeriodTitle(period_, anchor_, locale_, zone)};
    }
    return title_->text;
}

// The year and month are passed because the number of days differs from month to month.
std::int64_t UsageScreenModel::bucketCount() const {
    return UsagePeriods::bucketCount(period_, anchor_.year, anchor_.month);
}

// One reading of the clock gives both day and hour, so they cannot fall on different sides of
// midnight. An empty answer means that no bar is current.
std::optional<std::int64_t> UsageScreenModel::currentBucket() const {
    const TimeZone zone = this->zone();
    const Date now = context_.clock->date();
    return UsagePeriods::bucketIndex(period_, anchor_, LocalDay::of(now, zone),
                                     LocalDay::hourOf(now, zone));
}

// The order is the rule: selected comes before current, and current before empty. A selected bar
// without use is therefore still strong.
UsageScreenModel::BarRole UsageScreenModel::barColor(
    std::int64_t index, std::int64_t value, const std::optional<std::int64_t>& current) const {
    if (selected_ == index) return BarRole::strong;
    if (current && *current == index) return BarRole::accent;
    if (value < 1) return BarRole::empty;
    return BarRole::muted;
}

// There is one slot per bucket even without data or with too few buckets; missing values count as
// 0, so the view can draw the period while it loads.
UsageScreenModel::Chart UsageScreenModel::chart() const {
    Chart chart;
    const UsageHistoryData* data = currentData();
    const std::int64_t n = bucketCount();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t value = data && i < static_cast<std::int64_t>(data->buckets.size())
                                       ? data->buckets[i].chars
                                       : 0;
        chart.slots.push_back({i, value});
    }
    chart.top = UsagePeriods::axisMaximum(data ? data->maxBucketChars() : 0);
    // The floor of 1 keeps the view's division by yMax defined when there is no use at all.
    chart.yMax = chart.top >= 2 ? static_cast<double>(chart.top) : 1.0;
    // Heights are in the unit of the values, not pixels. With yMax 1000, minBar is 12: a value of
    // 0 gets 12, a value of 5 is lifted to 24, and 30 stays 30. Small use is thus drawn higher
    // than none.
    chart.minBar = 0.012 * chart.yMax;
    chart.current = currentBucket();
    for (const Slot& slot : chart.slots) {
        chart.heights.push_back(slot.value < 1
                                    ? chart.minBar
                                    : std::max(static_cast<double>(slot.value), 2 * chart.minBar));
        chart.roles.push_back(barColor(slot.index, slot.value, chart.current));
        if (std::optional<std::string> label = axisLabel(slot.index)) {
            // The ids and labels are filled in step, so the same position in both belongs to one
            // bar; bars without a label appear in neither.
            chart.axisIds.push_back(slot.index);
            chart.axisLabels.push_back(std::move(*label));
        }
    }
    return chart;
}

// Hours are labelled 0, 6, 12 and 18 and days of a month 1, 8, 15, 22 and, where there is one, 29.
// Weeks and years label each bar, by weekday or month number. Indices start at 0, hence the + 1
// for days and months.
std::optional<std::string> UsageScreenModel::axisLabel(std::int64_t i) const {
    const LocalDay start = UsagePeriods::start(period_, anchor_);
    switch (period_) {
        case UsageView::day:
            if (i % 6 == 0) return integer(i);
            return std::nullopt;
        case UsageView::week:
            return usageDateLabel("EEE", start.addingDays(i), locale_, zone());
        case UsageView::month:
            if (i % 7 == 0) return integer(i + 1);
            return std::nullopt;
        case UsageView::year:
            return integer(i + 1);
    }
    return std::nullopt;
}

// The full wording of a bar, used by the caption and by accessibility. The index counts from the
// period's first day: hours in the day, days in week and month, months in the year.
std::string UsageScreenModel::slotLabel(std::int64_t i) const {
    const LocalDay start = UsagePeriods::start(period_, anchor_);
    switch (period_) {
        case UsageView::day:
            return usageHourRangeLabel(static_cast<int>(i), locale_);
        case UsageView::week:
        case UsageView::month:
            return usageDateLabel("MMMdEEE", start.addingDays(i), locale_, zone());
        case UsageView::year:
            return usageDateLabel("yMMMM", start.addingMonths(i), locale_, zone());
    }
    return "";
}

std::string UsageScreenModel::selectionCaption() const {
    // A single space, not an empty string, stands for no selection.
    if (!selected_) return " ";
    const std::int64_t i = *selected_;
    std::int64_t chars = 0;
    std::int64_t uses = 0;
    // Without data for the period the caption still names the bar and gives zeros.
    if (const UsageHistoryData* data = currentData();
        data && i >= 0 && i < static_cast<std::int64_t>(data->buckets.size())) {
        chars = data->buckets[i].chars;
        uses = data->buckets[i].uses;
    }
    return slotLabel(i) + kSeparator + text("usage.chars") + " " + integer(chars) + kSeparator +
           text("usage.uses") + " " + integer(uses);
}

std::optional<UsageScreenModel::Comparison> UsageScreenModel::comparison() const {
    const UsageHistoryData* data = currentData();
    if (!data) return std::nullopt;
    const std::optional<std::int64_t> change =
        UsagePeriods::changePercent(data->totalChars, data->previousChars);
    if (!change) return std::nullopt;
    // The arrow carries the direction, so the number is made from the absolute value: a change of
    // -12 gives a down arrow and the label of 0.12. The flag after the text is true for a rise
    // alone.
    const char* sign = *change > 0 ? "↑" : *change < 0 ? "↓" : "±";
    const std::string amount =
        sign + usagePercentLabel(static_cast<double>(std::llabs(*change)) / 100.0, locale_);
    return Comparison{l10n::textFormat("usage.vs_previous", l10n::kAppTable, {amount}),
                      *change >= 1};
}

std::optional<std::int64_t> UsageScreenModel::dailyAverage() const {
    const UsageHistoryData* data = currentData();
    // For a single day the total is already the daily figure, so there is no average.
    if (!data || period_ == UsageView::day) return std::nullopt;
    return UsagePeriods::averagePerDay(data->totalChars, period_, anchor_, today());
}

SlotRange UsageScreenModel::slotRange(std::int64_t i) const {
    return UsagePeriods::slotRange(period_, anchor_, i, zone());
}

// A bar of the day period is an hour, so its title needs the date as well; elsewhere the bar's own
// date is enough. The index counts days there, so this does not fit the bars of a year, for which
// selectSlot() reads no local entries.
std::string UsageScreenModel::localTitle(std::int64_t i) const {
    const LocalDay first = UsagePeriods::start(period_, anchor_);
    const std::string slot = period_ == UsageView::day
                                 ? usageDateLabel("MMMd", first, locale_, zone()) + " " +
                                       usageHourRangeLabel(static_cast<int>(i), locale_)
                                 : usageDateLabel("MMMdEEE", first.addingDays(i), locale_, zone());
    return l10n::textFormat("usage.local_title", l10n::kAppTable, {slot});
}

UsageScreenModel::LocalRowTexts UsageScreenModel::localRow(const UsageLocalEntry& entry) const {
    LocalRowTexts row;
    // A time that cannot be formatted leaves the start empty, and the row is still made.
    row.time = formattedSkeleton(entry.time, "jmm", localeOf(locale_, "LC_TIME"), zone().id())
                   .value_or("");
    const std::string feature = usageFeatureLabel(entry.kind);
    if (!feature.empty()) row.time += kSeparator + feature;
    row.chars = text("usage.chars") + " " + integer(entry.chars);
    row.text = firstTwoLines(entry.text);
    return row;
}

// Both themes list five colours, the last two being the same. breakdownRows() picks them by
// position, so the order decides which row gets which.
std::vector<UsageScreenModel::PaletteColor> UsageScreenModel::usageBreakdownPalette(bool dark) {
    if (dark) {
        return {{96, 165, 250, 0},
                {191, 219, 254, 0},
                {58, 90, 140, 0},
                {0, 0, 0, 0.55},
                {0, 0, 0, 0.32}};
    }
    return {
        {37, 99, 235, 0}, {30, 58, 138, 0}, {180, 203, 244, 0}, {0, 0, 0, 0.55}, {0, 0, 0, 0.32}};
}

// Returns one width per row in the same order, which breakdownRows() relies on. Rows of 30 and 10
// at a width of 200 give 150 and 50. A total below 1 gives zeros instead of a division by zero.
std::vector<double> UsageScreenModel::stripWidths(const std::vector<UsageCount>& rows,
                                                  double width) {
    std::int64_t total = 0;
    for (const UsageCount& row : rows) total += row.chars;
    std::vector<double> widths;
    for (const UsageCount& row : rows) {
        widths.push_back(
            total < 1 ? 0.0 : static_cast<double>(row.chars) * width / static_cast<double>(total));
    }
    return widths;
}

std::vector<UsageScreenModel::BreakdownRow> UsageScreenModel::breakdownRows(
    const std::vector<UsageCount>& rows, bool features, bool dark) const {
    const std::vector<PaletteColor> palette = usageBreakdownPalette(dark);
    std::int64_t total = 0;
    for (const UsageCount& row : rows) total += row.chars;
    // A width of 1 turns the strip's widths into fractions of the whole.
    const std::vector<double> shares = stripWidths(rows, 1.0);
    std::vector<BreakdownRow> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        BreakdownRow row;
        // More rows than colours start over, so the sixth row has the first one's colour.
        row.color = palette[i % palette.size()];
        row.label =
            features ? usageBreakdownFeatureLabel(rows[i].key) : usagePlatformLabel(rows[i].key);
        row.value = integer(rows[i].chars);
        // Without a total the percentage is left out; 30 of 40 would add the label of 0.75.
        if (total > 0) {
            row.value += kSeparator;
            row.value += usagePercentLabel(
                static_cast<double>(rows[i].chars) / static_cast<double>(total), locale_);
        }
        row.share = shares[i];
        out.push_back(std::move(row));
    }
    return out;
}

// The same four entries come back in the same order, whatever the data holds. The titles are text
// keys, not translated here; a missing peak shows the dash.
std::vector<UsageScreenModel::Insight> UsageScreenModel::insights(
    const UsageHistoryData& data) const {
    std::vector<Insight> out;
    out.push_back({"usage.peak_hour",
                   data.peakHour ? usageHourRangeLabel(*data.peakHour, locale_) : kMissing});
    std::string weekday = kMissing;
    if (data.peakWeekday) {
        // The base day is a Monday, so the weekday number counts from there: 0 gives Monday and 2
        // gives Wednesday. Only the weekday's name is taken from the date.
        const LocalDay day =
            LocalDay::fromDayNumber(LocalDay(2024, 1, 1).dayNumber() + *data.peakWeekday);
        weekday = usageDateLabel("EEEE", day, locale_, zone());
    }
    out.push_back({"usage.peak_day", weekday});
    out.push_back({"usage.streak", integer(data.streakDays)});
    out.push_back({"usage.active_days", integer(data.activeDays)});
    return out;
}

}  // namespace dovra
