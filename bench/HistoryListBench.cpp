// The history screen with a full history (500 entries, half of them with archived audio) on a
// private X server, against a bare QListWidget filled with and filtering the same texts in the
// same run:
// - `Revision`: a new entry and the history revision's bump, to the list painted with it (the
//   bare list reads the store and refills itself);
// - `Search`: one search keystroke, to the filtered list painted (the bare list hides the items
//   that do not contain the text).
// Each prints `ratio` (the screen's time over the bare list's; the goal is within 3).
// Without an X server to start, the benchmark reports that and runs nothing.

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include "foundation/Bytes.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "history/HistoryRowsView.hpp"
#include "history/HistoryView.hpp"
#include "shell/QtMainQueue.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryStore.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace dovra;

constexpr int kEntries = 500;
constexpr const char* kQuery = "invoice";

template <typename Condition>
void pumpUntil(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        bench::check(std::chrono::steady_clock::now() < end);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

const char* const kWords[] = {"meeting", "tomorrow", "call",  "report", "budget", "invoice",
                              "project", "review",   "email", "draft",  "notes",  "plan"};

std::string textOf(int index) {
    std::string text = "Entry " + std::to_string(index) + ":";
    for (int word = 0; word < 6 + index % 9; ++word) {
        text += ' ';
        text += kWords[(index * 7 + word * 5) % 12];
    }
    return text + ".";
}

// The desktop, the application and a full history, once per process.
struct Scene {
    std::unique_ptr<test::PrivateDesktop> desktop;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<bench::BenchFolder> folder;
    std::shared_ptr<HistoryStore> store;
    std::shared_ptr<QtMainQueue> queue;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    std::unique_ptr<HistoryView> list;
    std::unique_ptr<QListWidget> bare;
    std::int64_t revision = 0;
    int added = 0;
    std::string problem;

    static Scene& shared() {
        static Scene scene = [] {
            Scene s;
            try {
                s.desktop = std::make_unique<test::PrivateDesktop>(
                    test::PrivateDesktop::Options{"1280x1024x24", false});
                ::setenv("DISPLAY", s.desktop->displayName().c_str(), 1);
                ::setenv("QT_QPA_PLATFORM", "xcb", 1);
                static int argc = 1;
                static char name[] = "bench_HistoryListBench";
                static char* argv[] = {name, nullptr};
                s.app = std::make_unique<QApplication>(argc, argv);
                s.queue = std::make_shared<QtMainQueue>();
                s.folder = std::make_unique<bench::BenchFolder>();
                auto box = std::make_shared<SecureBox>(randomBytes(SecureBox::keySize));
                s.store = std::make_shared<HistoryStore>(s.folder->path(), box);
                s.store->audio()->setEnabled(true);
                // One write of the whole history, then the audio of every other entry.
                std::vector<HistoryEntry> entries;
                for (int index = 0; index < kEntries; ++index) {
                    entries.emplace_back("entry-" + std::to_string(index), textOf(index),
                                         Date{1000.0 + index}, "dictation");
                }
                s.store->upsertAll(entries);
                const Bytes audio(2048, 7);
                for (int index = 0; index < kEntries; index += 2) {
                    bench::check(s.store->audio()->save(audio, entries[index].id));
                }
                s.list = std::make_unique<HistoryView>(
                    ScreenContext{s.queue, std::make_shared<SystemClock>(), s.pool, {}});
                s.list->setInputs(s.store, nullptr, s.revision);
                s.list->resize(700, 900);
                s.list->move(0, 0);
                s.list->show();
                pumpUntil([&] { return s.list->rows()->count() == kEntries; });
                s.bare = std::make_unique<QListWidget>();
                s.bare->resize(700, 900);
                s.bare->move(720, 0);
                s.bare->show();
                s.refillBare();
            } catch (const std::exception& error) {
                s.problem = error.what();
            }
            return s;
        }();
        return scene;
    }

    // At exit the line edit's clear button reads freed memory when it is destroyed (Qt's
    // connections to it are gone by then), so the widgets are never destroyed: they stay
    // reachable here, and the application ends before the X server the scene started.
    static void endAtExit() {
        std::atexit([] {
            static std::vector<QWidget*> kept;
            Scene& s = shared();
            if (s.list) kept.push_back(s.list.release());
            if (s.bare) kept.push_back(s.bare.release());
            s.app.reset();
        });
    }

    void refillBare() {
        bare->clear();
        for (const HistoryEntry& entry : store->entries()) {
            bare->addItem(QString::fromStdString(entry.text));
        }
    }

    // A new entry at the top; the oldest leaves.
    std::string addEntry() {
        ++added;
        return store->add(textOf(kEntries + added), "dictation", Date{100000.0 + added}).id;
    }
};

void Revision(benchmark::State& state) {
    Scene& scene = Scene::shared();
    if (!scene.problem.empty()) {
        state.SkipWithError(("no private desktop: " + scene.problem).c_str());
        return;
    }
    const auto micros = bench::alternatingMicros(
        state,
        [&] {
            const std::string id = scene.addEntry();
            scene.list->setInputs(scene.store, nullptr, ++scene.revision);
            pumpUntil([&] {
                const auto& entries = scene.list->model()->entries();
                return !entries.empty() && entries.front().id == id &&
                       scene.list->rows()->rowFor(id) != nullptr;
            });
            scene.list->repaint();
        },
        [&] {
            scene.addEntry();
            scene.refillBare();
            scene.bare->repaint();
        });
    state.counters["screen_us"] = micros[0];
    state.counters["bare_us"] = micros[1];
    state.counters["ratio"] = micros[0] / micros[1];
    Scene::endAtExit();
}

void Search(benchmark::State& state) {
    Scene& scene = Scene::shared();
    if (!scene.problem.empty()) {
        state.SkipWithError(("no private desktop: " + scene.problem).c_str());
        return;
    }
    auto* field = scene.list->findChild<QLineEdit*>(QStringLiteral("history.search"));
    bench::check(field != nullptr);
    const QString query = QString::fromLatin1(kQuery);
    bool filtered = false;
    const auto micros = bench::alternatingMicros(
        state,
        [&] {
            // One keystroke: the last letter typed, or taken away again.
            const QString text = filtered ? query.left(query.size() - 1) : query;
            field->setText(text);
            pumpUntil([&] {
                return scene.list->model()->query() == text.toStdString() &&
                       !scene.list->model()->isBusy() &&
                       scene.list->rows()->count() == scene.list->model()->entries().size();
            });
            scene.list->repaint();
        },
        [&] {
            const QString text = filtered ? query.left(query.size() - 1) : query;
            for (int row = 0; row < scene.bare->count(); ++row) {
                QListWidgetItem* item = scene.bare->item(row);
                item->setHidden(!item->text().contains(text, Qt::CaseInsensitive));
            }
            scene.bare->repaint();
            filtered = !filtered;
        });
    state.counters["screen_us"] = micros[0];
    state.counters["bare_us"] = micros[1];
    state.counters["ratio"] = micros[0] / micros[1];
    Scene::endAtExit();
}

BENCHMARK(Revision)->Unit(benchmark::kMillisecond)->Iterations(bench::smokeRun() ? 2 : 40);
BENCHMARK(Search)->Unit(benchmark::kMillisecond)->Iterations(bench::smokeRun() ? 2 : 40);

}  // namespace
