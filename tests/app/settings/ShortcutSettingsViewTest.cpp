// The keyboard and start-up settings on a real X server over the real app model (stand-in
// child, the account's engine, the recording desktop): the pickers locked while a dictation
// runs, what a pick stores and applies, the fn note, a refused shortcut with its retry, the
// accessibility prompt, start at login read at every showing, the update check and the help
// sheet.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"
#include "help/HowToContent.hpp"
#include "settings/SettingsSection.hpp"
#include "settings/ShortcutSettingsView.hpp"
#include "shell/ShellWindows.hpp"
#include "shortcuts/ShortcutDefaults.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <string>

namespace dovra::test {
namespace {

constexpr const char* kManifestPath = "/desktop/mac/latest.json";

// The localised text the view should show for a key, taken from the app's table so that the tests
// hold in whatever language they run.
std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }

class ShortcutSettingsViewTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be asked for
        // here before anything is built on top.
        if (IsSkipped()) return;
        // QApplication keeps referring to argc and argv for its whole life, so they are static and
        // not locals of SetUp.
        static int argc = 1;
        static char name[] = "test_app_help";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // Update checks against the stand-in's manifest; the one at start finds nothing newer.
        webBase = baseUrl();
        // The web base is only now known, so any model made before is dropped and a new one built
        // with it.
        model = nullptr;
        makeModel();
        standin().setStateDocument("updateManifest",
                                   {{"version", "0.0.1"}, {"download", "https://127.0.0.1/get"}});
        startSignedIn();
        // Waits out the check made at start. Without this it could still arrive in the middle of a
        // test that counts manifest requests.
        ASSERT_TRUE(drive([&] { return standin().requests(kManifestPath).size() == 1; }));
        settings_ = std::make_unique<ShortcutSettingsView>(model);
        settings_->resize(480, 560);
        settings_->show();
        // Visibility checks and mouse clicks need a window that is really on the screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(settings_.get()));
        settle();
    }

    void TearDown() override {
        // The view goes before the model it watches, and QApplication last, since no widget may
        // outlive it.
        settings_.reset();
        AppModelFixture::TearDown();
        app_.reset();
    }

    // The model's notices reach the view, and the view's events run.
    void settle() {
        // The queue first brings the model's changes to the view, then Qt's events run, and the
        // queue runs again for work those events posted.
        queue->runUntilIdle();
        QCoreApplication::processEvents();
        queue->runUntilIdle();
    }

    template <typename T>
    T* control(const char* name) const {
        // Found by object name and type together, so a control of another type counts as missing.
        // ADD_FAILURE is used because the ASSERT macros cannot stand in a function that returns a
        // value.
        T* found = settings_->findChild<T*>(QString::fromLatin1(name));
        if (!found) ADD_FAILURE() << "no control " << name;
        return found;
    }
    QComboBox* picker(const char* name) const { return control<QComboBox>(name); }
    // isVisible is also false while a parent is hidden, so the answer means something only while
    // the settings are shown.
    bool visible(const char* name) const { return control<QWidget>(name)->isVisible(); }

    // The user picks the entry at `index` from the picker's list.
    void choose(const char* name, int index) {
        QComboBox* box = picker(name);
        // Setting the index sends no activated signal, so it is emitted by hand. This also gets
        // past a disabled picker, which the test of the locked pickers relies on.
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
        settle();
    }
    void click(const char* name) {
        // A real click at the button's centre; unlike choose(), it does nothing on a disabled
        // button.
        QTest::mouseClick(control<QAbstractButton>(name), Qt::LeftButton);
        settle();
    }

    // These three are members so that the X server runs and both variables are set before SetUp
    // makes the QApplication. Destruction runs backwards: the variables are put back before the
    // server ends.
    PrivateDesktop screen_{{.screen = "800x600x24"}};
    ScopedEnv display_{"DISPLAY", screen_.displayName().c_str()};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<ShortcutSettingsView> settings_;
};

