#pragma once

#include "foundation/CoalescedChanges.hpp"
#include "foundation/Date.hpp"
#include "foundation/Published.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "ui/ScreenContext.hpp"
#include "usage/HistoryJump.hpp"
#include "usage/LocalDay.hpp"
#include "usage/TimeZone.hpp"
#include "usage/UsageHistoryData.hpp"
#include "usage/UsageLocalEntries.hpp"
#include "usage/UsagePeriods.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {

class DovraAccount;
class UsageHistorySource;

// The usage screen's state: the chosen period, the service's answer for it, the selected bar
// and the local entries behind it, with everything the view draws from them.
//
// Main thread only; own it by shared_ptr (create). The history is read in the pool by a flow
// that holds the account and the source, never the screen; a flow that was cancelled or whose
// period the user has left drops its answer.
class UsageScreenModel : public std::enable_shared_from_this<UsageScreenModel> {
public:
    static constexpr std::chrono::nanoseconds retryDelay = std::chrono::seconds(2);

    // The user's time zone, asked afresh at each use.
    using ZoneProvider = std::function<TimeZone()>;

    struct Options {
        OpenHistory openHistory;
        ZoneProvider zone;                           // TimeZone::current when empty
        std::optional<std::string> locale;           // the user's locale when none
        std::shared_ptr<UsageHistorySource> source;  // the account's service when null
        // Reads a slot's local entries in the pool; the account's history and recordings when
        // empty.
        std::function<UsageLocalEntries::Result(Date from, Date to)> localEntries;
    };

    // What a bar is drawn with; the view maps roles to colours.
    enum class BarRole { strong, accent, empty, muted };

    struct Slot {
        std::int64_t index = 0;
        std::int64_t value = 0;
        bool operator==(const Slot&) const = default;
    };

    // The chart as 14 numbers and labels, built from the current data.
    struct Chart {
        std::vector<Slot> slots;
        std::int64_t top = 0;
        double yMax = 1;
        double minBar = 0.012;
        std::optional<std::int64_t> current;
        std::vector<double> heights;  // in chart units, 0...yMax
        std::vector<BarRole> roles;
        std::vector<std::int64_t> axisIds;    // indices with a bottom label
        std::vector<std::string> axisLabels;  // their labels, in the same order
    };

    // The comparison line under the total: its text and whether it reads as a rise.
    struct Comparison {
        std::string text;
        bool accent = false;
        bool operator==(const Comparison&) const = default;
    };

    // One colour of the breakdown palette, as sRGB 0...255 or the secondary colour at an
    // opacity.
    struct PaletteColor {
        int red = 0;
        int green = 0;
        int blue = 0;
        double secondaryOpacity = 0;  // > 0: the secondary colour at this opacity
        bool operator==(const PaletteColor&) const = default;
    };

    struct BreakdownRow {
        PaletteColor color;
        std::string label;
        std::string value;  // characters, then "  ·  " and the share when the total is above 0
        double share = 0;   // of the strip's width, 0...1
        bool operator==(const BreakdownRow&) const = default;
    };

    struct Insight {
        std::string labelKey;
        std::string value;
        bool operator==(const Insight&) const = default;
    };

    // The first line and the text of a local entry.
    struct LocalRowTexts {
        std::string time;   // the time, then "  ·  " and the feature when it has a label
        std::string chars;  // "Characters 12"
        std::string text;   // trimmed, at most two lines
    };

    static std::shared_ptr<UsageScreenModel> create(std::shared_ptr<DovraAccount> account,
                                                    ScreenContext context, Options options = {});
    ~UsageScreenModel();
    UsageScreenModel(const UsageScreenModel&) = delete;
    UsageScreenModel& operator=(const UsageScreenModel&) = delete;

    // One notice per main-queue turn in which anything of the state changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    void appear();
    void disappear();
    bool isShown() const { return shown_; }
    // Grows with every change of the state, before its notice: what was drawn from an older
    // revision is out of date.
    std::uint64_t revision() const { return revision_; }
    // A history load or a local read is under way.
    bool isBusy() const { return (loading_ && !loading_.isDone()) || localReads_ > 0; }

