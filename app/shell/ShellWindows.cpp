#include "shell/ShellWindows.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/ThreadPool.hpp"
#include "model/AppModel.hpp"
#include "model/MainSection.hpp"
#include "service/DovraConfig.hpp"
#include "ui/GroupGapDelegate.hpp"
#include "ui/HistoryJumpTarget.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/NavigationStack.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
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

// A screen that has no maker here, or whose maker made nothing: its title, as the screen's
// place, named "<name>".
QWidget* placeholder(const QString& text, const std::string& name, QWidget* parent) {
    QLabel* label = ScreenSymbol::plainText(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setObjectName(QString::fromStdString(name));
    label->setWindowTitle(text);
    return label;
}

QWidget* placeholder(MainSection section, QWidget* parent) {
    return placeholder(QString::fromStdString(title(section)),
                       "section." + std::string(rawValue(section)), parent);
}

QWidget* orPlaceholder(QWidget* made, MainSection section, QWidget* parent) {
    return made ? made : placeholder(section, parent);
}

}  // namespace

struct ShellWindows::Impl {
    std::shared_ptr<AppModel> model;
    ScreenContext context;
    SectionScreens screens;
    std::map<std::string, QWidget*> windows;  // top-level, deleted with this object
    std::vector<WindowWatch*> watches;
    Subscription changes;
    // Lets callbacks handed to screens tell whether this object still exists.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);

    // The main window's parts and view state.
    QStackedWidget* mainContent = nullptr;
    QWidget* mainSignIn = nullptr;  // the signed-out page; its form is made when first shown
    bool mainSignInMade = false;
    QListWidget* sidebar = nullptr;
    NavigationStack* detail = nullptr;
    QPushButton* updateAvailable = nullptr;
    QLabel* updateStatus = nullptr;
    QPushButton* updateCheck = nullptr;
    std::optional<MainSection> section = MainSection::home;
    std::optional<HistoryJump> historyJump;
    QPointer<QWidget> mainHistory;  // the history section's list while it is the root
    bool mainActive = false;
    TaskHandle maintenance;
    std::string maintenanceKey;

    // The history and settings windows' parts.
    NavigationStack* historyStack = nullptr;
    QPointer<QWidget> windowHistory;
    QLabel* settingsBanner = nullptr;
    QPushButton* settingsAllow = nullptr;
    QLabel* settingsEmail = nullptr;
    NavigationStack* settingsStack = nullptr;
    QWidget* settingsDeletion = nullptr;

    std::shared_ptr<DovraAccount> account() const { return model->session()->account().value(); }
    SectionScreens::HistoryInputs historyInputs(std::shared_ptr<DovraAccount> open) const {
        return {std::move(open), model->engine().value(), model->historyRevision().value()};
    }

    QWidget* make(const std::string& id);
    QWidget* makeSignIn();
    QWidget* makeMain();
    QWidget* makeHistory();
    QWidget* makeSettings();
    QWidget* makeHowTo();
    QWidget* makeSignInForm(QWidget* parent, std::function<void()> onSignedIn);
    void showMainSignIn();
    QWidget* makeSectionRoot(QWidget* parent, const std::shared_ptr<DovraAccount>& open);
    QWidget* makeSettingsRoot(QWidget* parent, const std::shared_ptr<DovraAccount>& open);
    QWidget* makeHistoryList(QWidget* parent, const std::shared_ptr<DovraAccount>& open);
    void refresh();
    // Shows the selected section's screen; hands the pending jump when the root was built
    // anew or when `handJump` asks for it.
    void showSection(bool handJump);
    void handJump();
    void selectRow(std::optional<MainSection> wanted);
    void sectionPicked();
    void openHistory(const HistoryJump& jump);
    void restartMaintenance();
};