TEST_F(ShortcutSettingsViewTest, APickStoresItsChoiceAndAppliesIt) {
    EXPECT_EQ(picker("mac.shortcuts.hold")->currentText().toStdString(),
              label(HoldKeyChoice::rightCommand));
    EXPECT_EQ(picker("mac.shortcuts.toggle")->currentText(), QStringLiteral("Ctrl+Shift+Space"));
    EXPECT_EQ(picker("mac.shortcuts.last")->currentText(),
              QString::fromUtf8("Ctrl+Super+V · Ctrl+Super+C"));

    choose("mac.shortcuts.hold", 0);  // right Option
    EXPECT_EQ(model->holdChoice().value(), HoldKeyChoice::rightOption);
    EXPECT_EQ(defaults->stringValue(ShortcutDefaults::kHoldChoiceKey), "rightOption");
    EXPECT_EQ(desktop->holdKey, std::optional<std::uint16_t>(61));
    EXPECT_TRUE(desktop->holdRunning);

    choose("mac.shortcuts.toggle", 1);  // Command-Shift-Space
    EXPECT_EQ(model->toggleChoice().value(), ToggleShortcutChoice::commandShift);
    EXPECT_EQ(defaults->stringValue(ShortcutDefaults::kToggleChoiceKey), "commandShift");
    // Both halves count: the new shortcut is taken and the former one given back, otherwise two
    // shortcuts would start a dictation.
    EXPECT_TRUE(desktop->isRegistered(kToggleKeyCode, 768));
    EXPECT_FALSE(desktop->isRegistered(kToggleKeyCode, 4608));

    choose("mac.shortcuts.last", 2);  // off
    EXPECT_EQ(defaults->stringValue(ShortcutDefaults::kLastResultChoiceKey), "off");
    // A single picker governs the paste and the copy shortcut, so off has to release both.
    EXPECT_FALSE(desktop->isRegistered(kPasteLastKeyCode, 4352));
    EXPECT_FALSE(desktop->isRegistered(kCopyLastKeyCode, 4352));
    EXPECT_FALSE(model->shortcutError().value());
    EXPECT_FALSE(visible("mac.shortcuts.error"));
}

