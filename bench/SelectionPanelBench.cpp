// The selection card on a private X server with a window manager and session bus, against bare
// Qt in the same run:
// - from the bus call that asks for a card to the card mapped and drawn at the X server, against
//   a bare frameless focusable widget that a method of the same connection shows (`ratio`);
// - the target list filtered per keystroke of "german" (the picker's search, its rows rebuilt),
//   against a bare sort of the same names with an ICU collator and a case-blind scan (`ratio`).
// Without an X server, window manager or bus to start, the benchmark reports that and runs
// nothing.

#include "BenchDesktop.hpp"
#include "BenchSizes.hpp"

#include "desktop/X11Display.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "selectioncard/SelectionBus.hpp"
#include "selectioncard/SelectionCardModel.hpp"
#include "selectioncard/SelectionPanel.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "selectioncard/SelectionTargetPicker.hpp"
#include "shell/QtMainQueue.hpp"
#include "stores/TranslationChoices.hpp"
#include "tests/app/model/RecordingDesktop.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

#include <benchmark/benchmark.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// X11 last: its macros clash with other headers.
#include "WindowDrawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dovra::bench::drawnAt;
using dovra::bench::pumpUntil;

// Lets what a closed window leaves behind (its deferred deletion, the server and window
// manager unmapping it) finish before the next side is timed, so neither side pays for the
// other's ending.
void settle() { dovra::bench::pumpFor(20ms); }

// What the baseline shows: a plain white frameless window that may take the focus.
class BareWindow : public QWidget {
public:
    BareWindow() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, Qt::white);
        setPalette(colours);
        setGeometry(400, 300, 440, 160);
    }
};

bool unmapped(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsUnmapped;
}

// Where a window that was not seen drawn stands, in Qt and at the X server.
std::string windowState(Display* display, QWidget* window) {
    if (window == nullptr) return "no open card";
    std::string said = "qt visible " + std::to_string(window->isVisible()) + " at " +
                       std::to_string(window->x()) + "," + std::to_string(window->y()) + " " +
                       std::to_string(window->width()) + "x" + std::to_string(window->height());
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window->winId(), &attributes) == 0)
        return said + ", no X window";
    said += ", X map state " + std::to_string(attributes.map_state) + " " +
            std::to_string(attributes.width) + "x" + std::to_string(attributes.height);
    return said;
}

void callAsync(const QString& service, const QString& path, const QString& interface,
               const QString& method) {
    QDBusConnection::sessionBus().asyncCall(
        QDBusMessage::createMethodCall(service, path, interface, method));
}

// The same trip through the bus, answered by the connection itself; its answer shows `window`.
std::unique_ptr<QDBusPendingCallWatcher> pingThenShow(QWidget& window) {
    const QString self = QDBusConnection::sessionBus().baseService();
    auto watcher = std::make_unique<QDBusPendingCallWatcher>(
        QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            self, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
            QStringLiteral("Ping"))));
    QObject::connect(watcher.get(), &QDBusPendingCallWatcher::finished, &window, [&window] {
        window.show();
        window.raise();
        window.activateWindow();
    });
    return watcher;
}

QWidget* openPanel() {
    for (QWidget* each : QApplication::topLevelWidgets()) {
        if (each->objectName() == QLatin1String("selection-panel") && each->isVisible()) {
            return each;
        }
    }
    return nullptr;
}

