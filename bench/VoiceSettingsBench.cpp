// The voice settings against bare work in the same run:
// - the form's first show (made, loaded, drawn offscreen; 148 translation names and the
//   languages row's 3 names) against a bare form of as many rows whose pickers hold plain
//   option texts (`ratio`, target within 1.5x);
// - a six-letter query typed into the language list, key by key (the search and the rows shown
//   or hidden for each prefix), against LanguageCatalog::search of the same prefixes
//   (`ratio`, target within 2x).

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "settings/LanguageSettingsModel.hpp"
#include "settings/LanguageSettingsView.hpp"
#include "settings/SettingsLinks.hpp"
#include "settings/VoiceSettingsModel.hpp"
#include "settings/VoiceSettingsView.hpp"
#include "storage/SecureBox.hpp"
#include "stores/LanguageCatalog.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/TranslationChoices.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Must run before a widget is made. The platform variable is set ahead of the constructor, which
// reads it, and later calls return the same application.
QApplication& application() {
    // Static because QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "bench_VoiceSettingsBench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's exit routines must not run after the statics they use are gone.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A signed-in account on its own folder, with the queue, clock and pool the screens share. Members
// are destroyed in reverse order, so the account handle goes first and the folder last.
struct Account {
    dovra::bench::BenchFolder folder;
    std::shared_ptr<dovra::ManualMainQueue> queue = std::make_shared<dovra::ManualMainQueue>();
    std::shared_ptr<dovra::FakeClock> clock = std::make_shared<dovra::FakeClock>();
    std::shared_ptr<dovra::ThreadPool> pool = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<dovra::InMemoryUserDefaults> defaults =
        std::make_shared<dovra::InMemoryUserDefaults>();
    std::shared_ptr<dovra::DovraAccount> account;

    Account() {
        auto api = std::make_shared<dovra::DovraAPI>(
            "http://127.0.0.1:9",
            std::make_shared<dovra::URLSessionTransport>(dovra::DovraConfig::userAgent()),
            [](bool, std::stop_token) { return std::string("token"); });
        account = std::make_shared<dovra::DovraAccount>(
            dovra::SignedInUser{"bench", "bench@example.com"}, std::move(api),
            std::make_shared<dovra::SecureBox>(dovra::randomBytes(32)), folder.path(), defaults,
            std::vector<std::string>{}, clock);
        // Several languages are needed: the form benchmark looks for the separator between their
        // names.
        account->preferences().update([](dovra::VoicePreferences& p) {
            p.languages = {"ja-JP", "en-GB", "de-DE"};
            p.translationTarget = "fr";
        });
    }
    // Each call returns a new context over the same shared queue, clock, pool and defaults, so
    // running setup.queue also runs what the screens post to it.
    dovra::ScreenContext context() const {
        dovra::ScreenContext screens{queue, clock, pool, {}};
        screens.defaults = defaults;
        screens.links = std::make_shared<const dovra::SettingsLinks>(
            dovra::SettingsLinks{"https://dovra.example", "help@dovra.example"});
        return screens;
    }
};

// The same rows with plain texts: a check, pickers of as many options (style, strength,
// translation, reading target, appearance), page rows as buttons.
class BareForm final : public QWidget {
public:
    // Qt takes over the raw pointers: the layout belongs to the form and the widgets added become
    // its children, so they are freed with it.
    BareForm() {
        auto* column = new QVBoxLayout(this);
        const auto picker = [&](int options) {
            auto* row = new QHBoxLayout;
            row->addWidget(new QLabel(QStringLiteral("Setting")), 1);
            auto* box = new QComboBox;
            for (int i = 0; i < options; ++i) box->addItem(QStringLiteral("Option %1").arg(i));
            box->setCurrentIndex(1);
            row->addWidget(box);
            column->addLayout(row);
        };
        column->addWidget(new QLabel(QStringLiteral("Section")));
        column->addWidget(new QCheckBox(QStringLiteral("Setting")));
        for (int i = 0; i < 8; ++i) column->addWidget(new QPushButton(QStringLiteral("Page")));
        picker(static_cast<int>(dovra::VoicePreferences::styles().size()));
        picker(5);
        picker(static_cast<int>(dovra::TranslationChoices::all().size()) + 1);
        // The selection card's reading target: every target, as the form's row lists them.
        picker(static_cast<int>(dovra::TranslationChoices::all().size()));
        picker(3);
        column->addWidget(new QLabel(QStringLiteral("Japanese, English (UK), German")));
        column->addStretch(1);
    }
};

void BM_FormFirstShowOverBareForm(benchmark::State& state) {
    application();
    // Made once outside the timed callables, so opening the account is not part of the form's
    // time.
    Account setup;
    QImage canvas(460, 1100, QImage::Format_ARGB32_Premultiplied);
    const dovra::ScreenContext context = setup.context();
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            // A new view each time, so that every pass is a first show; its destruction falls
            // inside the callable too, as the bare form's does.
            dovra::VoiceSettingsView view(setup.account, context);
            view.resize(460, 1100);
            view.form()->appear();
            // Runs what appear posted, so the loaded values are in place before the check and the
            // drawing.
            setup.queue->runUntilIdle();
            // A separator shows that more than one language reached the form, so an unloaded form
            // is not measured by mistake.
            dovra::bench::check(view.form()->languagesValue().find(", ") != std::string::npos);
            view.render(&canvas);
        },
        [&] {
            BareForm bare;
            bare.resize(460, 1100);
            bare.render(&canvas);
        });
    setup.queue->runUntilIdle();
    state.counters["form_us"] = micros[0];
    state.counters["bare_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

void BM_TypedQueryOverSearch(benchmark::State& state) {
    application();
    Account setup;
    // The binding works on this copy in memory, so edits made through it do not reach the
    // account's preferences. The lambdas hold it by reference, so it must outlive the view and is
    // declared before it.
    dovra::VoicePreferences record = setup.account->preferences().load();
    dovra::PreferencesBinding binding;
    binding.get = [&] { return record; };
    binding.set = [&](const dovra::VoicePreferences& edited) { record = edited; };
    dovra::LanguageSettingsView view(binding, setup.queue);
    view.resize(460, 900);
    view.show();
    // Finishes the first show here, so it is not charged to the first query.
    QCoreApplication::processEvents();
    const std::string query = "German";
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            for (std::size_t length = 1; length <= query.size(); ++length) {
                view.search()->setText(QString::fromStdString(query.substr(0, length)));
                // Handles each key's pending events by itself; without it Qt could merge the
                // repaints of several prefixes into one.
                QCoreApplication::processEvents();
            }
            // The full query must leave exactly one row, which shows that the filter has run.
            dovra::bench::check(view.list().rows().size() == 1);
            // Brings back the whole list, so each pass starts alike. With the six prefixes this
            // makes seven changes of the query.
            view.search()->clear();
            QCoreApplication::processEvents();
        },
        [&] {
            for (std::size_t length = 1; length <= query.size(); ++length) {
                benchmark::DoNotOptimize(
                    dovra::LanguageCatalog::search(query.substr(0, length), "en"));
            }
            // Pairs with the clear on the other side: an empty query as the seventh search.
            benchmark::DoNotOptimize(dovra::LanguageCatalog::search("", "en"));
        });
    view.hide();
    setup.queue->runUntilIdle();
    state.counters["typed_us"] = micros[0];
    state.counters["search_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

}  // namespace

// A fixed count, 2 in a smoke run and 100 otherwise, instead of letting the library choose one.
BENCHMARK(BM_FormFirstShowOverBareForm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 100);
BENCHMARK(BM_TypedQueryOverSearch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 100);
