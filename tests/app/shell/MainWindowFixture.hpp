#pragma once

// The main window on a private desktop over the real app model (stand-in child, the account's
// engine, the recording desktop): the shell's windows made as the program makes them, with the
// feature rooms' makers, a plain sign-in form, and test screens for the recordings and the
// history, which note every jump they are handed. Screenshots go to "main-window-shots" in the
// test's working folder, to look at, never compared.

#include "tests/app/model/AppModelFixture.hpp"
#include "tests/support/desktop/DesktopLoop.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "dictionary/DictionarySettingsView.hpp"
#include "help/HowToContent.hpp"
#include "home/HomeView.hpp"
#include "settings/SettingsSection.hpp"
#include "settings/VoiceSettingsView.hpp"
#include "shell/ShellWindows.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PointerUser.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"
#include "ui/HistoryJumpTarget.hpp"
#include "ui/NavigationStack.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QScreen>
#include <QStyleHints>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovra::test {

// A section's screen that notes the jumps it is handed.
class JumpScreen final : public QLabel, public HistoryJumpTarget {
public:
    struct Handed {
        std::optional<HistoryJump> jump;
        std::function<void()> jumped;
    };
    using Log = std::vector<Handed>;

    JumpScreen(const QString& title, std::shared_ptr<Log> log, QWidget* parent)
        : QLabel(title, parent), log_(std::move(log)) {
        setWindowTitle(title);
        setAlignment(Qt::AlignCenter);
    }
    void setJump(std::optional<HistoryJump> jump, std::function<void()> jumped) override {
        log_->push_back({std::move(jump), std::move(jumped)});
    }

private:
    std::shared_ptr<Log> log_;
};

