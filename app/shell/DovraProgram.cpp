#include "shell/DovraProgram.hpp"

#include "DovraBuildConstants.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/LockSleepWatcher.hpp"
#include "desktop/WebPage.hpp"
#include "desktop/X11Desktop.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/JsonFileUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ScaledClock.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "model/AppModel.hpp"
#include "platform/KeychainSecretStore.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OnDeviceModelKeeping.hpp"
#include "selectioncard/SelectionBus.hpp"
#include "selectioncard/SelectionPanel.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "service/DovraConfig.hpp"
#include "settings/SettingsLinks.hpp"
#include "shell/AppearanceController.hpp"
#include "shell/EmbeddedService.hpp"
#include "shell/FallbackWindow.hpp"
#include "shell/InstanceLock.hpp"
#include "shell/MenuBarIcon.hpp"
#include "shell/QtMainQueue.hpp"
#include "shell/RecordingPanel.hpp"
#include "shell/ShellWindows.hpp"
#include "shell/TerminationSignals.hpp"
#include "storage/AccountPaths.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEventLoop>
#include <QIcon>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace dovra {
namespace {

// The model's clock: the program's, or in a benchmark build, when DOVRA_TIMER_SPEEDUP names a
// speed-up between 1 and ScaledClock::kMaxFactor, the same run faster, so that minutes stand
// for hours of the trust timer, the update checks and the sync loop.
std::shared_ptr<const Clock> modelClock(std::shared_ptr<const Clock> clock) {
#ifdef DOVRA_TIMER_SPEEDUP_KNOB
    if (const char* chosen = std::getenv("DOVRA_TIMER_SPEEDUP"); chosen != nullptr && *chosen) {
        char* end = nullptr;
        const double factor = std::strtod(chosen, &end);
        if (end != chosen && *end == '\0' && factor >= 1 && factor <= ScaledClock::kMaxFactor) {
            return std::make_shared<ScaledClock>(std::move(clock), factor);
        }
        log::warn("DOVRA_TIMER_SPEEDUP ignored: not a speed-up between 1 and {}",
                  ScaledClock::kMaxFactor);
    }
#endif
    return clock;
}

}  // namespace

struct DovraProgram::Impl {
    Options options;
    std::shared_ptr<QtMainQueue> mainQueue;
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<FallbackWindow> window;
    std::unique_ptr<EmbeddedService> service;
    std::string serviceBase;
    bool started = false;
    std::shared_ptr<ThreadPool> pool;
    std::shared_ptr<AppModel> model;
    // Opens the cards of selected text; lives as long as the model.
    std::shared_ptr<SelectionServices> selection;
    std::unique_ptr<SelectionBus> selectionBus;
    std::unique_ptr<ShellWindows> windows;
    Subscription modelChanges;
    Subscription engineChanges;
    std::unique_ptr<OnDeviceModelKeeping> modelKeeping;
    Subscription userChanges;
    MainTaskHandle signOut;
    std::unique_ptr<LockSleepWatcher> lockSleep;
    std::shared_ptr<AppearanceController> appearance;
    // Last, so it goes first: the panel draws the model.
    std::shared_ptr<RecordingPanel::Holder> panel;

    // Said where the user will see it: a tray message (and the tooltip, which stays), or the
    // window.
    void showProblem(const std::string& text) {
        if (tray) {
            const QString message = QString::fromStdString(text);
            tray->setToolTip(message);
            tray->showMessage(QString::fromStdString(l10n::text("window.main", l10n::kAppTable)),
                              message, QSystemTrayIcon::Warning);
        }
        if (window) {
            window->showProblem(text);
        }
    }
};

DovraProgram::Options DovraProgram::defaultOptions() {
    Options options;
    options.apiBase = DovraConfig::apiBase().value_or("");
    const EmbeddedService::Launch launch = EmbeddedService::defaultLaunch();
    options.standinProgram = launch.program;
    options.standinStateDir = launch.stateDir;
    return options;
}

int DovraProgram::main(int argc, char** argv, SectionScreens screens) {
    // The selection commands reach the running program; they never start one.
    if (const int status = SelectionBus::runCommand(argc, argv); status >= 0) return status;
    InstanceLock lock(InstanceLock::defaultFile());
    if (lock.acquire() == InstanceLock::Outcome::heldByAnother) {
        return 0;  // the running program stays the one the user works with
    }
    // Only the instance that holds the lock may clear what an earlier run left behind (voice
    // must not linger in temporary files); a second start would sweep the first's live files.
    // Leftovers of an earlier run; the program runs the same without the sweep.
    ignoringFailure("start: sweeping stale temporary voice files",
                    [] { PrivateTempDir().sweepStale(); });
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("dovra-voice"));
    int status = 0;
    {
        TerminationSignals termination([] { QCoreApplication::quit(); });
        Options options = defaultOptions();
        options.screens = std::move(screens);
        DovraProgram app(std::move(options));
        app.start();
        status = QApplication::exec();
    }
    return status;
}

