#include "shell/ShellWindows.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/LocalizedText.hpp"
#include "foundation/Log.hpp"
#include "foundation/ThreadPool.hpp"
#include "help/HowToView.hpp"
#include "service/DovraConfig.hpp"
#include "shell/MacAppModel.hpp"
#include "shell/MacInputSettings.hpp"
#include "shell/MacSection.hpp"

#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <map>

namespace dovra {

namespace {

// Tells the owner when its window gains or loses the focus, and asks before it closes.
class WindowWatch final : public QObject {
public:
    std::function<void(bool active)> onActivity;
    std::function<bool()> onClose;  // false: keep the window

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::WindowActivate:
                if (onActivity) onActivity(true);
                break;
            case QEvent::WindowDeactivate:
                if (onActivity) onActivity(false);
                break;
            case QEvent::Close:
                if (onClose && !onClose()) {
                    event->ignore();
                    return true;
                }
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }
};

QLabel* secondaryText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

struct ShellWindows::Impl {
    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<ThreadPool> pool;
    SignInFormMaker makeSignInForm;
    std::map<std::string, QWidget*> windows;  // top-level, deleted with this object
    std::vector<WindowWatch*> watches;
    Subscription changes;

    // The main window's parts.
    QStackedWidget* mainContent = nullptr;
    QListWidget* sidebar = nullptr;
    QStackedWidget* detail = nullptr;
    QPushButton* updateAvailable = nullptr;
    QLabel* updateStatus = nullptr;
    QPushButton* updateCheck = nullptr;
    bool mainActive = false;
    TaskHandle maintenance;
    std::string maintenanceKey;

    // The history and settings windows' parts.
    QLabel* historyState = nullptr;
    QLabel* settingsBanner = nullptr;
    QPushButton* settingsAllow = nullptr;
    QLabel* settingsEmail = nullptr;

    std::shared_ptr<DovraAccount> account() const { return model->session()->account().value(); }

