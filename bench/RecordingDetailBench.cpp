// The recording detail screen against bare work in the same run: opening the screen of a
// 72-part recording with an hour's transcript (built, pushed on a shown navigation stack, the
// recording read and its transcript in the editor) against `RecordingStore::load` of the same
// recording plus `QPlainTextEdit::setPlainText` of the same text (`ratio`, target within 1.3x).
// The screen's first layout and paint are timed apart (`paint_us`; `painted_ratio` counts them
// in), since the bare editor is never shown. `floor_ratio` is the least screen that shows the
// transcript, an editor alone on a page pushed on the same stack, against the same bare work: no
// screen that shows its transcript opens faster than that.

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/FileCaptureDevice.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recordings/RecordingDetailModel.hpp"
#include "recordings/RecordingDetailView.hpp"
#include "recordings/RecordingsModel.hpp"
#include "service/DovraAPI.hpp"
#include "storage/SecureBox.hpp"
#include "ui/NavigationStack.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_RecordingDetailBench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's exit routines must not run after the statics they use are gone.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// About an hour of speech: 72 parts of 50 s, some 130 words a minute.
std::vector<std::string> partTexts() {
    static const char* words[] = {"the",    "budget",  "review", "moves",  "to",   "next",
                                  "week",   "because", "Alice",  "wants",  "more", "numbers",
                                  "from",   "the",     "sales",  "team",   "and",  "Bob",
                                  "agrees", "that",    "we",     "should", "wait", "for"};
    std::vector<std::string> parts;
    std::size_t w = 0;
    for (int part = 0; part < 72; ++part) {
        std::string text;
        for (int i = 0; i < 108; ++i) {
            if (!text.empty()) text += ' ';
            text += words[w++ % std::size(words)];
            if (i % 14 == 13) text += '.';
        }
        parts.push_back(text + ".");
    }
    return parts;
}

struct Section {
    explicit Section(const std::filesystem::path& root)
        : temporary(std::make_shared<dovra::PrivateTempDir>(root / "temporary")) {
        // Nothing here calls the service.
        auto api = std::make_shared<dovra::DovraAPI>(
            "http://127.0.0.1:9/", std::make_shared<dovra::URLSessionTransport>("bench"),
            [](bool, std::stop_token) { return std::string("token"); });
        account = std::make_shared<dovra::DovraAccount>(
            dovra::SignedInUser{"bench-user", "b@example.com"}, std::move(api),
            std::make_shared<dovra::SecureBox>(dovra::randomBytes(32)), root / "account",
            std::make_shared<dovra::InMemoryUserDefaults>(), std::vector<std::string>{}, clock);
        dovra::RecordingsModel::Dependencies d;
        d.account = account;
        d.queue = queue;
        d.clock = clock;
        d.pool = pool;
        d.microphone = std::make_shared<dovra::FileCaptureDevice>(
            std::vector<std::int16_t>{}, dovra::FileCaptureDevice::Pace::fast);
        d.temporary = temporary;
        d.lease = &lease;
        d.notifications = &notices;
        d.locale = "en_US";
        model = dovra::RecordingsModel::create(std::move(d));
    }

    std::string makeRecording() {
        dovra::RecordingStore& store = *account->recordings();
        const std::string id = store
                                   .create("Quarterly planning", dovra::RecordingSource::recording,
                                           std::nullopt, dovra::RecordingState::ready)
                                   .id;
        const std::vector<std::string> texts = partTexts();
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            store.appendPart(id, dovra::Bytes(256, 7), static_cast<std::int64_t>(i) * 50'000,
                             50'000);
            store.updatePart(id, static_cast<int>(i),
                             [&](dovra::RecordingPart& part) { part.text = texts[i]; });
            joined += (joined.empty() ? "" : "\n") + texts[i];
        }
        store.update(id, [&](dovra::Recording& r) {
            r.original = joined;
            r.transcript = joined + "\nEdited at the end.";
        });
        return id;
    }