    // --- state ----------------------------------------------------------------------------------
    UsageView period() const { return period_; }
    const LocalDay& anchor() const { return anchor_; }
    const std::optional<LocalDay>& lastToday() const { return lastToday_; }
    const std::optional<UsageHistoryData>& data() const { return data_; }
    const std::string& dataKey() const { return dataKey_; }
    bool failed() const { return failed_; }
    std::int64_t reload() const { return reload_; }
    const std::optional<std::int64_t>& selected() const { return selected_; }
    const std::optional<UsageLocalEntries::Result>& local() const { return local_; }
    const std::optional<std::int64_t>& localIndex() const { return localIndex_; }
    std::int64_t localTurn() const { return localTurn_; }
    bool hasOpenHistory() const { return static_cast<bool>(openHistory_); }

    TimeZone zone() const;
    LocalDay today() const;
    std::string periodKey() const;
    // The load's identity: the period key, "|", reload.
    std::string identity() const;
    const UsageHistoryData* currentData() const;
    bool canStepBack() const;
    bool canStepForward() const;

    // --- the user's acts ------------------------------------------------------------------------
    void sceneBecameActive();
    void setPeriod(UsageView view);
    void step(std::int64_t n);
    void retry();
    void tapSlot(std::int64_t i);
    void adjustSelection(bool increment);
    void selectSlot(std::int64_t i);
    void openEntry(const UsageLocalEntry& entry) const;
    void openMore(const SlotRange& range) const;

    // --- what the view shows --------------------------------------------------------------------
    std::string periodTitle() const;
    std::int64_t bucketCount() const;
    std::optional<std::int64_t> currentBucket() const;
    Chart chart() const;
    BarRole barColor(std::int64_t index, std::int64_t value,
                     const std::optional<std::int64_t>& current) const;
    std::optional<std::string> axisLabel(std::int64_t i) const;
    std::string slotLabel(std::int64_t i) const;
    std::string selectionCaption() const;
    std::optional<Comparison> comparison() const;
    std::optional<std::int64_t> dailyAverage() const;
    SlotRange slotRange(std::int64_t i) const;
    std::string localTitle(std::int64_t i) const;
    LocalRowTexts localRow(const UsageLocalEntry& entry) const;
    std::vector<BreakdownRow> breakdownRows(const std::vector<UsageCount>& rows, bool features,
                                            bool dark) const;
    std::vector<Insight> insights(const UsageHistoryData& data) const;
    // The integer grouped in the user's locale as it is now.
    std::string integer(std::int64_t value) const;

    static std::vector<PaletteColor> usageBreakdownPalette(bool dark);
    static std::vector<double> stripWidths(const std::vector<UsageCount>& rows, double width);

private:
    UsageScreenModel(std::shared_ptr<DovraAccount> account, ScreenContext context, Options options);

    void noteChange();
    void identityMayHaveChanged();
    void startLoad();
    Task<void> load();
    void readLocal(std::int64_t i, std::int64_t turn, std::string key, SlotRange range);
    void localRead(std::int64_t i, std::int64_t turn, const std::string& key,
                   const std::shared_ptr<std::optional<UsageLocalEntries::Result>>& result,
                   const std::string& failure);

    const std::shared_ptr<DovraAccount> account_;
    const ScreenContext context_;
    const OpenHistory openHistory_;
    const ZoneProvider zone_;
    const std::optional<std::string> locale_;
    const std::shared_ptr<UsageHistorySource> source_;
    const std::function<UsageLocalEntries::Result(Date, Date)> localEntries_;

    bool shown_ = false;
    std::string loadedIdentity_;
    MainTaskHandle loading_;

    UsageView period_ = UsageView::day;
    LocalDay anchor_;
    std::optional<LocalDay> lastToday_;
    std::optional<UsageHistoryData> data_;
    std::string dataKey_;
    bool failed_ = false;
    std::int64_t reload_ = 0;
    std::optional<std::int64_t> selected_;
    std::optional<UsageLocalEntries::Result> local_;
    std::optional<std::int64_t> localIndex_;
    std::int64_t localTurn_ = 0;
    int localReads_ = 0;
    std::uint64_t revision_ = 0;
    // The period's title as it was last made, and what it was made for.
    struct Title {
        UsageView period = UsageView::day;
        LocalDay anchor;
        std::string locale;
        std::string zone;
        std::string text;
    };
    mutable std::optional<Title> title_;

    CoalescedChanges changes_{context_.queue};
};

}  // namespace dovra