TEST_F(ShortcutSettingsViewTest, WhileADictationRunsThePickersAreLockedAndAPickChangesNothing) {
    // The retry button shows only after a refusal. One is forced on a shortcut that none of the
    // three pickers governs, so that the button's lock can be checked as well.
    desktop->refused.insert({AppModel::kPolishKeyCode, AppModel::kPolishModifiers});
    model->registerHotKeys();
    settle();
    ASSERT_TRUE(visible("mac.shortcuts.retry"));
    beginRecording();
    settle();
    for (const char* name : {"mac.shortcuts.hold", "mac.shortcuts.toggle", "mac.shortcuts.last"}) {
        EXPECT_FALSE(picker(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(control<QPushButton>("mac.shortcuts.retry")->isEnabled());

    // Picks that reach the pickers anyway.
    choose("mac.shortcuts.hold", 3);
    choose("mac.shortcuts.toggle", 0);
    choose("mac.shortcuts.last", 2);
    // Goes around the picker altogether: the refusal must not rest on the controls being disabled.
    settings_->pickHold(HoldKeyChoice::fn);
    settle();
    EXPECT_EQ(model->holdChoice().value(), HoldKeyChoice::rightCommand);
    EXPECT_EQ(model->toggleChoice().value(), ToggleShortcutChoice::controlShift);
    EXPECT_EQ(model->lastResultChoice().value(), LastResultShortcutChoice::controlCommand);
    for (std::string_view key :
         {ShortcutDefaults::kHoldChoiceKey, ShortcutDefaults::kToggleChoiceKey,
          ShortcutDefaults::kLastResultChoiceKey}) {
        // No pick was made before in this test, so the keys must be missing altogether; a stored
        // default would also be a write.
        EXPECT_FALSE(defaults->value(key)) << key;
    }
    EXPECT_EQ(picker("mac.shortcuts.hold")->currentIndex(), 1) << "back to the model's choice";
    EXPECT_EQ(picker("mac.shortcuts.toggle")->currentIndex(), 2);
    EXPECT_EQ(picker("mac.shortcuts.last")->currentIndex(), 0);
    EXPECT_FALSE(visible("mac.shortcuts.hold.fnNote"));
    EXPECT_TRUE(desktop->holdRunning);

    model->cancelDictation();
    // The cancel may take a while to finish, and the controls open again only when the model is no
    // longer busy.
    ASSERT_TRUE(drive([&] { return !model->isBusy(); }));
    settle();
    EXPECT_TRUE(picker("mac.shortcuts.hold")->isEnabled());
    EXPECT_TRUE(control<QPushButton>("mac.shortcuts.retry")->isEnabled());
}

TEST_F(ShortcutSettingsViewTest, TheFnNoteShowsOnlyWhileFnIsChosen) {
    struct Case {
        int index;
        HoldKeyChoice choice;
        bool note;
    };
    // fn comes twice, so that the note has to return after it was hidden once; the last step
    // leaves fn for off.
    for (const Case& c :
         {Case{2, HoldKeyChoice::fn, true}, Case{0, HoldKeyChoice::rightOption, false},
          Case{2, HoldKeyChoice::fn, true}, Case{3, HoldKeyChoice::off, false}}) {
        choose("mac.shortcuts.hold", c.index);
        ASSERT_EQ(model->holdChoice().value(), c.choice);
        EXPECT_EQ(visible("mac.shortcuts.hold.fnNote"), c.note) << c.index;
    }
    EXPECT_EQ(control<QLabel>("mac.shortcuts.hold.fnNote")->text().toStdString(),
              veltan("mac.shortcuts.hold.fnNote"));
}

TEST_F(ShortcutSettingsViewTest, OffStopsTheHoldKeyAndTheToggleShortcutStillStarts) {
    ASSERT_TRUE(desktop->holdRunning);
    ASSERT_EQ(desktop->holdKey, std::optional<std::uint16_t>(54));
    // The monitor may have been stopped before, while the app was starting, so only the increase
    // is checked.
    const int stops = desktop->holdStops;
    choose("mac.shortcuts.hold", 3);
    EXPECT_EQ(defaults->stringValue(ShortcutDefaults::kHoldChoiceKey), "off");
    // The monitor is stopped and given no key: started again, it watches nothing.
    EXPECT_GT(desktop->holdStops, stops);
    EXPECT_FALSE(desktop->holdKey);

    ASSERT_TRUE(desktop->press(kToggleKeyCode, 4608));
    // The engine pointer may still be empty just after the press, so it is tested before its state
    // is read.
    ASSERT_TRUE(until([&] { return engine && engine->state().value().isRecording(); }));
    // Ends the dictation here, so that TearDown does not meet one that is still running.
    model->cancelDictation();
    ASSERT_TRUE(drive([&] { return !model->isBusy(); }));
}

TEST_F(ShortcutSettingsViewTest, ARefusedShortcutShowsTheErrorAndASuccessfulRetryRemovesIt) {
    EXPECT_FALSE(visible("mac.shortcuts.error"));
    EXPECT_FALSE(visible("mac.shortcuts.retry"));
    // Entered before the pick, because the pick registers the shortcut at once and has to meet the
    // refusal.
    desktop->refused.insert({kToggleKeyCode, 768});
    choose("mac.shortcuts.toggle", 1);
    EXPECT_EQ(model->shortcutError().value(), veltan("mac.shortcuts.unavailable"));
    EXPECT_TRUE(visible("mac.shortcuts.error"));
    EXPECT_EQ(control<QLabel>("mac.shortcuts.error")->text().toStdString(),
              veltan("mac.shortcuts.unavailable"));
    EXPECT_TRUE(visible("mac.shortcuts.retry"));

    // Still taken: the retry keeps both.
    click("mac.shortcuts.retry");
    EXPECT_TRUE(visible("mac.shortcuts.error"));

    desktop->refused.clear();
    // Clearing the set only makes the shortcut free; it is the click that asks the desktop for it
    // again.
    click("mac.shortcuts.retry");
    EXPECT_TRUE(desktop->isRegistered(kToggleKeyCode, 768));
    EXPECT_FALSE(model->shortcutError().value());
    EXPECT_FALSE(visible("mac.shortcuts.error"));
    EXPECT_FALSE(visible("mac.shortcuts.retry"));
}

TEST_F(ShortcutSettingsViewTest, TheAccessibilityPromptShowsUntilTrustIsGranted) {
    EXPECT_FALSE(visible("menu.allow_accessibility"));
    desktop->trusted = false;
    model->refreshAccessibilityTrust();
    // The new trust value arrives through the queue. Only then can settle() bring the prompt into
    // view.
    ASSERT_TRUE(until([&] { return !model->accessibilityTrusted().value(); }));
    settle();
    ASSERT_TRUE(visible("menu.allow_accessibility"));
    click("menu.allow_accessibility");
    // One click does two things: it asks the desktop for trust and opens the accessibility pane,
    // each exactly once.
    EXPECT_EQ(desktop->trustRequests, 1);
    ASSERT_EQ(desktop->panesOpened.size(), 1u);
    EXPECT_EQ(desktop->panesOpened.front(), SettingsPane::accessibility);
}

TEST_F(ShortcutSettingsViewTest, StartAtLoginIsReadAgainAtEveryShowing) {
    auto* toggle = control<QCheckBox>("mac.login.title");
    EXPECT_FALSE(toggle->isChecked());
    // On the box itself, at the leading edge.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    settle();
    EXPECT_TRUE(model->launchAtLogin().value());
    EXPECT_EQ(desktop->loginItemStatus(), Desktop::LoginItemStatus::enabled);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(visible("mac.login.note"));

    // Switched off elsewhere while the settings were hidden.
    settings_->hide();
    // Changed on the desktop itself and not through the model, so nothing tells the view about it.
    desktop->autostart().disable();
    settle();
    // Still checked, which shows that the hidden view has not looked; the change appears only once
    // show() makes it read the status again.
    EXPECT_TRUE(toggle->isChecked());
    settings_->show();
    settle();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(model->launchAtLogin().value());
}

TEST_F(ShortcutSettingsViewTest, TwoQuickPressesOfTheUpdateCheckRunOneCheck) {
    standin().setStateDocument("updateManifest",
                               {{"version", "99.0"}, {"download", "https://127.0.0.1/get"}});
    // Holds the manifest's answer back, so the check is sure to be still running while the
    // disabled button and the progress bar are looked at.
    standin().script({{"path", kManifestPath}, {"hold", true}, {"then", "serve"}});
    auto* check = control<QPushButton>("mac.update.check");
    // The second press lands before the view has heard of the first.
    QTest::mouseClick(check, Qt::LeftButton);
    QTest::mouseClick(check, Qt::LeftButton);
    settle();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(visible("mac.update.progress"));
    EXPECT_FALSE(visible("mac.update.status"));
    // The one held request belongs to the first press; the second press must not have sent its
    // own.
    ASSERT_TRUE(drive([&] { return standin().held(kManifestPath) == 1; }));
    standin().release(kManifestPath);
    ASSERT_TRUE(drive([&] { return !model->checkingUpdate().value(); }));
    settle();
    EXPECT_EQ(standin().requests(kManifestPath).size(), 2u) << "the start's check and one more";
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(visible("mac.update.progress"));
    EXPECT_TRUE(visible("mac.update.status"));
    EXPECT_EQ(control<QLabel>("mac.update.status")->text().toStdString(),
              veltan("mac.update.available"));
    ASSERT_TRUE(visible("mac.update.download"));
    click("mac.update.download");
    // The address comes from the manifest, and the desktop is asked to open it just once.
    EXPECT_EQ(desktop->pagesOpened, std::vector<std::string>{"https://127.0.0.1/get"});
}

TEST_F(ShortcutSettingsViewTest, TheHelpSheetOpensOverTheWindowAndCloses) {
    EXPECT_FALSE(settings_->helpShown());
    auto* info = control<QToolButton>("mac.shortcuts.info");
    EXPECT_EQ(info->accessibleName().toStdString(), veltan("mac.shortcuts.title"));
    // Done twice, so that a closed sheet does not keep the next one from opening.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QTest::mouseClick(info, Qt::LeftButton);
        ASSERT_TRUE(settings_->helpShown());
        QDialog* sheet = settings_->helpSheet();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->width(), ShortcutSettingsView::kHelpWidth);
        for (const char* key :
             {"mac.shortcuts.help", "mac.shortcuts.help2", "mac.shortcuts.help3"}) {
            EXPECT_EQ(sheet->findChild<QLabel*>(key)->text().toStdString(), veltan(key));
        }
        QTest::mouseClick(sheet->findChild<QPushButton*>("action.close"), Qt::LeftButton);
        EXPECT_FALSE(settings_->helpShown());
        // helpShown() is false at once, but the dialog itself goes away a little later. Waiting
        // for that makes the second round start without the old sheet, and sheet must not be used
        // after it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return settings_->helpSheet() == nullptr; }));
    }
}

TEST_F(ShortcutSettingsViewTest, TheMainWindowsSettingsSectionAndTheHowToWindowShowThem) {
    // The real settings and how-to screens are put into the shell's windows, to show that the same
    // controls turn up there and not only in the view made by SetUp.
    SectionScreens screens;
    screens.settings = settingsSectionScreen();
    screens.howTo = howToScreen();
    ShellWindows windows(model, ScreenContext{queue, clock, pool, {}}, std::move(screens));
    windows.open("main");
    windows.select(MainSection::settings);
    QWidget* section = windows.window("main")->findChild<QWidget*>("section.settings");
    ASSERT_TRUE(section);
    const auto inSection = section->findChildren<QWidget*>("mac.inputSettings");
    ASSERT_EQ(inSection.size(), 1);
    // Entry 1 is right Command, the model's current choice: the picker in the section reads the
    // same model.
    EXPECT_EQ(inSection.front()->findChild<QComboBox*>("mac.shortcuts.hold")->currentIndex(), 1);

    windows.open("howto");
    QWidget* howTo = windows.window("howto");
    // Exactly one help view and one how-to section: a screen built twice would fail here as well
    // as a missing one.
    EXPECT_EQ(howTo->findChildren<QWidget*>("mac.shortcuts.helpView").size(), 1);
    EXPECT_EQ(howTo->findChildren<QWidget*>("howto.section").size(), 1);
}

}  // namespace
}  // namespace dovra::test