DovraProgram::DovraProgram(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->mainQueue = std::make_shared<QtMainQueue>();
    impl_->menu = std::make_unique<QMenu>();
    // Before the service is known there is no session to sign in to: Quit only.
    MenuContent::build(
        *impl_->menu, MenuContent::items(MenuState{}),
        [this](MenuAction action, const std::string& argument) { perform(action, argument); });
}

DovraProgram::~DovraProgram() {
    if (impl_->model) {
        // Flows waiting on blocking work resume through the event loop; they are given a moment
        // to end there, so none is left suspended (and its state unreleased) as the loop goes.
        impl_->model->cancelFlows();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (impl_->model->hasRunningFlows() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (impl_->service) {
        impl_->service->stop();
    }
    if (impl_->tray) {
        impl_->tray->hide();
    }
    // A model still loading must finish before the process ends.
    MoonshineBackend::settle();
}

void DovraProgram::start() {
    Impl& d = *impl_;
    if (d.started) {
        return;
    }
    d.started = true;
    d.appearance =
        std::make_shared<AppearanceController>(JsonFileUserDefaults::forUser(), d.mainQueue);
    d.appearance->start();

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // Closing a window must not end a program that lives in the tray.
        QApplication::setQuitOnLastWindowClosed(false);
        d.tray = std::make_unique<QSystemTrayIcon>(MenuBarIcon::icon("waveform"));
        d.tray->setToolTip(QString::fromStdString(l10n::text("window.main", l10n::kAppTable)));
        d.tray->setContextMenu(d.menu.get());
        // Some panels show the context menu only on a right click; a left click opens it too.
        QMenu* menu = d.menu.get();
        QObject::connect(d.tray.get(), &QSystemTrayIcon::activated, menu,
                         [menu](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) {
                                 menu->popup(QCursor::pos());
                             }
                         });
        d.tray->show();
    } else {
        d.window = std::make_unique<FallbackWindow>([this] { perform(MenuAction::quit); });
        // The menu's shortcuts work while the window is active.
        d.window->widget().addActions(d.menu->actions());
        d.window->widget().show();
    }

    if (!d.options.apiBase.empty()) {
        d.serviceBase = d.options.apiBase;
        makeModel();
        return;
    }
    EmbeddedService::Launch launch;
    launch.program = d.options.standinProgram;
    launch.stateDir = d.options.standinStateDir;
    d.service = std::make_unique<EmbeddedService>(std::move(launch));
    Impl* impl = impl_.get();
    d.service->start(
        [this, impl](const std::string& baseURL) {
            impl->serviceBase = baseURL;
            makeModel();
        },
        [impl](const std::string& program) {
            impl->serviceBase.clear();
            impl->showProblem(l10n::textFormat("app.standin_failed", l10n::kAppTable, {program}));
        });
}

