#include "shell/DovraVoiceMacApp.hpp"

#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "service/DovraConfig.hpp"
#include "shell/EmbeddedService.hpp"
#include "shell/FallbackWindow.hpp"
#include "shell/InstanceLock.hpp"
#include "shell/MenuBarIcon.hpp"
#include "shell/QtMainQueue.hpp"
#include "shell/TerminationSignals.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

namespace dovra {

struct DovraVoiceMacApp::Impl {
    Options options;
    std::shared_ptr<QtMainQueue> mainQueue;
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<FallbackWindow> window;
    std::unique_ptr<EmbeddedService> service;
    std::string serviceBase;
    bool started = false;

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

DovraVoiceMacApp::Options DovraVoiceMacApp::defaultOptions() {
    Options options;
    options.apiBase = DovraConfig::apiBase().value_or("");
    const EmbeddedService::Launch launch = EmbeddedService::defaultLaunch();
    options.standinProgram = launch.program;
    options.standinStateDir = launch.stateDir;
    return options;
}

int DovraVoiceMacApp::main(int argc, char** argv) {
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
        DovraVoiceMacApp app(defaultOptions());
        app.start();
        status = QApplication::exec();
    }
    return status;
}

DovraVoiceMacApp::DovraVoiceMacApp(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->mainQueue = std::make_shared<QtMainQueue>();
    impl_->menu = std::make_unique<QMenu>();
    MenuContent::build(*impl_->menu, MenuContent::items(MenuState{}),
                       [this](MenuAction action) { perform(action); });
}

DovraVoiceMacApp::~DovraVoiceMacApp() {
    if (impl_->service) {
        impl_->service->stop();
    }
    if (impl_->tray) {
        impl_->tray->hide();
    }
}

void DovraVoiceMacApp::start() {
    Impl& d = *impl_;
    if (d.started) {
        return;
    }
    d.started = true;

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
        return;
    }
    EmbeddedService::Launch launch;
    launch.program = d.options.standinProgram;
    launch.stateDir = d.options.standinStateDir;
    d.service = std::make_unique<EmbeddedService>(std::move(launch));
    Impl* impl = impl_.get();
    d.service->start(
        [impl](const std::string& baseURL) { impl->serviceBase = baseURL; },
        [impl](const std::string& program) {
            impl->serviceBase.clear();
            impl->showProblem(l10n::textFormat("app.standin_failed", l10n::kAppTable, {program}));
        });
}

void DovraVoiceMacApp::perform(MenuAction action) {
    switch (action) {
        case MenuAction::quit:
            QCoreApplication::quit();
            break;
        case MenuAction::openSignIn:
        case MenuAction::none:
            break;
    }
}

std::shared_ptr<MainQueue> DovraVoiceMacApp::mainQueue() const { return impl_->mainQueue; }

QMenu& DovraVoiceMacApp::menu() { return *impl_->menu; }

QWidget* DovraVoiceMacApp::fallbackWindow() {
    return impl_->window ? &impl_->window->widget() : nullptr;
}

std::string DovraVoiceMacApp::serviceBase() const { return impl_->serviceBase; }

}  // namespace dovra