    std::shared_ptr<dovra::ManualMainQueue> queue = std::make_shared<dovra::ManualMainQueue>();
    std::shared_ptr<dovra::FakeClock> clock = std::make_shared<dovra::FakeClock>();
    std::shared_ptr<dovra::ThreadPool> pool = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<dovra::PrivateTempDir> temporary;
    std::shared_ptr<dovra::DovraAccount> account;
    dovra::InputLease lease;
    dovra::NotificationCenter notices;
    std::shared_ptr<dovra::RecordingsModel> model;
};

void BM_DetailOpenedOverLoadAndSetText(benchmark::State& state) {
    application();
    dovra::bench::BenchFolder folder;
    Section section(folder.path());
    const std::string id = section.makeRecording();
    const std::string transcript = section.account->recordings()->load(id)->transcript;
    dovra::bench::check(section.queue->runUntil([&] { return !section.model->isReadingRows(); }));

    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* stack = new dovra::NavigationStack(&host);
    layout->addWidget(stack);
    // Titled as the recordings list is, so the stack's bar stands before a push as it does in
    // the program: only the back button comes and goes.
    stack->setRoot("recordings", [](QWidget* parent) {
        auto* list = new QLabel("list", parent);
        list->setWindowTitle(QStringLiteral("Recordings"));
        return list;
    });
    host.resize(820, 720);
    host.show();
    QCoreApplication::processEvents();

    const dovra::ScreenContext context{section.queue, section.clock, section.pool, {}};
    dovra::RecordingDetailView* screen = nullptr;
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            // Built, shown on the stack, the recording read and its transcript in the editor.
            screen = new dovra::RecordingDetailView(section.model, id, context, section.temporary);
            stack->push(screen);
            dovra::bench::check(
                section.queue->runUntil([&] { return !screen->detail().isReading(); }));
            section.queue->runUntilIdle();
            auto* editor = screen->findChild<QPlainTextEdit*>("rec.editor");
            dovra::bench::check(editor != nullptr && screen->detail().draft() == transcript &&
                                editor->document()->characterCount() > 1000);
        },
        [&] {
            QPlainTextEdit editor;
            const std::optional<dovra::Recording> loaded = section.account->recordings()->load(id);
            dovra::bench::check(loaded.has_value());
            editor.setPlainText(QString::fromStdString(loaded->transcript));
            benchmark::DoNotOptimize(editor.document());
        },
        [&] {
            // Its first layout and paint, timed apart.
            QCoreApplication::processEvents();
        },
        [&] {
            // The screen goes, as the back button takes it.
            stack->pop();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            section.queue->runUntilIdle();
            QCoreApplication::processEvents();
        },
        [&] {
            // The floor: the least screen that shows the transcript, an editor alone on a page
            // pushed on the same stack.
            auto* page = new QWidget;
            auto* pageLayout = new QVBoxLayout(page);
            auto* editor = new QPlainTextEdit(page);
            pageLayout->addWidget(editor);
            const std::optional<dovra::Recording> loaded = section.account->recordings()->load(id);
            dovra::bench::check(loaded.has_value());
            editor->setPlainText(QString::fromStdString(loaded->transcript));
            stack->push(page);
            section.queue->runUntilIdle();
        },
        [&] {
            QCoreApplication::processEvents();
            stack->pop();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        });
    state.counters["screen_us"] = micros[0];
    state.counters["bare_us"] = micros[1];
    state.counters["paint_us"] = micros[2];
    state.counters["pop_us"] = micros[3];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
    state.counters["painted_ratio"] = micros[1] > 0 ? (micros[0] + micros[2]) / micros[1] : 0.0;
    state.counters["floor_us"] = micros[4];
    state.counters["floor_ratio"] = micros[1] > 0 ? micros[4] / micros[1] : 0.0;
    state.counters["chars"] = static_cast<double>(transcript.size());
}

}  // namespace

BENCHMARK(BM_DetailOpenedOverLoadAndSetText)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 100);