void DovraProgram::makeModel() {
    Impl& d = *impl_;
    if (d.model) return;
    d.pool = std::make_shared<ThreadPool>();
    const std::shared_ptr<const Clock>& clock = SystemClock::shared();
    std::shared_ptr<UserDefaults> defaults = JsonFileUserDefaults::forUser();

    DovraSession::Settings settings;
    // The build's identity services, or the stand-in's, which plays them at its own address.
    const bool embedded = d.options.apiBase.empty();
    settings.endpoints = {d.serviceBase,
                          embedded ? d.serviceBase + "/identitytoolkit"
                                   : DovraConfig::identityBase().value_or(d.serviceBase),
                          embedded ? d.serviceBase + "/securetoken"
                                   : DovraConfig::secureTokenBase().value_or(d.serviceBase)};
    settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    settings.secrets = std::make_shared<KeychainSecretStore>(std::string(build::kAppId));
    settings.googleClient = GoogleOAuthClient::resolve(defaults.get());
    settings.root = AccountPaths::appDirectory();
    settings.defaults = defaults;
    settings.temporaryDirectory = std::filesystem::temp_directory_path();
    settings.clock = clock;
    auto session = DovraSession::create(std::move(settings), d.mainQueue, d.pool);

    auto microphone = std::make_shared<PulseCaptureDevice>();
    auto desktop = std::make_shared<X11Desktop>(clock, d.mainQueue);
    std::shared_ptr<const PrivateTempDir> voiceFolder;
    ignoringFailure("start: opening the private temporary folder",
                    [&] { voiceFolder = std::make_shared<const PrivateTempDir>(); });
    SelectionServices::Dependencies selection;
    selection.queue = d.mainQueue;
    selection.pool = d.pool;
    selection.clock = clock;
    selection.desktop = desktop;
    selection.defaults = defaults;
    selection.makePanel = SelectionPanel::maker();
    d.selection = SelectionServices::create(std::move(selection));
    d.selectionBus = std::make_unique<SelectionBus>(d.selection);

    AppModel::Dependencies dependencies;
    dependencies.session = session;
    dependencies.selection = d.selection;
    dependencies.mainQueue = d.mainQueue;
    dependencies.clock = modelClock(clock);
    dependencies.desktop = desktop;
    dependencies.defaults = defaults;
    dependencies.appDirectory = AccountPaths::appDirectory();
    dependencies.microphone = microphone;
    dependencies.pool = d.pool;
    // The release manifest lives on the maker's site, or on the embedded service's.
    dependencies.webBase = embedded ? d.serviceBase : DovraConfig::webBase().value_or("");
    dependencies.makeEngine = [queue = d.mainQueue, clock, pool = d.pool, microphone,
                               voiceFolder](std::shared_ptr<DovraAccount> account) {
        return DictationEngine::create(std::move(account), queue, clock, pool, microphone,
                                       voiceFolder);
    };
    d.model = AppModel::create(std::move(dependencies));

    // The recogniser's model is loaded ahead of a take only for an open account that may dictate
    // on the device; otherwise a take that needs it starts its load, and it is let go once
    // unused. Signing out lets it go.
    d.engineChanges =
        d.model->engine().subscribe([&d, defaults](const std::shared_ptr<DictationEngine>& engine) {
            d.modelKeeping.reset();
            if (!engine) return;
            auto languages = [account = engine->account()] {
                return OfflineInputSettings::languages(account->preferences().load());
            };
            ignoringFailure("start: keeping the recognizer", [&] {
                d.modelKeeping = std::make_unique<OnDeviceModelKeeping>(defaults, languages);
            });
        });

    // Every screen runs on the program's queue, clock and pool and plays on the sound server;
    // the recordings and settings pages also reach the microphone, the private temporary
    // folder, the program's defaults and the maker's links, which open through the desktop's
    // handlers.
    ScreenContext context{d.mainQueue, clock, d.pool, {}};
    context.microphone = microphone;
    context.temporaryFolder = voiceFolder;
    context.defaults = defaults;
    context.links = std::make_shared<const SettingsLinks>(
        SettingsLinks::fromBuild(embedded ? d.serviceBase : DovraConfig::webBase().value_or("")));
    d.windows = std::make_unique<ShellWindows>(d.model, std::move(context), d.options.screens);
    if (d.window) {
        // No tray: the main window is the program's home, with the menu as its menu bar.
        d.windows->useMainWindowAsHome(d.menu.get(), [this] { perform(MenuAction::quit); });
        d.window.reset();
    }
    d.modelChanges = d.model->observeChanges([this] { refreshMenu(); });
    d.userChanges = session->user().subscribe([this](const auto&) { refreshMenu(); });
    QObject::connect(d.menu.get(), &QMenu::aboutToShow, d.menu.get(), [this] { refreshMenu(); });
    // The bar's states, its messages included, show in the floating recording panel.
    d.panel = RecordingPanel::attach(d.model, {clock, d.mainQueue, defaults});

    // Lock, sleep and the application in front, as the desktop tells them.
    std::weak_ptr<AppModel> weak = d.model;
    // Others on the main thread (a meeting capture) follow the lock and the sleep through the
    // process's notification center.
    auto suspend = [weak](AppModel::Suspension which) {
        return [weak, which] {
            if (auto model = weak.lock()) model->suspendForLockOrSleep(which);
            NotificationCenter::defaultCenter().post(which == AppModel::Suspension::screenLocked
                                                         ? kScreenLockedNotification
                                                         : kWillSleepNotification,
                                                     nullptr);
        };
    };
    auto resume = [weak](AppModel::Suspension which) {
        return [weak, which] {
            if (auto model = weak.lock()) model->resumeAfterUnlockOrWake(which);
        };
    };
    d.lockSleep = std::make_unique<LockSleepWatcher>(LockSleepWatcher::Events{
        suspend(AppModel::Suspension::screenLocked), resume(AppModel::Suspension::screenLocked),
        suspend(AppModel::Suspension::systemAsleep), resume(AppModel::Suspension::systemAsleep)});
    desktop->setActivationHandler([weak](const RunningApplication& application) {
        auto model = weak.lock();
        if (model && !application.isThisProgram()) model->applicationActivated(application);
    });
    d.model->start();
    refreshMenu();
}