    QWidget* make(const std::string& id);
    QWidget* makeSignIn();
    QWidget* makeMain();
    QWidget* makeHistory();
    QWidget* makeSettings();
    QWidget* makeHowTo();
    QWidget* makeSettingsSection(QWidget* parent);
    void refresh();
    void restartMaintenance();
};

ShellWindows::ShellWindows(std::shared_ptr<MacAppModel> model, std::shared_ptr<ThreadPool> pool,
                           SignInFormMaker makeSignInForm)
    : impl_(std::make_unique<Impl>()) {
    impl_->model = std::move(model);
    impl_->pool = std::move(pool);
    impl_->makeSignInForm = std::move(makeSignInForm);
    Impl* impl = impl_.get();
    impl_->changes = impl_->model->observeChanges([impl] { impl->refresh(); });
}

ShellWindows::~ShellWindows() {
    impl_->maintenance.cancel();
    impl_->changes.reset();
    for (auto& [id, window] : impl_->windows) delete window;
}

void ShellWindows::open(const std::string& id) {
    QWidget* window = impl_->make(id);
    if (!window) return;
    impl_->refresh();
    window->show();
    window->raise();
    window->activateWindow();
}

QWidget* ShellWindows::window(const std::string& id) const {
    auto it = impl_->windows.find(id);
    return it == impl_->windows.end() ? nullptr : it->second;
}

void ShellWindows::useMainWindowAsHome(QMenu* menu, std::function<void()> onClose) {
    auto* window = static_cast<QMainWindow*>(impl_->make("main"));
    window->menuBar()->addMenu(menu);
    // The menu's title in the bar: the program's name.
    menu->setTitle(veltanText("window.main"));
    for (WindowWatch* watch : impl_->watches) {
        if (watch->parent() == window) {
            watch->onClose = [onClose] {
                onClose();
                return true;
            };
        }
    }
    open("main");
}

QWidget* ShellWindows::Impl::make(const std::string& id) {
    if (auto it = windows.find(id); it != windows.end()) return it->second;
    QWidget* window = nullptr;
    if (id == "signin") window = makeSignIn();
    if (id == "main") window = makeMain();
    if (id == "history") window = makeHistory();
    if (id == "settings") window = makeSettings();
    if (id == "howto") window = makeHowTo();
    if (window) {
        window->setObjectName(QString::fromStdString(id));
        windows[id] = window;
    }
    return window;
}

QWidget* ShellWindows::Impl::makeSignIn() {
    auto* window = new QWidget;
    window->setWindowTitle(defaultText("window.signin"));
    auto* layout = new QVBoxLayout(window);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QWidget* form = makeSignInForm(window, [window] { window->close(); });
    form->setFixedWidth(380);
    layout->addWidget(form);
    return window;
}

QWidget* ShellWindows::Impl::makeMain() {
    auto* window = new QMainWindow;
    window->setWindowTitle(veltanText("window.main"));
    window->setMinimumSize(760, 520);
    mainContent = new QStackedWidget(window);

    // Signed out: the sign-in form, centred; the window switches by itself on sign-in.
    auto* signInPage = new QWidget(mainContent);
    auto* signInLayout = new QHBoxLayout(signInPage);
    signInLayout->setContentsMargins(24, 24, 24, 24);
    QWidget* form = makeSignInForm(signInPage, [] {});
    form->setMaximumWidth(420);
    signInLayout->addStretch();
    signInLayout->addWidget(form);
    signInLayout->addStretch();
    mainContent->addWidget(signInPage);

    // Signed in: the sections and the selected one's screen.
    auto* split = new QWidget(mainContent);
    auto* splitLayout = new QHBoxLayout(split);
    auto* column = new QWidget(split);
    column->setMinimumWidth(170);
    column->setMaximumWidth(240);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    sidebar = new QListWidget(column);
    sidebar->setAccessibleName(QStringLiteral("main.sections"));
    detail = new QStackedWidget(split);
    for (MacSection section : kAllMacSections) {
        auto* row = new QListWidgetItem(QString::fromStdString(title(section)), sidebar);
        row->setData(Qt::UserRole, QString::fromStdString(std::string(rawValue(section))));
        // Each section's screen comes with its own work; until then its title stands there.
        QWidget* page = nullptr;
        if (section == MacSection::settings) {
            page = makeSettingsSection(detail);
        } else {
            auto* label = new QLabel(QString::fromStdString(title(section)), detail);
            label->setAlignment(Qt::AlignCenter);
            page = label;
        }
        page->setObjectName(QString::fromStdString("section." + std::string(rawValue(section))));
        detail->addWidget(page);
    }
    sidebar->setCurrentRow(0);
    QObject::connect(sidebar, &QListWidget::currentRowChanged, detail,
                     [this](int row) { detail->setCurrentIndex(row < 0 ? 0 : row); });
    columnLayout->addWidget(sidebar);
    // The update footer: the version, a found update or the last check's outcome, the check.
    auto* footer = new QWidget(column);
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(16, 16, 16, 16);
    footerLayout->setSpacing(6);
    auto* version =
        new QLabel(QStringLiteral("v") + QString::fromStdString(DovraConfig::appVersion()), footer);
    version->setForegroundRole(QPalette::PlaceholderText);
    footerLayout->addWidget(version);
    updateAvailable = new QPushButton(veltanText("mac.update.available"), footer);
    updateAvailable->setFlat(true);
    updateAvailable->setObjectName(QStringLiteral("main.update.available"));
    QObject::connect(updateAvailable, &QPushButton::clicked, footer,
                     [this] { model->openUpdate(); });
    footerLayout->addWidget(updateAvailable, 0, Qt::AlignLeft);
    updateStatus = new QLabel(footer);
    updateStatus->setWordWrap(true);
    updateStatus->setForegroundRole(QPalette::PlaceholderText);
    footerLayout->addWidget(updateStatus);
    updateCheck = new QPushButton(veltanText("mac.update.check"), footer);
    updateCheck->setFlat(true);
    updateCheck->setObjectName(QStringLiteral("main.update.check"));
    QObject::connect(updateCheck, &QPushButton::clicked, footer,
                     [this] { model->requestUpdateCheck(); });
    footerLayout->addWidget(updateCheck, 0, Qt::AlignLeft);
    columnLayout->addWidget(footer);
    splitLayout->addWidget(column);
    splitLayout->addWidget(detail, 1);
    mainContent->addWidget(split);
    window->setCentralWidget(mainContent);

    auto* watch = new WindowWatch;
    watch->setParent(window);
    watch->onActivity = [this](bool active) {
        mainActive = active;
        restartMaintenance();
    };
    window->installEventFilter(watch);
    watches.push_back(watch);
    return window;
}

// The settings section: the keyboard and start-up settings at the top.
QWidget* ShellWindows::Impl::makeSettingsSection(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MacInputSettings(model, content));
    layout->addStretch();
    scroll->setWidget(content);
    return scroll;
}

