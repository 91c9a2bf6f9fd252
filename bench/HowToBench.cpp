// The how-to window on a private X server, against bare Qt widgets in the same run:
// - the CPU time of this process while the open window's twelve cards run on the system clock,
//   against a bare widget that draws twelve cached 300 x 120 pixmaps at the same moments (a step
//   every 0.55 s, each blended over 0.35 s at 30 frames a second) (`ratio`);
// - the time from making and showing the window to its picture at the X server, against a bare
//   scroll area with the same labels and twelve empty 120-high strips (`ratio`).
// Without an X server to start, the benchmark reports that and runs nothing.

#include "BenchDesktop.hpp"
#include "BenchSizes.hpp"
#include "ProcessCpu.hpp"

#include "desktop/X11Display.hpp"
#include "help/HowToSectionView.hpp"
#include "help/HowToView.hpp"
#include "help/InfoDemo.hpp"
#include "help/ShortcutHelp.hpp"
#include "ui/LocalizedText.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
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

// Twelve cached pictures redrawn as the cards redraw: a step every 0.55 s, then 0.35 s of
// blend frames at 30 a second.
class BarePictures : public QWidget {
public:
    BarePictures() {
        for (std::size_t i = 0; i < pictures_.size(); ++i) {
            for (QPixmap& p : pictures_[i]) {
                p = QPixmap(300, 120);
                p.fill(QColor::fromHsv(static_cast<int>(i) * 30, 40, 230));
            }
        }
        resize(600, 12 * 124);
        step_.setInterval(550);
        QObject::connect(&step_, &QTimer::timeout, [this] {
            blendStart_.start();
            frame_.start();
            update();
        });
        frame_.setInterval(33);
        QObject::connect(&frame_, &QTimer::timeout, [this] {
            if (blendStart_.elapsed() >= 350) frame_.stop();
            update();
        });
    }
    void start() {
        blendStart_.start();
        step_.start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const double t = std::min(1.0, blendStart_.elapsed() / 350.0);
        for (std::size_t i = 0; i < pictures_.size(); ++i) {
            const QPointF at(20, static_cast<double>(i) * 124);
            p.setOpacity(1 - t);
            p.drawPixmap(at, pictures_[i][0]);
            p.setOpacity(t);
            p.drawPixmap(at, pictures_[i][1]);
        }
    }

private:
    std::array<std::array<QPixmap, 2>, 12> pictures_;
    QTimer step_;
    QTimer frame_;
    QElapsedTimer blendStart_;
};

QWidget* makeHowToWindow() {
    auto* window = new QWidget;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new dovra::HowToView(nullptr, window));
    window->setGeometry(0, 0, 600, 1000);
    return window;
}

// The same texts and twelve empty strips, in a bare scroll area.
QWidget* makeBareWindow() {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(24);
    auto label = [&](const QString& text) {
        auto* l = new QLabel(text, content);
        l->setWordWrap(true);
        layout->addWidget(l);
    };
    label(dovra::veltanText("guide.navigation"));
    for (dovra::InfoTopic topic : dovra::HowToView::topics) {
        auto* strip = new QWidget(content);
        strip->setFixedHeight(120);
        layout->addWidget(strip);
        label(dovra::defaultText(dovra::titleKey(topic)));
        label(dovra::defaultText(dovra::bodyKey(topic)));
    }
    layout->addWidget(new dovra::ShortcutHelp(content));
    layout->addWidget(new dovra::HowToSectionView(content));
    scroll->setWidget(content);
    scroll->setGeometry(0, 0, 600, 1000);
    return scroll;
}

void BM_HowToWindowCpuAgainstCachedPictures(benchmark::State& state) {
    dovra::bench::BenchDesktop& d = dovra::bench::BenchDesktop::shared("bench_HowToBench");
    if (!d.problem.empty()) {
        state.SkipWithError(("no private desktop: " + d.problem).c_str());
        return;
    }
    const auto seconds = dovra::bench::smokeRun() ? 1s : 30s;
    double windowCpu = 0;
    double bareCpu = 0;
    for (auto _ : state) {
        {
            std::unique_ptr<QWidget> window(makeHowToWindow());
            window->show();
            pumpFor(300ms);
            const double start = dovra::bench::processCpuSeconds();
            pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(seconds));
            windowCpu += dovra::bench::processCpuSeconds() - start;
        }
        {
            BarePictures bare;
            bare.show();
            pumpFor(300ms);
            bare.start();
            const double start = dovra::bench::processCpuSeconds();
            pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(seconds));
            bareCpu += dovra::bench::processCpuSeconds() - start;
        }
        state.SetIterationTime(std::chrono::duration<double>(seconds).count());
    }
    state.counters["howto_cpu_s"] = windowCpu;
    state.counters["bare_cpu_s"] = bareCpu;
    state.counters["ratio"] = bareCpu > 0 ? windowCpu / bareCpu : 0.0;
}

template <typename Make>
bool firstShow(Make make, Clock::duration& total) {
    const auto start = Clock::now();
    std::unique_ptr<QWidget> window(make());
    window->show();
    Display* display = dovra::x11Display();
    if (!pumpUntil([&] { return drawnAt(display, window->winId()); })) return false;
    total += Clock::now() - start;
    window.reset();
    pumpFor(50ms);
    return true;
}

void BM_HowToFirstShowAgainstBareScrollArea(benchmark::State& state) {
    dovra::bench::BenchDesktop& d = dovra::bench::BenchDesktop::shared("bench_HowToBench");
    if (!d.problem.empty()) {
        state.SkipWithError(("no private desktop: " + d.problem).c_str());
        return;
    }
    Clock::duration howToTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        const Clock::duration before = howToTime;
        if (!firstShow(makeHowToWindow, howToTime)) {
            state.SkipWithError("the how-to window was not drawn");
            break;
        }
        if (!firstShow(makeBareWindow, bareTime)) {
            state.SkipWithError("the bare window was not drawn");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(howToTime - before).count());
    }
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["howto_ms"] = dovra::bench::millis(howToTime) / n;
    state.counters["bare_ms"] = dovra::bench::millis(bareTime) / n;
    state.counters["ratio"] =
        bareTime.count() > 0 ? static_cast<double>(howToTime.count()) / bareTime.count() : 0.0;
}

BENCHMARK(BM_HowToWindowCpuAgainstCachedPictures)->Iterations(1)->UseManualTime();
BENCHMARK(BM_HowToFirstShowAgainstBareScrollArea)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 20)
    ->UseManualTime();

}  // namespace