ShellWindows::ShellWindows(std::shared_ptr<AppModel> model, ScreenContext context,
                           SectionScreens screens)
    : impl_(std::make_unique<Impl>()) {
    impl_->model = std::move(model);
    impl_->context = std::move(context);
    impl_->screens = std::move(screens);
    Impl* impl = impl_.get();
    impl_->changes = impl_->model->observeChanges([impl] { impl->refresh(); });
}

ShellWindows::~ShellWindows() {
    impl_->maintenance.cancel();
    impl_->changes.reset();
    impl_->lifetime.reset();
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

std::optional<MainSection> ShellWindows::section() const { return impl_->section; }

void ShellWindows::select(std::optional<MainSection> section) { impl_->selectRow(section); }

const std::optional<HistoryJump>& ShellWindows::historyJump() const { return impl_->historyJump; }

void ShellWindows::openHistory(const HistoryJump& jump) { impl_->openHistory(jump); }

NavigationStack* ShellWindows::mainStack() const { return impl_->detail; }

NavigationStack* ShellWindows::historyStack() const { return impl_->historyStack; }

NavigationStack* ShellWindows::settingsStack() const { return impl_->settingsStack; }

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

QWidget* ShellWindows::Impl::makeSignInForm(QWidget* parent, std::function<void()> onSignedIn) {
    QWidget* form = screens.signInForm ? screens.signInForm(parent, model->session(), context,
                                                            std::move(onSignedIn))
                                       : nullptr;
    return form ? form : placeholder(defaultText("window.signin"), "signin.form", parent);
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

void ShellWindows::Impl::showMainSignIn() {
    if (!mainSignInMade) {
        mainSignInMade = true;
        QWidget* form = makeSignInForm(mainSignIn, [] {});
        form->setMaximumWidth(420);
        auto* layout = static_cast<QHBoxLayout*>(mainSignIn->layout());
        layout->addStretch();
        layout->addWidget(form);
        layout->addStretch();
    }
    mainContent->setCurrentWidget(mainSignIn);
}

QWidget* ShellWindows::Impl::makeMain() {
    auto* window = new QMainWindow;
    window->setWindowTitle(veltanText("window.main"));
    window->setMinimumSize(760, 520);
    mainContent = new QStackedWidget(window);

    // Signed out: the sign-in form, centred, made the first time it shows; the window switches
    // by itself on sign-in.
    mainSignIn = new QWidget(mainContent);
    auto* signInLayout = new QHBoxLayout(mainSignIn);
    signInLayout->setContentsMargins(24, 24, 24, 24);
    mainContent->addWidget(mainSignIn);

    // Signed in: the sections and the selected one's screen.
    auto* split = new QSplitter(mainContent);
    split->setObjectName(QStringLiteral("main.split"));
    split->setChildrenCollapsible(false);
    auto* column = new QWidget(split);
    column->setMinimumWidth(170);
    column->setMaximumWidth(240);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    sidebar = new QListWidget(column);
    sidebar->setObjectName(QStringLiteral("main.sections"));
    sidebar->setAccessibleName(defaultText("main.sections"));
    sidebar->setFrameShape(QFrame::NoFrame);
    sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar->setIconSize(QSize(18, 18));
    sidebar->setItemDelegate(new GroupGapDelegate(sidebar));
    for (MainSection each : kAllMainSections) {
        const QString text = QString::fromStdString(title(each));
        auto* row = new QListWidgetItem(text, sidebar);
        ScreenSymbol::setRowSymbol(row, symbol(each));
        row->setData(Qt::UserRole, QString::fromStdString(std::string(rawValue(each))));
        row->setData(Qt::AccessibleTextRole, text);
        // Settings stand apart from the sections, with a gap that is no row of its own; the
        // delegate adds the gap to the row's height.
        row->setData(GroupGapDelegate::kGapAboveRole, each == MainSection::settings ? 14 : 0);
        row->setSizeHint(QSize(0, 30));
    }
    QObject::connect(sidebar, &QListWidget::itemSelectionChanged, sidebar,
                     [this] { sectionPicked(); });
    columnLayout->addWidget(sidebar, 1);
    // The update footer: the version, a found update or the last check's outcome, the check.
    auto* footer = new QWidget(column);
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(16, 16, 16, 16);
    footerLayout->setSpacing(6);
    QLabel* version = ScreenSymbol::plainText(
        QStringLiteral("v") + QString::fromStdString(DovraConfig::appVersion()), footer);
    version->setObjectName(QStringLiteral("main.version"));
    version->setForegroundRole(QPalette::PlaceholderText);
    footerLayout->addWidget(version);
    updateAvailable = new QPushButton(veltanText("mac.update.available"), footer);
    updateAvailable->setFlat(true);
    updateAvailable->setObjectName(QStringLiteral("main.update.available"));
    QObject::connect(updateAvailable, &QPushButton::clicked, footer,
                     [this] { model->openUpdate(); });
    footerLayout->addWidget(updateAvailable, 0, Qt::AlignLeft);
    updateStatus = ScreenSymbol::plainText({}, footer);
    updateStatus->setObjectName(QStringLiteral("main.update.status"));
    updateStatus->setWordWrap(true);
    updateStatus->setForegroundRole(QPalette::PlaceholderText);
    footerLayout->addWidget(updateStatus);
    updateCheck = new QPushButton(veltanText("mac.update.check"), footer);
    updateCheck->setFlat(true);
    updateCheck->setObjectName(QStringLiteral("main.update.check"));
    QObject::connect(updateCheck, &QPushButton::clicked, footer,
                     [this] { model->requestUpdateCheck(); });
    footerLayout->addWidget(updateCheck, 0, Qt::AlignLeft);
    for (QWidget* each : footer->findChildren<QWidget*>()) {
        textstyle::style(each, textstyle::kCaptionScale, false);
    }
    columnLayout->addWidget(footer);

    detail = new NavigationStack(split);
    detail->setObjectName(QStringLiteral("main.detail"));
    detail->setOpenHistory([this](const HistoryJump& jump) { openHistory(jump); });
    split->addWidget(column);
    split->addWidget(detail);
    split->setStretchFactor(1, 1);
    split->setSizes({190, 570});
    mainContent->addWidget(split);
    window->setCentralWidget(mainContent);
    selectRow(section);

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

void ShellWindows::Impl::selectRow(std::optional<MainSection> wanted) {
    if (!sidebar) {
        section = wanted;
        return;
    }
    const QSignalBlocker quiet(sidebar);
    sidebar->clearSelection();
    if (wanted) {
        const QString raw = QString::fromStdString(std::string(rawValue(*wanted)));
        for (int i = 0; i < sidebar->count(); ++i) {
            QListWidgetItem* row = sidebar->item(i);
            if (row->data(Qt::UserRole).toString() == raw) {
                sidebar->setCurrentItem(row);
                row->setSelected(true);
            }
        }
    }
    sectionPicked();
}

void ShellWindows::Impl::sectionPicked() {
    const QList<QListWidgetItem*> picked = sidebar->selectedItems();
    section = picked.isEmpty()
                  ? std::nullopt
                  : mainSectionFromRaw(picked.front()->data(Qt::UserRole).toString().toStdString());
    showSection(false);
}

void ShellWindows::Impl::openHistory(const HistoryJump& jump) {
    historyJump = jump;
    const MainSection wanted = jump.recordingID ? MainSection::recordings : MainSection::history;
    if (section != wanted) {
        // Its screen, made anew, gets the jump.
        selectRow(wanted);
    } else {
        // Already shown: the same screen gets the new jump.
        showSection(true);
    }
}

void ShellWindows::Impl::showSection(bool handAgain) {
    if (!detail) return;
    const std::shared_ptr<DovraAccount> open = account();
    if (!open) {
        // Nothing of the account stays on screen once it is gone.
        detail->clear();
        mainHistory = nullptr;
        return;
    }
    const std::string identity =
        open->user().uid + "-" + (section ? std::string(rawValue(*section)) : std::string());
    const bool built = detail->setRoot(
        identity, [this, open](QWidget* parent) { return makeSectionRoot(parent, open); });
    if (built || handAgain) handJump();
}

void ShellWindows::Impl::handJump() {
    auto* target = dynamic_cast<HistoryJumpTarget*>(detail->root());
    if (!target) return;
    std::optional<HistoryJump> jump;
    if (historyJump) {
        const bool forRecording = historyJump->recordingID.has_value();
        if ((section == MainSection::recordings && forRecording) ||
            (section == MainSection::history && !forRecording)) {
            jump = historyJump;
        }
    }
    std::function<void()> jumped = [] {};
    if (jump) {
        // Clears the jump it was handed with, not a newer one that came meanwhile.
        jumped = [this, alive = std::weak_ptr<int>(lifetime), handed = *jump] {
            if (alive.expired()) return;
            if (historyJump == handed) historyJump.reset();
        };
    }
    target->setJump(jump, std::move(jumped));
}

QWidget* ShellWindows::Impl::makeSectionRoot(QWidget* parent,
                                             const std::shared_ptr<DovraAccount>& open) {
    mainHistory = nullptr;
    const MainSection shown = section.value_or(MainSection::home);
    switch (shown) {
        case MainSection::home:
            return orPlaceholder(
                screens.home ? screens.home(parent, model, open, context) : nullptr, shown, parent);
        case MainSection::recordings:
            return orPlaceholder(
                screens.recordings ? screens.recordings(parent, open, context) : nullptr, shown,
                parent);
        case MainSection::history: {
            QWidget* list = makeHistoryList(parent, open);
            mainHistory = list;
            return list;
        }
        case MainSection::dictionary:
            return orPlaceholder(
                screens.dictionary ? screens.dictionary(parent, open, context) : nullptr, shown,
                parent);
        case MainSection::settings:
            return orPlaceholder(
                screens.settings ? screens.settings(parent, model, open, context) : nullptr, shown,
                parent);
    }
    return placeholder(MainSection::home, parent);
}

// The history list, titled by its host.
QWidget* ShellWindows::Impl::makeHistoryList(QWidget* parent,
                                             const std::shared_ptr<DovraAccount>& open) {
    QWidget* list = orPlaceholder(
        screens.history.make ? screens.history.make(parent, historyInputs(open), context) : nullptr,
        MainSection::history, parent);
    list->setWindowTitle(defaultText("window.history"));
    return list;
}

// The settings window's root: the voice settings, scrolling, under the window's title.
QWidget* ShellWindows::Impl::makeSettingsRoot(QWidget* parent,
                                              const std::shared_ptr<DovraAccount>& open) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("settings.root"));
    scroll->setWindowTitle(defaultText("window.settings"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    QWidget* form = screens.voiceSettings ? screens.voiceSettings(scroll, open, context) : nullptr;
    scroll->setWidget(form ? form
                           : placeholder(defaultText("window.settings"), "settings.form", scroll));
    return scroll;
}

QWidget* ShellWindows::Impl::makeHistory() {
    auto* window = new QWidget;
    window->setWindowTitle(defaultText("window.history"));
    window->setMinimumSize(420, 360);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    historyStack = new NavigationStack(window);
    historyStack->setObjectName(QStringLiteral("history.stack"));
    layout->addWidget(historyStack);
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
    settingsAllow->setObjectName(QStringLiteral("menu.allow_accessibility"));
    QObject::connect(settingsAllow, &QPushButton::clicked, settingsAllow,
                     [this] { model->requestAccessibility(); });
    bannerLayout->addWidget(settingsBanner, 1);
    bannerLayout->addWidget(settingsAllow);
    layout->addWidget(banner);
    // The voice settings of the signed-in account, their pages pushed above them.
    settingsStack = new NavigationStack(window);
    settingsStack->setObjectName(QStringLiteral("settings.stack"));
    layout->addWidget(settingsStack, 1);
    // The footer: the e-mail address, and right of it the account's deletion, which stops any
    // dictation before the account goes.
    auto* footerRow = new QWidget(window);
    auto* footer = new QHBoxLayout(footerRow);
    footer->setContentsMargins(12, 0, 12, 8);
    settingsEmail = ScreenSymbol::plainText({}, footerRow);
    settingsEmail->setObjectName(QStringLiteral("settings.email"));
    settingsEmail->setForegroundRole(QPalette::PlaceholderText);
    textstyle::style(settingsEmail, textstyle::kCaptionScale, false);
    footer->addWidget(settingsEmail, 1, Qt::AlignTop);
    if (screens.accountDeletion) {
        settingsDeletion = screens.accountDeletion(footerRow, model, context);
    }
    if (settingsDeletion) {
        footer->addWidget(settingsDeletion, 0, Qt::AlignRight | Qt::AlignTop);
        // Level with the button's text, also while a caption hangs below the button.
        settingsEmail->setMinimumHeight(settingsDeletion->sizeHint().height());
    }
    layout->addWidget(footerRow);
    return window;
}

QWidget* ShellWindows::Impl::makeHowTo() {
    auto* window = new QWidget;
    window->setWindowTitle(defaultText("help.howto"));
    window->setMinimumSize(420, 480);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The guide's one maker, shared with the home screen's link.
    QWidget* guide = screens.howTo ? screens.howTo(window, context) : nullptr;
    layout->addWidget(guide ? guide
                            : placeholder(defaultText("help.howto"), "howto.guide", window));
    return window;
}

void ShellWindows::Impl::refresh() {
    const std::shared_ptr<DovraAccount> open = account();
    if (mainContent) {
        if (open) {
            mainContent->setCurrentIndex(1);
        } else {
            showMainSignIn();
        }
        showSection(false);
        if (mainHistory && screens.history.update) {
            screens.history.update(mainHistory, historyInputs(open));
        }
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
    if (historyStack) {
        // The account's list, made anew for another account; no jump in this window.
        const bool built = historyStack->setRoot(
            open ? open->user().uid : std::string(), [this, open](QWidget* parent) -> QWidget* {
                windowHistory = nullptr;
                if (!open) {
                    QLabel* label = secondaryText(defaultText("history.signed_out"), parent);
                    label->setObjectName(QStringLiteral("history.signed_out"));
                    return label;
                }
                QWidget* list = makeHistoryList(parent, open);
                windowHistory = list;
                return list;
            });
        if (built) {
            if (auto* target = dynamic_cast<HistoryJumpTarget*>(historyStack->root())) {
                target->setJump(std::nullopt, [] {});
            }
        } else if (windowHistory && screens.history.update) {
            screens.history.update(windowHistory, historyInputs(open));
        }
    }
    if (settingsBanner) {
        const bool trusted = model->accessibilityTrusted().value();
        settingsBanner->parentWidget()->setVisible(open && !trusted);
        settingsEmail->setText(open ? QString::fromStdString(open->user().email) : QString());
        settingsEmail->parentWidget()->setVisible(open != nullptr);
        // Another account gets a fresh form.
        settingsStack->setRoot(
            open ? open->user().uid : std::string(), [this, open](QWidget* parent) -> QWidget* {
                if (!open) {
                    QLabel* label = secondaryText(defaultText("history.signed_out"), parent);
                    label->setObjectName(QStringLiteral("settings.signed_out"));
                    label->setMargin(16);
                    return label;
                }
                return makeSettingsRoot(parent, open);
            });
        if (settingsDeletion) settingsDeletion->setVisible(open != nullptr);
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
    maintenance = context.pool->spawn([weak](std::stop_token stop) {
        auto account = weak.lock();
        if (!account) return;
        account->performMaintenance(90.0, stop);
    });
}

}  // namespace dovra
