// The usage screen against bare work in the same run:
// - a month's answer applied and the screen drawn offscreen (sections built, chart painted),
//   against a bare widget painting 31 rectangles and as many labels (`ratio`, target within 3x);
// - a bar's local list through `selectSlot` over 500 history entries and 200 recordings,
//   against `UsageLocalEntries::load` of the same two ranges alone (`ratio`, target within 1.2x).

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "foundation/FakeClock.hpp"
#include "foundation/Json.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "storage/SecureBox.hpp"
#include "stores/HistoryStore.hpp"
#include "usage/UsageHistorySource.hpp"
#include "usage/UsagePeriods.hpp"
#include "usagestats/UsageScreenModel.hpp"
#include "usagestats/UsageScreenView.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using dovra::Date;
using dovra::Json;
using dovra::UsageScreenModel;
using dovra::UsageView;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_UsageScreenBench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's exit routines must not run after the statics they use are gone.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Answers every period at once with a use on each day, as a busy month has them.
class InstantSource final : public dovra::UsageHistorySource {
public:
    Json usageHistory(UsageView view, const std::string& anchor, std::int64_t,
                      std::stop_token) override {
        const dovra::LocalDay day = *dovra::LocalDay::parse(anchor);
        const std::int64_t n = dovra::UsagePeriods::bucketCount(view, day.year, day.month);
        Json buckets = Json::array();
        std::int64_t total = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t chars = 40 + (i * 37) % 400;
            total += chars;
            buckets.push_back(Json{{"chars", chars}, {"uses", 1}});
        }
        return Json{
            {"view", dovra::toString(view)},
            {"start", dovra::UsagePeriods::start(view, day).text()},
            {"buckets", buckets},
            {"total", Json{{"chars", total}, {"uses", n}}},
            {"previous", Json{{"chars", total / 2}, {"uses", n}}},
            {"byFeature",
             Json::array({Json{{"feature", "dictation"}, {"chars", total - 100}, {"uses", n - 1}},
                          Json{{"feature", "polish"}, {"chars", 100}, {"uses", 1}}})},
            {"byPlatform", Json::array({Json{{"platform", "mac"}, {"chars", total}, {"uses", n}}})},
            {"insights",
             Json{{"peakHour", 11}, {"peakWeekday", 3}, {"activeDays", n}, {"streakDays", n}}}};
    }
};

// 31 bars and their day labels, painted the plain way.
class BareMonth final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const double width = static_cast<double>(this->width()) / 31;
        for (int i = 0; i < 31; ++i) {
            const double height = 20 + (i * 37) % 180;
            painter.fillRect(QRectF(i * width + 2, 220 - height, width - 4, height),
                             QColor(0x1f, 0x3a, 0x8a));
            painter.drawText(QRectF(i * width, 224, width, 16), Qt::AlignCenter,
                             QString::number(i + 1));
        }
    }
};

struct Screen {
    std::shared_ptr<dovra::ManualMainQueue> queue = std::make_shared<dovra::ManualMainQueue>();
    std::shared_ptr<dovra::FakeClock> clock = std::make_shared<dovra::FakeClock>(
        Date::fromSecondsSince1970(1'710'430'200));  // 2024-03-14
    std::shared_ptr<dovra::ThreadPool> pool = std::make_shared<dovra::ThreadPool>();

    std::shared_ptr<UsageScreenModel> make(UsageScreenModel::Options options) {
        options.zone = [] { return dovra::TimeZone::named("UTC"); };
        options.locale = "en_US";
        options.openHistory = [](const dovra::HistoryJump&) {};
        return UsageScreenModel::create(nullptr, dovra::ScreenContext{queue, clock, pool, {}},
                                        std::move(options));
    }
};

void BM_MonthDrawnOverBarePainting(benchmark::State& state) {
    application();
    Screen screens;
    UsageScreenModel::Options options;
    options.source = std::make_shared<InstantSource>();
    options.localEntries = [](Date, Date) { return dovra::UsageLocalEntries::Result{}; };
    QImage canvas(460, 1100, QImage::Format_ARGB32_Premultiplied);
    std::shared_ptr<UsageScreenModel> screen = screens.make(options);
    screen->setPeriod(UsageView::month);
    dovra::UsageScreenView view(screen);
    view.resize(460, 1100);
    screen->appear();
    dovra::bench::check(screens.queue->runUntil(
        [&] { return screen->currentData() != nullptr && !screen->isBusy(); }));
    view.render(&canvas);
    std::int64_t direction = -1;
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            // Last month and this one in turn: each step brings a month's answer.
            screen->step(direction);
            direction = -direction;
            dovra::bench::check(screens.queue->runUntil(
                [&] { return screen->currentData() != nullptr && !screen->isBusy(); }));
            screens.queue->runUntilIdle();
            view.render(&canvas);
        },
        [&] {
            BareMonth bare;
            bare.resize(460, 1100);
            bare.render(&canvas);
        });
    screen->disappear();
    state.counters["screen_us"] = micros[0];
    state.counters["bare_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

void BM_LocalListOverLoad(benchmark::State& state) {
    application();
    dovra::bench::BenchFolder folder;
    auto box = std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    Screen screens;
    dovra::HistoryStore history(folder.path(), box);
    const auto recordingsHandle = dovra::RecordingStore::shared(folder.path(), box, screens.clock);
    dovra::RecordingStore& recordings = *recordingsHandle;
    const double now = screens.clock->date().secondsSince2001;
    // Over the last week, newest on the day the bar stands for.
    for (int i = 0; i < 500; ++i) {
        history.add("dictated text number " + std::to_string(i) + " about the weekly review",
                    "dictation", Date{now - i * 1200.0});
    }
    for (int i = 0; i < 200; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "0f8e3a4c-1111-4222-8333-%012d", i);
        recordings.addCloudRecording(id, "Meeting " + std::to_string(i), Date{now - i * 3000.0},
                                     "what was said in meeting " + std::to_string(i), {{0, 1000}});
    }
    UsageScreenModel::Options options;
    options.source = std::make_shared<InstantSource>();
    options.localEntries = [&](Date from, Date to) {
        return dovra::UsageLocalEntries::load(history, recordings, from, to);
    };
    std::shared_ptr<UsageScreenModel> screen = screens.make(options);
    screen->setPeriod(UsageView::week);
    screen->appear();
    dovra::bench::check(screens.queue->runUntil(
        [&] { return screen->currentData() != nullptr && !screen->isBusy(); }));
    const std::int64_t day = screen->chart().current.value_or(0);
    // The bare read takes the same two days in turn as the screen: the day before holds more
    // entries and recordings to open than today so far.
    const dovra::SlotRange ranges[2] = {screen->slotRange(day - 1), screen->slotRange(day)};
    std::int64_t slot = day;
    std::size_t bare = 1;
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            // Two days in turn, so each selection is a change.
            slot = slot == day ? day - 1 : day;
            screen->selectSlot(slot);
            dovra::bench::check(screens.queue->runUntil(
                [&] { return screen->local().has_value() && !screen->isBusy(); }));
        },
        [&] {
            bare = 1 - bare;
            benchmark::DoNotOptimize(dovra::UsageLocalEntries::load(
                history, recordings, ranges[bare].start, ranges[bare].end));
        });
    screen->disappear();
    state.counters["select_us"] = micros[0];
    state.counters["load_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

}  // namespace

BENCHMARK(BM_MonthDrawnOverBarePainting)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 100);
BENCHMARK(BM_LocalListOverLoad)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 200);
