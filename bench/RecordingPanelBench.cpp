// The recording panel on a private X server with a window manager, against bare Qt windows in
// the same run:
// - the CPU time of this process while the panel's recording views follow a recording (the
//   level at the recorder's rate of 20 per second, the elapsed time every 0.5 s), against a bare
//   widget that repaints nine bars at the same rate (`ratio`);
// - the time from showing the panel to its window mapped and drawn at the X server, against a
//   bare tool window shown the same way (`ratio`).
// Without an X server or window manager to start, the benchmark reports that and runs nothing.

#include "BenchDesktop.hpp"
#include "BenchSizes.hpp"
#include "ProcessCpu.hpp"

#include "desktop/ReduceMotion.hpp"
#include "desktop/X11Display.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/SystemClock.hpp"
#include "shell/LevelMeter.hpp"
#include "shell/QtMainQueue.hpp"
#include "shell/RecordingBar.hpp"
#include "shell/RecordingPanel.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

// X11 last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "WindowDrawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dovra::bench::drawnAt;
using dovra::bench::pumpFor;
using dovra::bench::pumpUntil;

// A bare widget that paints nine bars from the last level it was given.
class BareBars : public QWidget {
public:
    BareBars() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint) { resize(264, 44); }
    void setLevel(double level) {
        level_ = level;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        for (int i = 0; i < 9; ++i) {
            const double h = std::min(level_ * 1.4 * dovra::LevelMeter::weights[i], 1.0) * 18 + 4;
            p.fillRect(QRectF(20 + i * 6, 22 - h / 2, 3, h), Qt::black);
        }
    }

private:
    double level_ = 0;
};

// The panel's recording views as the bar lays them out: the meter and the elapsed time.
class RecordingViews : public QWidget {
public:
    RecordingViews() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint) {
        auto* row = new QHBoxLayout(this);
        meter = new dovra::LevelMeter(this);
        elapsed = new QLabel(QStringLiteral("0:00"), this);
        row->addWidget(meter);
        row->addWidget(elapsed);
        row->addStretch();
        resize(264, 44);
    }
    dovra::LevelMeter* meter;
    QLabel* elapsed;
};

// One recording of `seconds`: a speech-like level at 20 per second, the time every 0.5 s.
template <typename Level, typename Time>
double recordingCpu(double seconds, Level level, Time time) {
    QTimer levels;
    levels.setInterval(50);
    int tick = 0;
    QObject::connect(&levels, &QTimer::timeout, [&] {
        ++tick;
        level(0.5 + 0.45 * std::sin(tick * 0.7));
    });
    QTimer clock;
    clock.setInterval(500);
    QObject::connect(&clock, &QTimer::timeout, [&] { time(tick * 0.05); });
    const double start = dovra::bench::processCpuSeconds();
    levels.start();
    clock.start();
    pumpFor(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    return dovra::bench::processCpuSeconds() - start;
}

void BM_PanelRecordingCpuAgainstBareBars(benchmark::State& state) {
    dovra::bench::BenchDesktop& d = dovra::bench::BenchDesktop::shared("bench_RecordingPanelBench");
    if (!d.problem.empty()) {
        state.SkipWithError(("no private desktop: " + d.problem).c_str());
        return;
    }
    const double seconds = dovra::bench::smokeRun() ? 0.5 : 60.0;
    RecordingViews views;
    views.show();
    BareBars bare;
    bare.move(0, 100);
    bare.show();
    pumpFor(200ms);
    double viewsCpu = 0;
    double bareCpu = 0;
    for (auto _ : state) {
        viewsCpu += recordingCpu(
            seconds, [&](double l) { views.meter->setLevel(static_cast<float>(l)); },
            [&](double t) {
                views.elapsed->setText(QString::fromStdString(dovra::RecordingBar::elapsedText(t)));
            });
        bareCpu += recordingCpu(
            seconds, [&](double l) { bare.setLevel(l); }, [](double) {});
        state.SetIterationTime(seconds);
    }
    state.counters["panel_cpu_s"] = viewsCpu;
    state.counters["bare_cpu_s"] = bareCpu;
    state.counters["ratio"] = bareCpu > 0 ? viewsCpu / bareCpu : 0.0;
}

bool unmapped(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsUnmapped;
}

void BM_PanelShowToDrawnAgainstBareToolWindow(benchmark::State& state) {
    dovra::bench::BenchDesktop& d = dovra::bench::BenchDesktop::shared("bench_RecordingPanelBench");
    if (!d.problem.empty()) {
        state.SkipWithError(("no private desktop: " + d.problem).c_str());
        return;
    }
    dovra::setReduceMotionOverride(true);  // shown at full opacity at once, hidden at once
    auto queue = std::make_shared<dovra::QtMainQueue>();
    auto defaults = std::make_shared<dovra::InMemoryUserDefaults>();
    dovra::RecordingPanel panel(nullptr, {dovra::SystemClock::shared(), queue, defaults});
    QWidget bare(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::WindowDoesNotAcceptFocus);
    bare.setAttribute(Qt::WA_ShowWithoutActivating);
    bare.setAutoFillBackground(true);
    QPalette palette = bare.palette();
    palette.setColor(QPalette::Window, Qt::white);
    bare.setPalette(palette);
    bare.setGeometry(508, 932, 264, 44);
    Display* display = dovra::x11Display();
    Clock::duration panelTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        auto start = Clock::now();
        panel.show(false, false);
        if (!pumpUntil([&] { return drawnAt(display, panel.winId()); })) {
            state.SkipWithError("the panel was not drawn");
            break;
        }
        const Clock::duration shown = Clock::now() - start;
        panelTime += shown;
        panel.hide();
        pumpUntil([&] { return unmapped(display, panel.winId()); });

        start = Clock::now();
        bare.show();
        if (!pumpUntil([&] { return drawnAt(display, bare.winId()); })) {
            state.SkipWithError("the bare window was not drawn");
            break;
        }
        bareTime += Clock::now() - start;
        bare.hide();
        pumpUntil([&] { return unmapped(display, bare.winId()); });
        state.SetIterationTime(std::chrono::duration<double>(shown).count());
    }
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["panel_ms"] = std::chrono::duration<double, std::milli>(panelTime).count() / n;
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bareTime).count() / n;
    state.counters["ratio"] =
        bareTime.count() > 0 ? static_cast<double>(panelTime.count()) / bareTime.count() : 0.0;
    dovra::setReduceMotionOverride(std::nullopt);
}

BENCHMARK(BM_PanelRecordingCpuAgainstBareBars)->Iterations(1)->UseManualTime();
BENCHMARK(BM_PanelShowToDrawnAgainstBareToolWindow)
    ->Iterations(dovra::bench::smokeRun() ? 3 : 100)
    ->UseManualTime();

}  // namespace