void BM_BusCallToCardDrawnAgainstBareWindow(benchmark::State& state) {
    dovra::bench::BenchDesktop& d = dovra::bench::BenchDesktop::shared("bench_SelectionPanelBench");
    if (!d.problem.empty()) {
        state.SkipWithError(("no private desktop: " + d.problem).c_str());
        return;
    }
    auto queue = std::make_shared<dovra::QtMainQueue>();
    auto desktop = std::make_shared<dovra::test::RecordingDesktop>(queue);
    desktop->selection = "The quick brown fox jumps over the lazy dog.";
    dovra::SelectionServices::Dependencies parts;
    parts.queue = queue;
    parts.pool = std::make_shared<dovra::ThreadPool>();
    parts.clock = dovra::SystemClock::shared();
    parts.desktop = desktop;
    parts.defaults = std::make_shared<dovra::InMemoryUserDefaults>();
    parts.makePanel = dovra::SelectionPanel::maker();
    auto services = dovra::SelectionServices::create(std::move(parts));
    // No session: the card shows its sign-in text, drawn as any other phase.
    dovra::SelectionBus bus(services);
    BareWindow bare;
    Display* display = dovra::x11Display();
    Clock::duration cardTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        auto start = Clock::now();
        callAsync(dovra::SelectionBus::serviceName(), dovra::SelectionBus::kPath,
                  dovra::SelectionBus::kInterface, QStringLiteral("TranslateSelection"));
        QWidget* card = nullptr;
        if (!pumpUntil([&] {
                card = openPanel();
                return card != nullptr && drawnAt(display, card->winId());
            })) {
            state.SkipWithError(("the card was not drawn: " + windowState(display, card)).c_str());
            break;
        }
        const Clock::duration shown = Clock::now() - start;
        cardTime += shown;
        services->closePanel();
        pumpUntil([&] { return openPanel() == nullptr; });
        settle();

        start = Clock::now();
        const auto call = pingThenShow(bare);
        if (!pumpUntil([&] { return drawnAt(display, bare.winId()); })) {
            state.SkipWithError("the bare window was not drawn");
            break;
        }
        bareTime += Clock::now() - start;
        bare.hide();
        pumpUntil([&] { return unmapped(display, bare.winId()); });
        settle();
        state.SetIterationTime(std::chrono::duration<double>(shown).count());
    }
    // The closed panels are deleted later: before the services and bus they point to go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["card_ms"] = std::chrono::duration<double, std::milli>(cardTime).count() / n;
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bareTime).count() / n;
    state.counters["ratio"] =
        bareTime.count() > 0 ? static_cast<double>(cardTime.count()) / bareTime.count() : 0.0;
}

// The bare way to the same rows: names sorted by a collator, then a case-blind scan.
std::size_t bareFilter(const std::vector<std::string>& names, const std::string& query,
                       const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    collator->setStrength(icu::Collator::SECONDARY);
    std::vector<std::string> sorted = names;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
        UErrorCode s = U_ZERO_ERROR;
        return collator->compareUTF8(a, b, s) == UCOL_LESS;
    });
    std::size_t kept = 0;
    for (const std::string& name : sorted) {
        if (dovra::containsCaseInsensitive(name, query, locale)) ++kept;
    }
    return kept;
}

void BM_PickerTypingAgainstBareSortAndScan(benchmark::State& state) {
    dovra::bench::BenchDesktop& d = dovra::bench::BenchDesktop::shared("bench_SelectionPanelBench");
    if (!d.problem.empty()) {
        state.SkipWithError(("no private desktop: " + d.problem).c_str());
        return;
    }
    const std::string locale = "en";
    std::vector<std::string> names;
    for (const std::string& code : dovra::TranslationChoices::all()) {
        names.push_back(dovra::SelectionCardModel::languageName(code, locale));
    }
    dovra::SelectionTargetPicker picker(
        "de", locale, [](const std::string&) {}, [] {}, nullptr);
    // The search field's clear icon sits in Qt's icon cache, which the application's ending
    // empties through the icon loader: end the shared application before the loader, made
    // after it, goes at exit.
    static const bool endEarly = [] {
        std::atexit([] { dovra::bench::BenchDesktop::shared("").app.reset(); });
        return true;
    }();
    (void)endEarly;
    picker.show();
    pumpUntil([&] { return picker.isVisible(); });
    auto* search = picker.findChild<QLineEdit*>(QStringLiteral("selection-target-search"));
    const std::string word = "german";
    Clock::duration pickerTime{};
    Clock::duration bareTime{};
    std::size_t kept = 0;
    for (auto _ : state) {
        search->clear();
        QCoreApplication::processEvents();
        auto start = Clock::now();
        for (std::size_t i = 1; i <= word.size(); ++i) {
            search->setText(QString::fromStdString(word.substr(0, i)));
        }
        const Clock::duration typed = Clock::now() - start;
        pickerTime += typed;
        start = Clock::now();
        for (std::size_t i = 1; i <= word.size(); ++i) {
            kept += bareFilter(names, word.substr(0, i), locale);
        }
        bareTime += Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(typed).count());
    }
    benchmark::DoNotOptimize(kept);
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["picker_ms"] = std::chrono::duration<double, std::milli>(pickerTime).count() / n;
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bareTime).count() / n;
    state.counters["ratio"] =
        bareTime.count() > 0 ? static_cast<double>(pickerTime.count()) / bareTime.count() : 0.0;
}

BENCHMARK(BM_BusCallToCardDrawnAgainstBareWindow)
    ->Iterations(dovra::bench::smokeRun() ? 3 : 50)
    ->UseManualTime();
BENCHMARK(BM_PickerTypingAgainstBareSortAndScan)
    ->Iterations(dovra::bench::smokeRun() ? 3 : 50)
    ->UseManualTime();

}  // namespace