class MainWindowFixture : public AppModelFixture, public DesktopLoop {
protected:
    void runModelQueue() override { queue->runUntilIdle(); }
    static constexpr const char* kManifestPath = "/desktop/mac/latest.json";

    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        static int argc = 1;
        static char name[] = "test_app_main";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // The test's clicks come faster than a person's: two on one row are two clicks.
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);
        pointer_ = std::make_unique<PointerUser>(desktop_.displayName());
        webBase = baseUrl();
        model = nullptr;
        makeModel();
        standin().setStateDocument("updateManifest",
                                   {{"version", "0.0.1"}, {"download", "https://127.0.0.1/get"}});
        startSignedIn();
        ASSERT_TRUE(drive([&] { return standin().requests(kManifestPath).size() == 1; }));

        windows_ = std::make_unique<ShellWindows>(model, screenContext(), sectionScreens());
        windows_->open("main");
        main()->resize(900, 620);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main()));
        settle();
    }

    // What the windows hand every screen.
    virtual ScreenContext screenContext() {
        ScreenContext context{queue, clock, pool, {}};
        context.defaults = defaults;
        return context;
    }

    // The sections' screens: stand-ins that note their jumps.
    virtual SectionScreens sectionScreens() {
        SectionScreens screens;
        screens.signInForm = [](QWidget* parent, const std::shared_ptr<DovraSession>&,
                                const ScreenContext&, std::function<void()>) -> QWidget* {
            auto* form = new QLabel(QStringLiteral("sign-in form"), parent);
            form->setObjectName(QStringLiteral("test.signin"));
            return form;
        };
        screens.home = HomeView::maker();
        screens.dictionary = DictionarySettingsView::maker();
        screens.settings = settingsSectionScreen();
        screens.voiceSettings = VoiceSettingsView::maker();
        screens.accountDeletion = accountDeletionScreen();
        screens.howTo = howToScreen();
        screens.recordings = [this](QWidget* parent, const std::shared_ptr<DovraAccount>&,
                                    const ScreenContext&) -> QWidget* {
            ++recordingsMade;
            return new JumpScreen("Recordings screen", recordingsJumps, parent);
        };
        screens.history.make = [this](QWidget* parent, const SectionScreens::HistoryInputs& in,
                                      const ScreenContext&) -> QWidget* {
            ++historiesMade;
            lastHistoryInputs = in;
            return new JumpScreen("History screen", historyJumps, parent);
        };
        screens.history.update = [this](QWidget*, const SectionScreens::HistoryInputs& in) {
            lastHistoryInputs = in;
        };
        return screens;
    }

    void TearDown() override {
        windows_.reset();
        AppModelFixture::TearDown();
        pointer_.reset();
        app_.reset();
    }

    QWidget* main() const { return windows_->window("main"); }
    NavigationStack* detail() const { return windows_->mainStack(); }
    QListWidget* sidebar() const { return main()->findChild<QListWidget*>("main.sections"); }
    template <typename T = QWidget>
    T* control(const char* name, QWidget* in = nullptr) const {
        return (in ? in : main())->findChild<T*>(QString::fromLatin1(name));
    }
    // The raw values of the selected rows.
    std::vector<std::string> selectedRows() const {
        std::vector<std::string> raws;
        for (QListWidgetItem* row : sidebar()->selectedItems()) {
            raws.push_back(row->data(Qt::UserRole).toString().toStdString());
        }
        return raws;
    }
    QListWidgetItem* row(MainSection section) const {
        for (int i = 0; i < sidebar()->count(); ++i) {
            QListWidgetItem* item = sidebar()->item(i);
            if (item->data(Qt::UserRole).toString().toStdString() == rawValue(section)) return item;
        }
        return nullptr;
    }

    // The user clicks a sidebar row, through the X server.
    void clickRow(MainSection section) {
        QListWidget* list = sidebar();
        const QRect area = list->visualItemRect(row(section));
        pointer_->click(list->viewport()->mapToGlobal(area.center()));
        ASSERT_TRUE(settleUntil([&] { return windows_->section() == section; }))
            << rawValue(section);
    }
    // The user clicks a shown button, through the X server; `done` says when it has acted.
    void clickButton(QWidget* button, const std::function<bool()>& done) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        const QRect at(button->mapToGlobal(QPoint(0, 0)), button->size());
        pointer_->click(button);
        if (settleUntil(done)) return;
        // What the screen showed when the click did not act, to see where it went.
        shot("click-missed");
        const QRect now(button->mapToGlobal(QPoint(0, 0)), button->size());
        FAIL() << button->objectName().toStdString() << " clicked at (" << at.x() << ", " << at.y()
               << ") " << at.width() << "x" << at.height() << ", now at (" << now.x() << ", "
               << now.y() << "), " << (button->isEnabled() ? "enabled" : "disabled");
    }

    // Uses of this account the stand-in reports: one a minute ago, one a week ago.
    void recordUses() {
        const std::string owner = "uid:" + account->user().uid;
        const auto at = [&](double secondsAgo) {
            return static_cast<std::int64_t>(
                Date{clock->date().secondsSince2001 - secondsAgo}.millisecondsSince1970());
        };
        standin().setStateDocument("usageEvents", Json::array({Json{{"account", owner},
                                                                    {"timeMs", at(60)},
                                                                    {"feature", "dictation"},
                                                                    {"platform", "mac"},
                                                                    {"chars", 420}},
                                                               Json{{"account", owner},
                                                                    {"timeMs", at(7 * 86'400.0)},
                                                                    {"feature", "polish"},
                                                                    {"platform", "mac"},
                                                                    {"chars", 80}}}));
    }

    // Keeps what the screen shows now as "<test>-<name>.png".
    void shot(const std::string& name) {
        settle();
        keepTestScreenshot("main-window-shots", name);
    }

    PrivateDesktop desktop_{{.screen = "1024x768x24", .session = true}};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    // GLib's shared bus connection, which dconf's settings would open, ends the process with
    // SIGTERM when the private session's bus goes at the end of the test.
    ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<PointerUser> pointer_;
    std::unique_ptr<ShellWindows> windows_;
    std::shared_ptr<JumpScreen::Log> recordingsJumps = std::make_shared<JumpScreen::Log>();
    std::shared_ptr<JumpScreen::Log> historyJumps = std::make_shared<JumpScreen::Log>();
    int recordingsMade = 0;
    int historiesMade = 0;
    std::optional<SectionScreens::HistoryInputs> lastHistoryInputs;
};

}  // namespace dovra::test
