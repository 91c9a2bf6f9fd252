// The cost of an insertion up to the paste key: from the call to TextInserter::insert (the
// user's clipboard read from its owner, our marked text written, the front window and its
// focused object checked, Ctrl+V sent through XTest) to the keys being at the X server, against
// sending the same keys through XTest directly, in the same run on the same private desktop.
// The sizes are the number of formats on the user's clipboard. A second baseline is what any
// insertion has to wait for from other processes: every format of the user's clipboard read
// from its owner, the focused object's role read over the accessibility bus, and the keys;
// `ratio_to_required` is the insertion against that. Without an X server, a bus or a window
// manager to start, the benchmark reports that and runs nothing.

#include "BenchSizes.hpp"
#include "ClipboardReading.hpp"

#include "tests/support/desktop/DesktopSession.hpp"

#include "desktop/ClipboardKeeper.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/RunningApplication.hpp"
#include "desktop/TextInserter.hpp"
#include "desktop/X11Display.hpp"
#include "foundation/FakeClock.hpp"
#include "shell/QtMainQueue.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

// X11 last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The user's clipboard with `formats` formats of about a hundred bytes each, owned by the
// field window; answers once this process has seen its own text replaced. The server ignores
// a claim stamped earlier than ours, and the window stamps its claim with the time of the
// last event it saw: a Shift tap first gives it a fresh one, and a claim lost anyway is made
// again.
bool ownUsersClipboard(dovra::testing::DesktopSession& session, dovra::TextInserter& inserter,
                       Display* display, long formats) {
    std::string line = "clip";
    for (long i = 0; i < formats; ++i) {
        const QByteArray data =
            QByteArray("format ") + QByteArray::number(i) + QByteArray(" ").repeated(90) + "end";
        line +=
            " application/x-dovra-bench-" + std::to_string(i) + " " + data.toHex().toStdString();
    }
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const std::int64_t before = inserter.clipboard().changeCount();
    // Before the first insertion there is no change of ours to see go.
    const bool hadOurText = inserter.clipboard().restorePending();
    for (int attempt = 0; attempt < 5; ++attempt) {
        XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XSync(display, False);
        if (session.command(line) != "ok") return false;
        if (!hadOurText) return true;
        if (dovra::testing::pumpUntil([&] { return inserter.clipboard().changeCount() != before; },
                                      3s))
            return true;
    }
    return false;
}

// Ctrl+V through XTest, as bare as it gets, then a round trip so the keys are at the server.
void bareXTestPaste(Display* display, KeyCode control, KeyCode v) {
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, v, True, CurrentTime);
    XTestFakeKeyEvent(display, v, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
}

// One private desktop for the whole run: a process reaches only the first session bus it
// met, so a second desktop would have no accessibility. Nothing when none could start.
dovra::testing::DesktopSession* desktop(std::string& failure) {
    static std::string why;
    static std::unique_ptr<dovra::testing::DesktopSession> session = [] {
        try {
            return std::make_unique<dovra::testing::DesktopSession>();
        } catch (const std::exception& error) {
            why = error.what();
            return std::unique_ptr<dovra::testing::DesktopSession>();
        }
    }();
    failure = why;
    return session.get();
}

void BM_InsertionAgainstBareXTest(benchmark::State& state) {
    std::string failure;
    dovra::testing::DesktopSession* session = desktop(failure);
    if (session == nullptr) {
        state.SkipWithError(("no private desktop could start: " + failure).c_str());
        for (auto _ : state) {
        }
        return;
    }
    // Virtual time: no restore runs between iterations, so each starts from the user's
    // clipboard owned by the other application.
    auto clock = std::make_shared<dovra::FakeClock>();
    auto queue = std::make_shared<dovra::QtMainQueue>();
    auto inserter = dovra::TextInserter::create(clock, queue);
    // The target keeps the paste back, so it does not fetch while the next iteration is timed.
    session->command("hold on");
    session->focus("line");
    const auto front = dovra::frontApplication();
    Display* display = dovra::x11Display();
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);

    Clock::duration insertTime{};
    Clock::duration bareTime{};
    Clock::duration waitsTime{};
    for (auto _ : state) {
        if (!ownUsersClipboard(*session, *inserter, display, state.range(0))) {
            state.SkipWithError("the field window did not take the clipboard");
            break;
        }
        const auto readStart = Clock::now();
        benchmark::DoNotOptimize(dovra::bench::readWholeClipboard());
        benchmark::DoNotOptimize(dovra::focusedElementIsTerminal(front));
        waitsTime += Clock::now() - readStart;
        const auto start = Clock::now();
        const auto problem = inserter->insert("dictated words", front, {});
        XSync(display, False);
        const auto inserted = Clock::now();
        bareXTestPaste(display, control, v);
        const auto end = Clock::now();
        if (problem) {
            state.SkipWithError(("the insertion failed: " + problem->key).c_str());
            break;
        }
        insertTime += inserted - start;
        bareTime += end - inserted;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    };
    state.counters["insert_us"] = micros(insertTime);
    state.counters["bare_xtest_us"] = micros(bareTime);
    state.counters["ratio"] = bareTime.count() > 0 ? micros(insertTime) / micros(bareTime) : 0.0;
    const double required = micros(waitsTime) + micros(bareTime);
    state.counters["required_us"] = required;
    state.counters["ratio_to_required"] = required > 0 ? micros(insertTime) / required : 0.0;
    inserter.reset();
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {1, 4, 16});
    const char* smoke = std::getenv("DOVRA_BENCH_SMOKE");
    b->Iterations(smoke != nullptr && smoke[0] == '1' ? 3 : 200);
}

BENCHMARK(BM_InsertionAgainstBareXTest)->Apply(sizes)->UseManualTime();

}  // namespace