QWidget* ShellWindows::Impl::makeHistory() {
    auto* window = new QWidget;
    window->setWindowTitle(defaultText("window.history"));
    window->setMinimumSize(420, 360);
    auto* layout = new QVBoxLayout(window);
    // The list itself comes with the history screen's work; the window says whose it is.
    historyState = secondaryText({}, window);
    layout->addWidget(historyState);
    return window;
}

QWidget* ShellWindows::Impl::makeSettings() {
    auto* window = new QWidget;
    window->setWindowTitle(defaultText("window.settings"));
    window->setMinimumSize(460, 480);
    auto* layout = new QVBoxLayout(window);
    auto* banner = new QWidget(window);
    auto* bannerLayout = new QHBoxLayout(banner);
    settingsBanner = new QLabel(defaultText("settings.accessibility.explain"), banner);
    settingsBanner->setWordWrap(true);
    settingsAllow = new QPushButton(defaultText("menu.allow_accessibility"), banner);
    settingsAllow->setAccessibleName(QStringLiteral("menu.allow_accessibility"));
    QObject::connect(settingsAllow, &QPushButton::clicked, settingsAllow,
                     [this] { model->requestAccessibility(); });
    bannerLayout->addWidget(settingsBanner, 1);
    bannerLayout->addWidget(settingsAllow);
    layout->addWidget(banner);
    layout->addStretch();
    settingsEmail = new QLabel(window);
    settingsEmail->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(settingsEmail);
    return window;
}

QWidget* ShellWindows::Impl::makeHowTo() {
    auto* window = new QWidget;
    window->setWindowTitle(defaultText("help.howto"));
    window->setMinimumSize(420, 480);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new HowToView(nullptr, window));
    return window;
}

void ShellWindows::Impl::refresh() {
    const std::shared_ptr<DovraAccount> open = account();
    if (mainContent) {
        mainContent->setCurrentIndex(open ? 1 : 0);
        restartMaintenance();
    }
    if (updateCheck) {
        const bool found = model->update().value().has_value();
        const std::optional<std::string>& status = model->updateStatus().value();
        updateAvailable->setVisible(found);
        updateStatus->setVisible(!found && status.has_value());
        updateStatus->setText(QString::fromStdString(status.value_or("")));
        updateCheck->setEnabled(!model->checkingUpdate().value());
    }
    if (historyState) {
        historyState->setText(open ? QString::fromStdString(open->user().email)
                                   : defaultText("history.signed_out"));
    }
    if (settingsBanner) {
        const bool trusted = model->accessibilityTrusted().value();
        settingsBanner->parentWidget()->setVisible(open && !trusted);
        settingsEmail->setText(open ? QString::fromStdString(open->user().email)
                                    : defaultText("history.signed_out"));
    }
}

void ShellWindows::Impl::restartMaintenance() {
    const std::shared_ptr<DovraAccount> open = account();
    const std::string key =
        (open ? open->user().uid : std::string()) + "-" + (mainActive ? "active" : "inactive");
    if (key == maintenanceKey) return;
    maintenanceKey = key;
    maintenance.cancel();
    maintenance = {};
    if (!open || !mainActive) return;
    std::weak_ptr<DovraAccount> weak = open;
    maintenance = pool->spawn([weak](std::stop_token stop) {
        auto account = weak.lock();
        if (!account) return;
        account->performMaintenance(90.0, stop);
    });
}

}  // namespace dovra
