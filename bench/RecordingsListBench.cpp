// The recordings list's redraw after its rows change, with 1,000 recordings: the list's own
// model and painting delegate in a QListView, against a bare QListView over a QStringListModel
// of the same 1,000 rows' texts (`ratio`, target within 2x). Each step alternates between two
// lists of different recordings, so every step is a new list, laid out and drawn offscreen.

#include "BenchSizes.hpp"

#include "foundation/Date.hpp"
#include "meetings/RecordingSummary.hpp"
#include "recordings/RecordingRowDelegate.hpp"
#include "recordings/RecordingRowText.hpp"
#include "recordings/RecordingRowsItemModel.hpp"

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include "BenchBaseline.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using dovra::RecordingSummary;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_RecordingsListBench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's exit routines must not run after the statics they use are gone.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

std::vector<RecordingSummary> rows(int count, int variant) {
    std::vector<RecordingSummary> made;
    made.reserve(static_cast<std::size_t>(count));
    const double now = 795'000'000;  // seconds since 2001, early 2026
    for (int i = 0; i < count; ++i) {
        RecordingSummary row;
        char id[40];
        std::snprintf(id, sizeof id, "0f8e3a4c-%04d-4222-8333-%012d", variant, i);
        row.id = id;
        row.title = "Weekly planning with the design team " + std::to_string(i);
        row.createdAt = dovra::Date{now - i * 3600.0};
        row.durationMs = 600'000 + (i % 50) * 61'000;
        row.state = i % 97 == 0 ? dovra::RecordingState::failed : dovra::RecordingState::ready;
        row.source = i % 5 == 0 ? dovra::RecordingSource::cloud : dovra::RecordingSource::recording;
        row.hasAudio = i % 7 != 0;
        row.hasTranscript = true;
        row.hasMinutes = i % 3 == 0;
        row.snippet =
            "Alice opened the meeting and Bob went through the budget for the next "
            "quarter, item " +
            std::to_string(i);
        made.push_back(std::move(row));
    }
    return made;
}

QStringList lines(const std::vector<RecordingSummary>& rows) {
    QStringList texts;
    for (const RecordingSummary& row : rows) {
        texts.push_back(QString::fromStdString(dovra::RecordingRowText::accessibleText(
            row, dovra::RecordingRowText::detailLine(row, "en_US"))));
    }
    return texts;
}

void BM_ListRedrawOverBareListView(benchmark::State& state) {
    application();
    const int count = dovra::bench::smokeRun() ? 100 : 1000;
    const std::vector<RecordingSummary> lists[2] = {rows(count, 1), rows(count, 2)};
    const QStringList texts[2] = {lines(lists[0]), lines(lists[1])};
    QImage canvas(640, 720, QImage::Format_ARGB32_Premultiplied);

    QListView list;
    dovra::RecordingRowsItemModel model(std::string("en_US"));
    dovra::RecordingRowDelegate delegate(model, &list);
    list.setModel(&model);
    list.setItemDelegate(&delegate);
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setResizeMode(QListView::Adjust);
    list.resize(640, 720);

    QListView bare;
    QStringListModel bareModel;
    bare.setModel(&bareModel);
    bare.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    bare.resize(640, 720);

    int turn = 0;
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            model.setRows(lists[turn % 2]);
            list.render(&canvas);
        },
        [&] {
            bareModel.setStringList(texts[turn % 2]);
            bare.render(&canvas);
            ++turn;
        });
    state.counters["list_us"] = micros[0];
    state.counters["bare_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

}  // namespace

BENCHMARK(BM_ListRedrawOverBareListView)->Unit(benchmark::kMicrosecond);