void DovraProgram::refreshMenu() {
    Impl& d = *impl_;
    if (!d.model) return;
    const AppModel& model = *d.model;
    MenuState state;
    state.signInAvailable = true;
    if (const auto& user = model.session()->user().value()) state.email = user->email;
    state.isRecording = model.isRecording();
    state.isPaused = model.isPaused().value();
    state.canPause = model.canPause().value();
    state.toggleChoice = model.toggleChoice().value();
    state.shortcutError = model.shortcutError().value();
    state.translationTarget = model.translationTarget().value();
    state.quickTranslations = model.quickTranslations().value();
    state.accessibilityTrusted = model.accessibilityTrusted().value();
    state.hasLastResult = model.lastResult().value().has_value();
    state.isBusy = model.isBusy();
    // The 30 s and 180 s windows end without a notice; the menu reads them again as it opens.
    state.canUndoLastInsertion = model.canUndoLastInsertion();
    state.canReviseLastInsertion = model.canReviseLastInsertion();
    if (const auto& update = model.update().value()) state.updateVersion = update->version;
    // Rebuilding an open menu would close it under the user's pointer; it is rebuilt when it
    // opens instead.
    if (!d.menu->isVisible()) {
        MenuContent::build(
            *d.menu, MenuContent::items(state),
            [this](MenuAction action, const std::string& argument) { perform(action, argument); });
    }
    if (d.tray) {
        std::string symbol = "waveform";
        if (model.bar().value().kind == AppModel::Bar::Kind::recording) {
            symbol = "waveform.circle.fill";
        } else if (model.bar().value().kind == AppModel::Bar::Kind::processing) {
            symbol = "ellipsis.circle";
        }
        d.tray->setIcon(MenuBarIcon::icon(symbol));
    }
}

void DovraProgram::perform(MenuAction action, const std::string& argument) {
    Impl& d = *impl_;
    switch (action) {
        case MenuAction::quit:
            QCoreApplication::quit();
            return;
        case MenuAction::none:
            return;
        default:
            break;
    }
    if (!d.model) return;
    switch (action) {
        case MenuAction::openSignIn:
            d.windows->open("signin");
            break;
        case MenuAction::toggleDictation:
            d.model->toggleDictation();
            break;
        case MenuAction::pauseOrResume:
            d.model->togglePause();
            break;
        case MenuAction::translateTo:
            d.model->setTranslationTarget(argument);
            break;
        case MenuAction::chooseTranslation:
        case MenuAction::openSettings:
            d.windows->open("settings");
            break;
        case MenuAction::allowAccessibility:
            d.model->requestAccessibility();
            break;
        case MenuAction::polishSelection:
            d.model->polishSelection();
            break;
        case MenuAction::pasteLastResult:
            d.model->pasteLastResult();
            break;
        case MenuAction::copyLastResult:
            d.model->copyLastResult();
            break;
        case MenuAction::undoLastInsertion:
            d.model->undoLastInsertion();
            break;
        case MenuAction::reviseLastInsertion:
            d.model->reviseLastInsertion();
            break;
        case MenuAction::openUpdate:
            d.model->openUpdate();
            break;
        case MenuAction::openMain:
            d.windows->open("main");
            break;
        case MenuAction::openHistory:
            d.windows->open("history");
            break;
        case MenuAction::openHowTo:
            d.windows->open("howto");
            break;
        case MenuAction::signOut:
            d.signOut = spawnMain(*d.mainQueue, d.model->session()->signOut());
            break;
        case MenuAction::quit:
        case MenuAction::none:
            break;
    }
}

std::shared_ptr<MainQueue> DovraProgram::mainQueue() const { return impl_->mainQueue; }

QMenu& DovraProgram::menu() { return *impl_->menu; }

QWidget* DovraProgram::fallbackWindow() {
    return impl_->window ? &impl_->window->widget() : nullptr;
}

std::string DovraProgram::serviceBase() const { return impl_->serviceBase; }

std::shared_ptr<AppModel> DovraProgram::model() const { return impl_->model; }

ShellWindows* DovraProgram::windows() { return impl_->windows.get(); }

}  // namespace dovra
